// The files of key databases and stash files as each platform opens and
// replaces them: never inherited by child processes, in binary mode, and a
// key database rewritten so that a reader sees the old file or the new one,
// never a part. Stateless.
#pragma once

// A descriptor open for reading, or -1 with errno set.
int keyFileOpenForReading(const char* path);
// A new or truncated file for writing that only its owner may read (mode
// 0600; on Windows the directory's inherited ACL applies), or -1 with errno.
int keyFileCreatePrivate(const char* path);
// The written data on disk before the file replaces another. 0 or -1.
int keyFileSync(int fd);
// Renames `from` to `to`, replacing `to` when it exists. 0 or -1 with errno.
int keyFileReplace(const char* from, const char* to);

// Reopening an open log stream by its path, for log rotation by renaming:
// writers keep the stream they hold and go on in the file now at the path.
// The caller keeps other writers of the stream out while it runs.
#pragma once

#include <cstdio>

// Opens the file at path for appending (created when missing) and makes the
// stream write there; the stream's earlier file is closed. The new file takes
// bytes as written, without line-end translation, as a stream opened "ab".
// 1 on success; 0 with errno set, the stream still on its earlier file.
int osReopenForAppend(FILE* stream, const char* path);

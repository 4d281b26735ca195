/*
 * Opens, creates, syncs and renames files through thin POSIX calls whose result and errno pass to
 * the caller unchanged.
 */
#include "key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int keyFileOpenForReading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int keyFileCreatePrivate(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

int keyFileSync(int fd) { return fsync(fd); }

int keyFileReplace(const char* from, const char* to) { return std::rename(from, to); }

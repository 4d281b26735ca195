// Opening a log stream, and reopening it by its path, for log rotation by
// renaming: writers keep the stream they hold and go on in the file now at
// the path. The caller keeps other writers of the stream out while a reopen
// runs.
#pragma once

#include <cstdio>

// Opens the file at path for appending (created when missing), its bytes
// taken as written, as a stream opened "ab". On Windows the file is open
// shared for renaming and deleting, so that rotation can move it aside while
// it is open. The stream, or null with errno set.
FILE* osOpenForAppend(const char* path);

// Opens the file at path for appending (created when missing) and makes the
// stream write there; the stream's earlier file is closed. The new file takes
// bytes as written, without line-end translation, as a stream opened "ab".
// 1 on success; 0 with errno set, the stream still on its earlier file.
int osReopenForAppend(FILE* stream, const char* path);

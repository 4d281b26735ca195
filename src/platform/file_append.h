// Appending whole lines to an open log stream without its buffer.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the bytes to the stream's file in one system call where it can
// (the file is open for appending, so concurrent lines never interleave),
// bypassing the stream's buffer: every writer of the stream must go through
// here. Partial writes and interrupted calls are continued. 1 when all was
// written, else 0 with errno set.
int osAppendToStream(FILE* stream, const char* data, size_t length);

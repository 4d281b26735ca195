// The modification time of a file, for the engine's reload check. Stateless;
// any thread may call it.
#pragma once

#include <cstdint>

// 1 with the modification time in seconds since the epoch, 0 when the file
// cannot be examined.
int osFileModTime(const char* path, int64_t* seconds);

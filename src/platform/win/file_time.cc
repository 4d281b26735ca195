/*
 * Reads a file's last write time as Unix seconds, from its attributes and without opening it.
 */
#include "platform/file_time.h"

#include <windows.h>

int osFileModTime(const char* path, int64_t* seconds) {
  if (path == nullptr || seconds == nullptr) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return 0;
  // 100-nanosecond ticks since 1601-01-01, to seconds since 1970-01-01.
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  // The subtraction is done signed, so a time before 1970 does not wrap round.
  constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
  *seconds = (static_cast<int64_t>(ticks) - static_cast<int64_t>(kTicksTo1970)) / 10000000;
  return 1;
}

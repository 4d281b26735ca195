#include "platform/file_append.h"

#include <windows.h>
#include <io.h>

#include <cerrno>

#include "platform/win/win_errors.h"

int osAppendToStream(FILE* stream, const char* data, size_t length) {
  if (stream == nullptr || (data == nullptr && length > 0)) {
    errno = EINVAL;
    return 0;
  }
  // Through the system's handle, so that the bytes go out as they are (the
  // C runtime would turn "\n" into "\r\n" on a text-mode stream), each piece
  // at the file's end at the moment of the write: concurrent writers, also
  // other processes, never overwrite each other's lines.
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return 0;
  }
  while (length > 0) {
    const DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, &atEnd)) {
      errno = errnoFromWin32(GetLastError());
      return 0;
    }
    if (written == 0) {
      errno = EIO;
      return 0;
    }
    data += written;
    length -= written;
  }
  return 1;
}

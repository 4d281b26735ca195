#include "platform/file_reopen.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/win/win_errors.h"

namespace {

// A C runtime descriptor appending to the file at path, or -1 with errno
// set. Shared for deleting too, so that a rotation can rename the file while
// it is open; fopen would open it without that share.
int openSharedForAppend(const char* path) {
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoFromWin32(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

}  // namespace

FILE* osOpenForAppend(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = openSharedForAppend(path);
  if (fd < 0) return nullptr;
  FILE* stream = _fdopen(fd, "ab");
  if (stream == nullptr) {
    const int err = errno;
    _close(fd);
    errno = err;
  }
  return stream;
}

int osReopenForAppend(FILE* stream, const char* path) {
  if (stream == nullptr || path == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const int fresh = openSharedForAppend(path);
  if (fresh < 0) return 0;
  // The stream's own descriptor is replaced in place, so the FILE every
  // writer holds stays valid throughout.
  if (std::fflush(stream) != 0 || _dup2(fresh, _fileno(stream)) < 0) {
    const int err = errno;
    _close(fresh);
    errno = err;
    return 0;
  }
  _close(fresh);
  return 1;
}

#include "platform/file_reopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FILE* osOpenForAppend(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, "ab");
}

int osReopenForAppend(FILE* stream, const char* path) {
  if (stream == nullptr || path == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // The stream's own descriptor is replaced in place, so the FILE every
  // writer holds stays valid throughout.
  const int fresh = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fresh < 0) return 0;
  if (std::fflush(stream) != 0 || dup2(fresh, fileno(stream)) < 0) {
    const int err = errno;
    close(fresh);
    errno = err;
    return 0;
  }
  close(fresh);
  return 1;
}

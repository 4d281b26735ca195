/*
 * Sends bytes straight to the stream's descriptor, looping until none remain.
 */
#include "platform/file_append.h"

#include <unistd.h>

#include <cerrno>

int osAppendToStream(FILE* stream, const char* data, size_t length) {
  if (stream == nullptr || (data == nullptr && length > 0)) {
    errno = EINVAL;
    return 0;
  }
  const int fd = fileno(stream);
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // After 60 of 100 bytes, the next call writes the remaining 40.
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 1;
}

/*
 * Records one failure both as the engine's socket error and as errno, translating four engine
 * codes.
 */
#include "platform/host_error.h"

#include <cerrno>

#include "platform/socket.h"

void sockSetHostError(int code) {
  // Comes first, so errno ends up as set below.
  sockSetLastError(code);
  switch (code) {
    case kSockErrWouldBlock:
      errno = EWOULDBLOCK;
      break;
    case kSockErrTimedOut:
      errno = ETIMEDOUT;
      break;
    case kSockErrOutOfHandles:
      errno = EMFILE;
      break;
    case kSockErrInterrupted:
      errno = EINTR;
      break;
    default:
      // Other socket errors are the host's own numbers already.
      errno = code;
      break;
  }
}

#include "platform/host_error.h"

#include <windows.h>

#include "platform/socket.h"

// Socket errors are Winsock's, which are the host's own error values: the
// library that reads GetLastError after calling back sees the same number.
void sockSetHostError(int code) {
  sockSetLastError(code);
  SetLastError(static_cast<DWORD>(code));
}

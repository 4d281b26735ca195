// The thread's last error, shared by qrvhost and the module it loads (on the
// module's original platform the operating system keeps it). The executable
// exports these two names so that the module binds to them when it is loaded.
#include "platform/isapi/httpfilt.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

extern "C" DWORD GetLastError(void) { return lastError; }
extern "C" void SetLastError(DWORD code) { lastError = code; }

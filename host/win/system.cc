/*
 * Wraps the Windows calls for paths, DLL loading and the console stop in plain types, so that
 * callers need no system header. The console handler sets one atomic flag that systemStopRequested
 * reads and nothing clears; systemWatchConsoleStop must run first to install the handler.
 */
#include "system.h"

#include <windows.h>

#include <atomic>

namespace qrvwin {

namespace {

std::atomic<bool> stopRequested{false};

// Windows calls this on a thread of its own, hence the atomic flag. TRUE keeps the default handler
// from ending the process on Ctrl-C.
BOOL WINAPI onConsoleEvent(DWORD) {
  stopRequested = true;
  return TRUE;
}

std::string lastErrorText() {
  // Read first, before another call can replace it.
  const DWORD code = GetLastError();
  char text[256] = "";
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string message = "error " + std::to_string(code);
  if (n > 0) {
    std::string described(text, n);
    while (!described.empty() && (described.back() == '\n' || described.back() == '\r' || described.back() == ' '))
      described.pop_back();
    message += " (" + described + ")";
  }
  return message;
}

}  // namespace

std::string systemFullPath(const std::string& path) {
  char full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // A result at or above the buffer size is the size needed, not a length written; the path is
  // then returned unchanged.
  if (n == 0 || n >= sizeof full) return path;
  return std::string(full, n);
}

void* systemLoadLibrary(const std::string& fullPath, std::string* error) {
  // The DLL's dependencies are looked for in its own directory and System32, not in the current
  // directory or PATH. The first flag requires a full path.
  HMODULE library =
      LoadLibraryExA(fullPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) *error = lastErrorText();
  return reinterpret_cast<void*>(library);
}

void* systemSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void systemFreeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void systemWatchConsoleStop() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool systemStopRequested() { return stopRequested; }

}  // namespace qrvwin

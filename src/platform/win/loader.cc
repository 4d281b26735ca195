#include "platform/loader.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace {

constexpr int kPathMax = 4096;
// A library is looked for in its own directory (for the DLLs it depends on)
// and in System32, never in the current directory or along PATH.
constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

thread_local char lastErrorText[512] = "";

void keepError(const char* text) {
  std::snprintf(lastErrorText, sizeof lastErrorText, "%s", text != nullptr ? text : "");
}

// "<what>: <the system's text> (error N)" for the calling thread's last error.
void keepSystemError(const char* what) {
  const DWORD error = GetLastError();
  char reason[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reason, sizeof reason, nullptr);
  while (n > 0 && (reason[n - 1] == '\r' || reason[n - 1] == '\n' || reason[n - 1] == ' ' || reason[n - 1] == '.'))
    --n;
  reason[n] = '\0';
  std::snprintf(lastErrorText, sizeof lastErrorText, "%.300s: %s (error %lu)", what,
                n > 0 ? reason : "cannot be loaded", static_cast<unsigned long>(error));
}

bool isSlash(char c) { return c == '\\' || c == '/'; }

// A drive ("C:lib.dll") counts as a directory part too.
bool hasDirectoryPart(const char* path) { return std::strpbrk(path, "\\/:") != nullptr; }

bool isFile(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HMODULE openFile(const char* file, DWORD flags) {
  // A library that cannot be loaded must fail the call, not raise a dialog
  // box on a server's desktop.
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE handle = LoadLibraryExA(file, nullptr, flags);
  if (handle == nullptr) keepSystemError(file);
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  return handle;
}

// Loads the file by its full path, so that its own directory is searched
// for what it depends on.
HMODULE openByFullPath(const char* file) {
  char full[kPathMax];
  const DWORD n = GetFullPathNameA(file, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) {
    keepSystemError(file);
    return nullptr;
  }
  return openFile(full, kSearchFlags);
}

// Opens the first file named `file` in a directory of PATH that loads, in
// PATH's order; relative entries only when relativeToo (an empty one never:
// it would mean the current directory). Null when none loads; *found says
// whether a file was there that would not.
HMODULE openFromPath(const char* file, bool relativeToo, int* found) {
  *found = 0;
  char path[32768];
  const DWORD pathLength = GetEnvironmentVariableA("PATH", path, sizeof path);
  if (pathLength == 0 || pathLength >= sizeof path) return nullptr;
  for (const char* dir = path; dir != nullptr && *dir != '\0';) {
    const char* end = std::strchr(dir, kPathListSeparator);
    size_t dirLen = end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir);
    const char* start = dir;
    // Entries may be quoted ("C:\Program Files\x").
    if (dirLen >= 2 && start[0] == '"' && start[dirLen - 1] == '"') {
      ++start;
      dirLen -= 2;
    }
    char directory[kPathMax];
    if (dirLen > 0 && dirLen < sizeof directory) {
      std::memcpy(directory, start, dirLen);
      directory[dirLen] = '\0';
      if (relativeToo || pathIsAbsolute(directory)) {
        char candidate[kPathMax];
        const bool endsInSlash = isSlash(directory[dirLen - 1]);
        const int n = std::snprintf(candidate, sizeof candidate, "%s%s%s", directory, endsInSlash ? "" : "\\", file);
        if (n > 0 && n < static_cast<int>(sizeof candidate) && isFile(candidate)) {
          if (HMODULE handle = openByFullPath(candidate)) return handle;
          *found = 1;
        }
      }
    }
    dir = end != nullptr ? end + 1 : nullptr;
  }
  return nullptr;
}

bool validName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    keepError("no library name");
    return false;
  }
  if (std::strlen(name) >= static_cast<size_t>(kPathMax)) {
    keepError("library name too long");
    return false;
  }
  return true;
}

}  // namespace

LoadedLibrary* loaderLoad(const char* name) {
  if (!validName(name)) return nullptr;
  if (hasDirectoryPart(name)) return reinterpret_cast<LoadedLibrary*>(openByFullPath(name));

  // PATH is searched first, in order, so that a directory put in front of
  // PATH wins; then System32 alone.
  int candidateFailed = 0;
  if (HMODULE found = openFromPath(name, true, &candidateFailed)) return reinterpret_cast<LoadedLibrary*>(found);
  char candidateError[sizeof lastErrorText];
  std::memcpy(candidateError, lastErrorText, sizeof candidateError);
  HMODULE handle = openFile(name, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A file found on PATH that would not load says more than "not found".
  if (handle == nullptr && candidateFailed) std::memcpy(lastErrorText, candidateError, sizeof candidateError);
  return reinterpret_cast<LoadedLibrary*>(handle);
}

LoadedLibrary* loaderLoadFromPath(const char* name) {
  if (!validName(name)) return nullptr;
  if (pathIsAbsolute(name)) return reinterpret_cast<LoadedLibrary*>(openByFullPath(name));
  if (hasDirectoryPart(name)) {
    std::snprintf(lastErrorText, sizeof lastErrorText, "%.400s: a relative path is not searched; give an absolute path "
                  "or a bare name found on PATH", name);
    return nullptr;
  }
  // Relative entries (".", "lib") would mean the current directory.
  int candidateFailed = 0;
  if (HMODULE found = openFromPath(name, false, &candidateFailed)) return reinterpret_cast<LoadedLibrary*>(found);
  if (!candidateFailed)
    std::snprintf(lastErrorText, sizeof lastErrorText, "%.400s: not found in an absolute directory of PATH", name);
  return nullptr;
}

void* loaderBind(LoadedLibrary* library, const char* symbol) {
  if (library == nullptr || symbol == nullptr) {
    keepError("no library or entry point name");
    return nullptr;
  }
  FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(library), symbol);
  if (entry == nullptr) {
    keepSystemError(symbol);
    return nullptr;
  }
  return reinterpret_cast<void*>(entry);
}

int loaderUnload(LoadedLibrary* library) {
  if (library == nullptr) return 0;
  if (!FreeLibrary(reinterpret_cast<HMODULE>(library))) {
    keepSystemError("FreeLibrary");
    return 0;
  }
  return 1;
}

const char* loaderErrorText() { return lastErrorText; }

int loaderModuleFileName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&loaderModuleFileName), &self))
    return 0;
  const DWORD n = GetModuleFileNameA(self, buffer, static_cast<DWORD>(size));
  // A name that fills the buffer was cut short.
  if (n == 0 || n >= static_cast<DWORD>(size)) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<int>(n);
}

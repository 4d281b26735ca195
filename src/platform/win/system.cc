#include "platform/system.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/win_errors.h"

namespace {

// RTL_OSVERSIONINFOW as ntdll fills it in.
struct NtVersionInfo {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR servicePack[128];
};
using RtlGetVersionFn = LONG(WINAPI*)(NtVersionInfo*);

}  // namespace

int osComputerName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  DWORD length = static_cast<DWORD>(size);
  if (!GetComputerNameA(buffer, &length)) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

int osGetVersion(OsVersion* out) {
  // RtlGetVersion tells the version the system runs, where GetVersionEx
  // answers what the program's manifest claims to support.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  FARPROC entry = GetProcAddress(ntdll, "RtlGetVersion");
  if (entry == nullptr) return 0;
  RtlGetVersionFn rtlGetVersion;
  static_assert(sizeof rtlGetVersion == sizeof entry);
  std::memcpy(&rtlGetVersion, &entry, sizeof entry);
  NtVersionInfo info{};
  info.size = sizeof info;
  if (rtlGetVersion(&info) != 0) return 0;
  out->major = static_cast<int>(info.major);
  out->minor = static_cast<int>(info.minor);
  out->build = static_cast<int>(info.build);
  char servicePack[128] = "";
  if (info.servicePack[0] != L'\0' &&
      WideCharToMultiByte(CP_UTF8, 0, info.servicePack, -1, servicePack, sizeof servicePack, nullptr, nullptr) == 0)
    servicePack[0] = '\0';
  std::snprintf(out->text, sizeof out->text, "Windows %lu.%lu build %lu%s%s", static_cast<unsigned long>(info.major),
                static_cast<unsigned long>(info.minor), static_cast<unsigned long>(info.build),
                servicePack[0] != '\0' ? " " : "", servicePack);
  return 1;
}

// The process environment of the system, which the loader and the libraries
// the module loads read; the C runtime keeps a copy of its own, kept in step
// by osSetEnv.
int osGetEnv(const char* name, char* buffer, int size) {
  if (name == nullptr) return 0;
  if (buffer == nullptr || size <= 0) return static_cast<int>(GetEnvironmentVariableA(name, nullptr, 0));
  return static_cast<int>(GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size)));
}

int osSetEnv(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (!SetEnvironmentVariableA(name, value)) {
    // Removing a variable that is not set is no failure.
    if (value == nullptr && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return 1;
    errno = errnoFromWin32(GetLastError());
    return 0;
  }
  _putenv_s(name, value != nullptr ? value : "");
  return 1;
}

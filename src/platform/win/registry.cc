#include "platform/registry.h"

#include <windows.h>

#include <climits>
#include <new>

// The system's HKEY_LOCAL_MACHINE, read in its 64-bit view whatever the
// bitness of the process, so that a value written by the 64-bit installer is
// what every build reads.
struct RegistryKey {
  HKEY handle;
};

static_assert(kRegistrySuccess == ERROR_SUCCESS && kRegistryNotFound == ERROR_FILE_NOT_FOUND &&
                  kRegistryInvalidParameter == ERROR_INVALID_PARAMETER && kRegistryMoreData == ERROR_MORE_DATA,
              "the registry's own result codes pass through");

RegistryKey* registryOpenKey(const char* keyPath) {
  if (keyPath == nullptr) return nullptr;
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS)
    return nullptr;
  RegistryKey* key = new (std::nothrow) RegistryKey{handle};
  if (key == nullptr) RegCloseKey(handle);
  return key;
}

int registryQueryString(RegistryKey* key, const char* valueName, char* buffer, size_t* size) {
  if (key == nullptr || size == nullptr) return kRegistryInvalidParameter;
  // RegGetValue terminates what it copies, and expands REG_EXPAND_SZ values
  // ("%SystemDrive%\..."), which then count as REG_SZ.
  const char* name = valueName != nullptr && valueName[0] != '\0' ? valueName : nullptr;
  DWORD bytes = 0;
  if (buffer != nullptr) bytes = *size > ULONG_MAX ? ULONG_MAX : static_cast<DWORD>(*size);
  const LSTATUS rc = RegGetValueA(key->handle, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) *size = bytes;
  return static_cast<int>(rc);
}

void registryCloseKey(RegistryKey* key) {
  if (key == nullptr) return;
  RegCloseKey(key->handle);
  delete key;
}

int registryReadString(const char* keyPath, const char* valueName, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  RegistryKey* key = registryOpenKey(keyPath);
  if (key == nullptr) return 0;
  size_t size = outSize;
  const int rc = registryQueryString(key, valueName, out, &size);
  registryCloseKey(key);
  if (rc != kRegistrySuccess) out[0] = '\0';
  return rc == kRegistrySuccess ? 1 : 0;
}

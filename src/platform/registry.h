// Read-only HKEY_LOCAL_MACHINE. On Linux it is stood in for by a
// registry-export text file whose path is in QUELTA_REGISTRY: each open reads
// the file afresh and the key keeps its own copy of the section's string
// values, so keys need no lock; no variable, no readable file or no such
// section: the key does not open. On Windows it is the system's registry in
// its 64-bit view.
#pragma once

#include <cstddef>

// Result codes of registryQueryString, as the Windows registry gives them.
inline constexpr int kRegistrySuccess = 0;
inline constexpr int kRegistryNotFound = 2;
inline constexpr int kRegistryInvalidParameter = 87;
inline constexpr int kRegistryMoreData = 234;

struct RegistryKey;

// keyPath is relative to HKEY_LOCAL_MACHINE ("SOFTWARE\\Vendor\\Product");
// key and value names are compared without regard to ASCII case.
RegistryKey* registryOpenKey(const char* keyPath);

// Without a buffer, stores the value's size in bytes, terminator included.
// With one, *size is its capacity on entry and the bytes copied (terminator
// included) on return; too small a buffer gives kRegistryMoreData and the
// size needed. A null or empty valueName is the key's default value ("@").
int registryQueryString(RegistryKey* key, const char* valueName, char* buffer, size_t* size);

void registryCloseKey(RegistryKey* key);

// One string value in one call: 1 when it was found and fits in out.
int registryReadString(const char* keyPath, const char* valueName, char* out, size_t outSize);

// Sets who may use a file, as each platform says it: mode bits on Linux, the
// file's DACL on Windows (inheritance cut off). For the stash-file checks.
#pragma once

#include <string>

enum class FileProtection {
  kOwnerOnly,          // 0600; the owner, SYSTEM and Administrators
  kEveryoneMayRead,    // 0644; the same and Everyone reading
  kGroupMayWrite,      // 0620; the same and Users writing
};

// False when the protection could not be set.
bool protectFile(const std::string& path, FileProtection protection);

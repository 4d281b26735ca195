/*
 * Maps each protection to mode bits and sets them with chmod, which, unlike file creation, ignores
 * the umask.
 */
#include "support/file_protection.h"

#include <sys/stat.h>

bool protectFile(const std::string& path, FileProtection protection) {
  mode_t mode = 0600;
  switch (protection) {
    case FileProtection::kOwnerOnly: mode = 0600; break;
    case FileProtection::kEveryoneMayRead: mode = 0644; break;
    case FileProtection::kGroupMayWrite: mode = 0620; break;
  }
  return chmod(path.c_str(), mode) == 0;
}

/*
 * Predicts whether an append would succeed by checking the file itself or, if it is missing, the
 * directory that would hold it.
 */
#include "platform/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int osCanAppendToFile(const char* path, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (path == nullptr || path[0] == '\0') {
    *error = ENOENT;
    return 0;
  }
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return 0;
    }
    if (access(path, W_OK) != 0) {
      *error = errno;
      return 0;
    }
    return 1;
  }
  // Only a missing file goes on to the directory check.
  if (errno != ENOENT) {
    *error = errno;
    return 0;
  }
  const std::string name(path);
  const size_t slash = name.rfind('/');
  // "a.log" gives ".", "/a.log" gives "/" and "/logs/a.log" gives "/logs".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    *error = errno;
    return 0;
  }
  return 1;
}

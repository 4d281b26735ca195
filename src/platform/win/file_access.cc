#include "platform/file_access.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/win/win_errors.h"

int osCanAppendToFile(const char* path, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (path == nullptr || path[0] == '\0') {
    *error = ENOENT;
    return 0;
  }
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      *error = EISDIR;
      return 0;
    }
    // Opening an existing file for appending creates nothing and asks the
    // file's ACL and the other openers' sharing what a read-only bit alone
    // would not tell.
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = errnoFromWin32(GetLastError());
      return 0;
    }
    CloseHandle(h);
    return 1;
  }
  const DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND) {
    *error = errnoFromWin32(missing);
    return 0;
  }
  // The file would be created: its directory must be there. Whether its ACL
  // lets a file be created is only known by creating one.
  const std::string name(path);
  const size_t slash = name.find_last_of("\\/");
  std::string directory;
  if (slash == std::string::npos)
    directory = name.size() >= 2 && name[1] == ':' ? name.substr(0, 2) : ".";
  else if (slash == 0 || (slash == 2 && name[1] == ':'))
    directory = name.substr(0, slash + 1);
  else
    directory = name.substr(0, slash);
  const DWORD directoryAttributes = GetFileAttributesA(directory.c_str());
  if (directoryAttributes == INVALID_FILE_ATTRIBUTES) {
    *error = errnoFromWin32(GetLastError());
    return 0;
  }
  if ((directoryAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ENOTDIR;
    return 0;
  }
  return 1;
}

/*
 * Opens, flushes and replaces files through the C runtime and Win32, leaving the cause of a
 * failure in errno.
 */
#include "key_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/win/win_errors.h"

// Binary mode keeps the runtime from translating line ends or taking Ctrl-Z for the end of the
// file.
int keyFileOpenForReading(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int keyFileCreatePrivate(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int keyFileSync(int fd) { return _commit(fd); }

// The C runtime's rename fails when the target exists.
int keyFileReplace(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = errnoFromWin32(GetLastError());
  return -1;
}

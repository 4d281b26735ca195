/*
 * Asks the host for its name, kernel version and environment variables and hands the answers back
 * in storage the caller owns. The functions keep no state here and can be called in any order.
 */
#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int osComputerName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  if (gethostname(buffer, static_cast<size_t>(size)) != 0) {
    buffer[0] = '\0';
    return 0;
  }
  // gethostname need not terminate a name that fills the buffer.
  if (std::memchr(buffer, '\0', static_cast<size_t>(size)) == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

int osGetVersion(OsVersion* out) {
  utsname u{};
  if (uname(&u) != 0) return 0;
  // The release reads "major.minor.patch-flavour"; only the first two count.
  int major = 0;
  int minor = 0;
  // "6.1.0-13" gives 6 and 1; a bare "6" converts one field, which is enough, and minor stays 0.
  if (std::sscanf(u.release, "%d.%d", &major, &minor) < 1) return 0;
  out->major = major;
  out->minor = minor;
  out->build = 0;
  std::snprintf(out->text, sizeof out->text, "%s", u.version);
  return 1;
}

int osGetEnv(const char* name, char* buffer, int size) {
  if (name == nullptr) return 0;
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  const size_t len = std::strlen(value);
  // The needed size counts the terminator: "abc" with size 3 returns 4 and copies nothing, with
  // size 4 it returns 3.
  if (buffer == nullptr || size <= 0 || len >= static_cast<size_t>(size)) return static_cast<int>(len + 1);
  std::memcpy(buffer, value, len + 1);
  return static_cast<int>(len);
}

int osSetEnv(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return 0;
  }
  const int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  return rc == 0 ? 1 : 0;
}

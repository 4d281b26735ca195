/*
 * Judges an open file by its permission bits, refusing it when group or others hold any.
 */
#include "stash_access.h"

#include <sys/stat.h>

#include <cstdio>

#include "tls/tlx.h"

int stashCheckAccess(int fd, std::string* problem) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *problem = "its mode cannot be read";
    return TLX_ERR_STASH_PERMISSIONS;
  }
  // 0640 & 077 leaves 040, so that file is refused; 0600 leaves 0.
  if ((st.st_mode & 077) == 0) return TLX_OK;
  char text[48];
  std::snprintf(text, sizeof text, "mode %04o; make it 0600: ", static_cast<unsigned>(st.st_mode & 07777));
  *problem = text;
  return TLX_ERR_STASH_PERMISSIONS;
}

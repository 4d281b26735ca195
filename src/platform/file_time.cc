/*
 * Reads the time through stat, so symbolic links are followed; failure leaves *seconds untouched.
 */
#include "platform/file_time.h"

#include <sys/stat.h>

int osFileModTime(const char* path, int64_t* seconds) {
  if (path == nullptr || seconds == nullptr) return 0;
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  *seconds = static_cast<int64_t>(st.st_mtime);
  return 1;
}

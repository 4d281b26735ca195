/*
 * Sets file times explicitly and replaces files by renaming; failures are reported to the running
 * test as well as returned.
 */
#include "support/file_times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

bool setModTime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    ADD_FAILURE() << "cannot set the time of " << path << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& contents, int64_t modTime) {
  // Beside the target, so the rename stays within one file system.
  const std::string sibling = path + ".next";
  {
    std::ofstream out(sibling, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
      ADD_FAILURE() << "cannot write " << sibling;
      return false;
    }
  }
  // Done after the stream is closed, since a later write would change the time, and before the
  // rename, so path never shows the new text with another time.
  if (!setModTime(sibling, modTime)) return false;
  if (std::rename(sibling.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "cannot rename " << sibling << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

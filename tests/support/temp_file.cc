/*
 * Creates, rewrites and removes one file for a test, reporting failures through gtest's
 * ADD_FAILURE, so that the test goes on but is marked failed. The constructor and write() share
 * writeAll. path_ stays empty when creation failed, and the destructor then removes nothing.
 */
#include "support/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void writeAll(int fd, std::string_view contents, const std::string& path) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      return;
    }
    // A write may take fewer bytes than asked; the rest goes round again.
    contents.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

TempFile::TempFile(std::string_view contents) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quelta-XXXXXX";
  // mkstemp puts the unique name over the X's in place, so it needs a writable copy ending in
  // zero.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a file like " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = name.data();
  writeAll(fd, contents, path_);
  ::close(fd);
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view contents) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path_ << ": " << std::strerror(errno);
    return;
  }
  writeAll(fd, contents, path_);
  ::close(fd);
}

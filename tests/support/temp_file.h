// TempFile: a file holding the given bytes under the temporary directory
// ($TMPDIR, else /tmp), with a name unique to the instance; the destructor
// removes it. For configuration files and other inputs read from disk.
#pragma once

#include <string>
#include <string_view>

class TempFile {
 public:
  explicit TempFile(std::string_view contents = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Replaces the whole contents.
  void write(std::string_view contents);

 private:
  std::string path_;
};

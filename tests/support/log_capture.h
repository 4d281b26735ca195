// LogCapture: makes a capturing Logger current for the life of the object, so
// a test can assert on the exact messages a module wrote.
#pragma once

#include <string>
#include <vector>

#include "foundation/log.h"

struct CapturedLine {
  int level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(int level = LOG_TRACE);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<CapturedLine>& lines() const;
  // True when some line at `level` equals `text` exactly.
  bool has(int level, const std::string& text) const;
  // True when some line contains `fragment`.
  bool contains(const std::string& fragment) const;
  void clear();

 private:
  Logger logger_;
  Logger* previous_;
};

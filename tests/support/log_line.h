// The layout of one log-file line, for tests that read what a file Logger
// wrote: "[Www Mmm dd hh:mm:ss yyyy] pppppppp tttttttt - LEVEL: message".
#pragma once

#include <string>
#include <vector>

struct ParsedLogLine {
  std::string time;
  unsigned processId;
  unsigned threadId;
  std::string level;
  std::string message;
};

// Parses one line (without its "\n"); false when it does not match the
// layout as a whole.
bool parseLogLine(const std::string& line, ParsedLogLine* out);

// The lines of a log file's text. Every line must end in "\n"; an
// unterminated last line is reported through `complete`.
std::vector<std::string> splitLogLines(const std::string& text, bool* complete);

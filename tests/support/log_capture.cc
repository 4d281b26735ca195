/*
 * Formats each message the current Logger passes on and keeps it in one process-wide vector
 * guarded by a mutex. The store is shared by all LogCapture objects, so creating or destroying one
 * empties it for the others too.
 */
#include "support/log_capture.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex captureMutex;
std::vector<CapturedLine> captured;

void capture(int level, const char* format, va_list args) {
  // Measuring uses up a va_list, so it works on a copy and leaves args for the real formatting.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  std::lock_guard<std::mutex> hold(captureMutex);
  captured.push_back({level, std::move(text)});
}

}  // namespace

LogCapture::LogCapture(int level) : logger_{nullptr, level, nullptr, capture}, previous_(logGetCurrent()) {
  clear();
  logSetCurrent(&logger_);
}

LogCapture::~LogCapture() {
  // The earlier Logger comes back before the store is emptied, so later messages go to it.
  logSetCurrent(previous_);
  clear();
}

const std::vector<CapturedLine>& LogCapture::lines() const { return captured; }

bool LogCapture::has(int level, const std::string& text) const {
  std::lock_guard<std::mutex> hold(captureMutex);
  for (const auto& l : captured)
    if (l.level == level && l.text == text) return true;
  return false;
}

bool LogCapture::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> hold(captureMutex);
  for (const auto& l : captured)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> hold(captureMutex);
  captured.clear();
}

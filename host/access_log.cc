#include "access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace qrvhost {

struct AccessLog {
  std::string path;
  int fd;           // guarded by lock: a reopen replaces it
  std::mutex lock;  // one line at a time
};

namespace {

// W3C fields are separated by blanks: a blank inside a value becomes '+',
// control bytes become '?', and an empty value is "-".
std::string field(std::string_view value) {
  if (value.empty()) return "-";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(c == ' ' ? '+' : (u < 0x20 || u == 0x7f) ? '?' : c);
  }
  return out;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string utcNow(const char* format) {
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char text[64];
  strftime(text, sizeof text, format, &t);
  return text;
}

// The file at path for appending, its directives written when it is new;
// -1 with error set.
int openLogFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open access log " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    writeAll(fd, "#Software: qrvhost\n#Version: 1.0\n#Date: " + utcNow("%Y-%m-%d %H:%M:%S") +
                     "\n#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query s-port sc-status time-taken\n");
  }
  return fd;
}

}  // namespace

AccessLog* accessLogOpen(const std::string& path, std::string* error) {
  const int fd = openLogFile(path, error);
  if (fd < 0) return nullptr;
  auto* log = new AccessLog;
  log->path = path;
  log->fd = fd;
  return log;
}

int accessLogReopen(AccessLog* log, std::string* error) {
  int fd = openLogFile(log->path, error);
  if (fd < 0) return 0;
  {
    std::lock_guard<std::mutex> hold(log->lock);
    std::swap(fd, log->fd);
  }
  close(fd);
  return 1;
}

void accessLogWrite(AccessLog* log, const AccessRecord& record) {
  std::string_view stem = record.target;
  std::string_view query = record.query;
  size_t mark = stem.find('?');
  if (mark != std::string_view::npos) {
    query = stem.substr(mark + 1);
    stem = stem.substr(0, mark);
  }
  std::string line = utcNow("%Y-%m-%d %H:%M:%S") + " " + field(record.clientAddress) + " " + field(record.method) +
                     " " + field(stem) + " " + field(query) + " " + std::to_string(record.serverPort) + " " +
                     std::to_string(record.status) + " " + std::to_string(record.milliseconds) + "\n";
  std::lock_guard<std::mutex> hold(log->lock);
  writeAll(log->fd, line);
}

void accessLogClose(AccessLog* log) {
  if (log == nullptr) return;
  close(log->fd);
  delete log;
}

}  // namespace qrvhost

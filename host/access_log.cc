/*
 * Turns finished requests into lines of a W3C extended log and appends them to one file. A field
 * list is parsed once, at opening, into an ordered set of specs, and each write walks that set to
 * build its line. Opening and reopening share the step that creates the file and puts its
 * directives in. Writers and a reopen meet only at the descriptor, which the log's lock guards;
 * formatting and opening happen outside it.
 */
#include "access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace qrvhost {

enum class Field {
  kDate, kTime, kClientIp, kMethod, kUriStem, kUriQuery, kServerPort, kStatus, kTimeTaken, kBytesSent,
  kBytesReceived, kLogParameter, kRequestHeader,
};

struct FieldSpec {
  Field field;
  std::string header;  // for kRequestHeader
};

// Only fd changes after accessLogOpen has filled this in, so path, fieldsText and fields are read
// without the lock.
struct AccessLog {
  std::string path;
  std::string fieldsText;  // as the "#Fields" directive shows them
  std::vector<FieldSpec> fields;
  int fd;           // guarded by lock: a reopen replaces it
  std::mutex lock;  // one line at a time
};

namespace {

// W3C fields are separated by blanks: a blank inside a value becomes '+',
// control bytes become '?', and an empty value is "-".
void appendField(std::string* line, std::string_view value) {
  if (value.empty()) {
    line->push_back('-');
    return;
  }
  // The unsigned copy keeps bytes from 0x80 up, such as UTF-8, out of the control range where char
  // is signed. Since CR and LF become '?', a value cannot end its line early.
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    line->push_back(c == ' ' ? '+' : (u < 0x20 || u == 0x7f) ? '?' : c);
  }
}

// Carries on after short writes and interrupted calls; any other failure drops the rest of the
// text without telling the caller.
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

// Fills out in list order and names with the same fields joined by single blanks, so "date, time"
// becomes "date time". On failure both may hold the fields before the bad one; error must not be
// null.
bool parseFields(const std::string& text, std::vector<FieldSpec>* out, std::string* names, std::string* error) {
  static const struct {
    const char* name;
    Field field;
  } kNames[] = {{"date", Field::kDate},           {"time", Field::kTime},
                {"c-ip", Field::kClientIp},       {"cs-method", Field::kMethod},
                {"cs-uri-stem", Field::kUriStem}, {"cs-uri-query", Field::kUriQuery},
                {"s-port", Field::kServerPort},   {"sc-status", Field::kStatus},
                {"time-taken", Field::kTimeTaken}, {"sc-bytes", Field::kBytesSent},
                {"cs-bytes", Field::kBytesReceived}, {"x-log-param", Field::kLogParameter}};
  out->clear();
  names->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" ,\t", pos);
    if (start == std::string::npos) break;
    const size_t end = std::min(text.find_first_of(" ,\t", start), text.size());
    const std::string name = text.substr(start, end - start);
    pos = end;
    // kDate is only a placeholder: an unknown name returns before the spec is stored.
    FieldSpec spec{Field::kDate, {}};
    bool known = false;
    for (const auto& k : kNames) {
      if (strcasecmp(name.c_str(), k.name) == 0) {
        spec.field = k.field;
        known = true;
      }
    }
    // The length test demands at least one character between the parentheses. "cs(Referer)" has 11
    // characters, so 7 are taken from offset 3, giving "Referer".
    if (!known && name.size() > 4 && strncasecmp(name.c_str(), "cs(", 3) == 0 && name.back() == ')') {
      spec.field = Field::kRequestHeader;
      spec.header = name.substr(3, name.size() - 4);
      known = !spec.header.empty() && spec.header.find_first_of("()") == std::string::npos;
    }
    if (!known) {
      *error = "unknown access log field '" + name + "'";
      return false;
    }
    out->push_back(spec);
    if (!names->empty()) names->push_back(' ');
    names->append(name);
  }
  if (out->empty()) {
    *error = "no access log fields";
    return false;
  }
  return true;
}

// The file at path for appending, its directives written when it is new
// (and the "#Fields" directive when its fields are not the default ones);
// -1 with error set.
int openLogFile(const std::string& path, const std::string& fields, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open access log " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  const std::string directive = "#Date: " + utcNow("%Y-%m-%d %H:%M:%S") + "\n#Fields: " + fields + "\n";
  // An existing but empty file counts as new. With O_APPEND every write lands at the current end,
  // so directives never overwrite earlier lines.
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    writeAll(fd, "#Software: qrvhost\n#Version: 1.0\n" + directive);
  } else if (fields != kAccessLogDefaultFields) {
    writeAll(fd, directive);
  }
  return fd;
}

// Header names match without regard to case, and repeated headers are joined in order: values "a"
// and "b" give "a,b". No match gives an empty text, which is logged as "-".
std::string headerValue(const AccessRecord& record, const std::string& name) {
  if (record.headers == nullptr) return {};
  std::string joined;
  for (const Header& h : *record.headers) {
    if (strcasecmp(h.name.c_str(), name.c_str()) != 0) continue;
    if (!joined.empty()) joined.push_back(',');
    joined.append(h.value);
  }
  return joined;
}

}  // namespace

bool accessLogFieldsValid(const std::string& fields, std::string* error) {
  std::vector<FieldSpec> parsed;
  std::string names;
  return parseFields(fields, &parsed, &names, error);
}

AccessLog* accessLogOpen(const std::string& path, std::string* error, const std::string& fields) {
  std::vector<FieldSpec> parsed;
  std::string names;
  // Parsing comes first so that a bad list leaves no file behind.
  if (!parseFields(fields, &parsed, &names, error)) return nullptr;
  const int fd = openLogFile(path, names, error);
  if (fd < 0) return nullptr;
  auto* log = new AccessLog;
  log->path = path;
  log->fieldsText = names;
  log->fields = std::move(parsed);
  log->fd = fd;
  return log;
}

// The new file is opened before the lock is taken, so writers don't wait for it and a failure
// leaves the log as it was.
int accessLogReopen(AccessLog* log, std::string* error) {
  int fd = openLogFile(log->path, log->fieldsText, error);
  if (fd < 0) return 0;
  {
    std::lock_guard<std::mutex> hold(log->lock);
    std::swap(fd, log->fd);
  }
  // After the swap fd holds the earlier descriptor. Writers use the descriptor only under the
  // lock, so none can still be writing to it here.
  close(fd);
  return 1;
}

void accessLogWrite(AccessLog* log, const AccessRecord& record) {
  std::string_view stem = record.target;
  std::string_view query = record.query;
  // The first '?' splits the target: "/a?b=1" gives stem "/a" and query "b=1". A target of "/a?"
  // logs "-" as its query, even if record.query is set.
  size_t mark = stem.find('?');
  if (mark != std::string_view::npos) {
    query = stem.substr(mark + 1);
    stem = stem.substr(0, mark);
  }
  // Taken once per line so that date and time agree across midnight. The text is 19 characters:
  // the date fills the first 10 and the time starts at 11.
  const std::string when = utcNow("%Y-%m-%d %H:%M:%S");
  std::string line;
  line.reserve(256);
  for (const FieldSpec& f : log->fields) {
    // Each field adds at least one character, "-" if need be, so an empty line means the first
    // field and columns stay aligned.
    if (!line.empty()) line.push_back(' ');
    switch (f.field) {
      case Field::kDate: line.append(when, 0, 10); break;
      case Field::kTime: line.append(when, 11, std::string::npos); break;
      case Field::kClientIp: appendField(&line, record.clientAddress); break;
      case Field::kMethod: appendField(&line, record.method); break;
      case Field::kUriStem: appendField(&line, stem); break;
      case Field::kUriQuery: appendField(&line, query); break;
      case Field::kServerPort: line += std::to_string(record.serverPort); break;
      case Field::kStatus: line += std::to_string(record.status); break;
      case Field::kTimeTaken: line += std::to_string(record.milliseconds); break;
      case Field::kBytesSent: line += std::to_string(record.bytesSent); break;
      case Field::kBytesReceived: line += std::to_string(record.bytesReceived); break;
      case Field::kLogParameter: appendField(&line, record.logParameter); break;
      case Field::kRequestHeader: appendField(&line, headerValue(record, f.header)); break;
    }
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(log->lock);
  writeAll(log->fd, line);
}

// Takes no lock: no write or reopen may be running or follow. Null is accepted.
void accessLogClose(AccessLog* log) {
  if (log == nullptr) return;
  close(log->fd);
  delete log;
}

}  // namespace qrvhost

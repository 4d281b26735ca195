// The access log: one W3C extended-format line per request, appended to a
// file that every worker shares. Lines are written whole under the log's own
// lock; the "#Fields" directive is written once, when the file is new (also
// when a reopen after rotation finds a new file).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "http_head.h"

namespace qrvhost {

struct AccessLog;

// Views of the exchange's texts: the record is written while they stand.
struct AccessRecord {
  std::string_view clientAddress;
  std::string_view method;
  std::string_view target;  // the logged URL; a '?' in it starts the query
  std::string_view query;   // used when the target has none
  unsigned serverPort = 0;
  int status = 0;
  int64_t milliseconds = 0;
  uint64_t bytesSent = 0;      // sc-bytes: everything written to the browser
  uint64_t bytesReceived = 0;  // cs-bytes: the request head and body as read
  std::string_view logParameter;  // x-log-param: what the module appended for the log
  const std::pmr::vector<Header>* headers = nullptr;  // the browser's, for cs(Name)
};

// The fields written when none are configured.
inline constexpr const char* kAccessLogDefaultFields =
    "date time c-ip cs-method cs-uri-stem cs-uri-query s-port sc-status time-taken";

// Checks a "#Fields" list (W3C names separated by blanks or commas): date,
// time, c-ip, cs-method, cs-uri-stem, cs-uri-query, s-port, sc-status,
// time-taken, sc-bytes, cs-bytes, x-log-param and cs(Header-Name). False with
// error naming the first unknown one.
bool accessLogFieldsValid(const std::string& fields, std::string* error);

// Null with error set when the file cannot be opened for appending. A new
// file starts with the directives; a file that goes on gets a "#Fields"
// directive of its own when the fields are not the default ones.
AccessLog* accessLogOpen(const std::string& path, std::string* error,
                         const std::string& fields = kAccessLogDefaultFields);
void accessLogWrite(AccessLog* log, const AccessRecord& record);
// Opens the file of the log's path again (created, with its directives, when
// it is new) and writes every later line there, for rotation by renaming.
// 0 with error set when it cannot be opened; the log then goes on in its
// earlier file.
int accessLogReopen(AccessLog* log, std::string* error);
void accessLogClose(AccessLog* log);

}  // namespace qrvhost

// The access log: one W3C extended-format line per request, appended to a
// file that every worker shares. Lines are written whole under the log's own
// lock; the "#Fields" directive is written once, when the file is new (also
// when a reopen after rotation finds a new file).
#pragma once

#include <cstdint>
#include <string>

namespace qrvhost {

struct AccessLog;

struct AccessRecord {
  std::string clientAddress;
  std::string method;
  std::string target;  // the logged URL; a '?' in it starts the query
  std::string query;   // used when the target has none
  unsigned serverPort;
  int status;
  int64_t milliseconds;
};

// Null with error set when the file cannot be opened for appending.
AccessLog* accessLogOpen(const std::string& path, std::string* error);
void accessLogWrite(AccessLog* log, const AccessRecord& record);
// Opens the file of the log's path again (created, with its directives, when
// it is new) and writes every later line there, for rotation by renaming.
// 0 with error set when it cannot be opened; the log then goes on in its
// earlier file.
int accessLogReopen(AccessLog* log, std::string* error);
void accessLogClose(AccessLog* log);

}  // namespace qrvhost

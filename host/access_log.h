// The access log: one W3C extended-format line per request, appended to a
// file that every worker shares. Lines are written whole under the log's own
// lock; the "#Fields" directive is written once, when the file is new.
#pragma once

#include <cstdint>
#include <string>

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
void accessLogClose(AccessLog* log);

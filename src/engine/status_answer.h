// The module's own status page: whether a request is for it, and the whole
// answer (status, head and body) in the form the request asks for. Kept apart
// from the web server's entry points so that the decisions (who may read
// it, which methods, which form) are made in one place, on the connection's
// own address only: the browser's headers never enter it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Config;

struct StatusRequest {
  std::string_view uri;            // decoded path, without the query
  std::string_view query;          // after '?', or empty
  std::string_view method;
  std::string_view clientAddress;  // the connection's peer address (REMOTE_ADDR)
};

struct StatusReply {
  int code = 0;        // 200, 400, 404, 405
  std::string message; // the whole HTTP/1.1 answer; empty for 404, which the web server gives as for any missing page
};

// 0 when the request is not for the status page of config (no StatusPath, or
// another path), which then goes its usual way; 1 with *out filled otherwise.
// `configFile` is shown on the page.
int statusAnswer(const Config* config, const char* configFile, const StatusRequest& request, int64_t now,
                 StatusReply* out);

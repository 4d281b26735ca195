// FakeFilter: an in-memory filter context and preprocessing notification with
// the web server's buffer protocol, so filter code can be driven without a
// web server. Also provides the process's GetLastError/SetLastError.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/isapi/host_support.h"
#include "platform/isapi/httpfilt.h"

struct FakeFilter {
  FakeFilter();
  HTTP_FILTER_CONTEXT context{};  // first member: the callbacks cast back to FakeFilter
  HTTP_FILTER_PREPROC_HEADERS headers{};

  std::string url = "/";
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::map<std::string, std::string> variables{
      {"SERVER_NAME", "webhost"}, {"SERVER_PORT", "80"}, {"SERVER_PORT_SECURE", "0"}};

  std::string written;  // what the filter sent the browser itself
  // The web server lists the request's headers (qrvhost's
  // SF_REQ_QRV_GET_HEADERS); otherwise it offers only ALL_RAW, as others do.
  bool listsHeaders = false;
  int headerListRequests = 0;
  // The web server keeps the filter's values (SF_REQ_QRV_SET_FILTER_VALUES)
  // in keptValues; otherwise it refuses them, as others do.
  bool keepsFilterValues = false;
  const QRV_FILTER_VALUES* keptValues = nullptr;

  // The header's value, or null when absent (name without ':').
  const std::string* header(const std::string& name) const;
  int count(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<char[]>> allocations_;
  std::vector<QRV_HEADER> listed_;
  friend struct FakeFilterAccess;
};

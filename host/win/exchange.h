// One request between the browser and the module: the filter context and
// the extension control block the module is handed, the request's headers
// as the filter changes them, the request's memory (AllocMem), and the
// answer as the module writes it. The web server's side of every ISAPI
// call lives here; all of them come from the thread that serves the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "body.h"
#include "connection.h"
#include "module.h"
#include "options.h"
#include "platform/isapi/httpext.h"
#include "request_head.h"

namespace qrvwin {

// The path the filter rewrites a taken request to.
inline constexpr char kExtensionPath[] = "/sePlugins/iisQRVPlugin_http.dll";

struct Exchange {
  Exchange(const Options* options, Module* module, Connection* connection, RequestHead head);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The ISAPI records point back here (ServerContext, ConnID).
  HTTP_FILTER_CONTEXT filterContext{};
  HTTP_FILTER_PREPROC_HEADERS preprocHeaders{};
  EXTENSION_CONTROL_BLOCK ecb{};

  const Options* options;
  Module* module;
  Connection* connection;
  RequestHead head;  // its headers, method and version as the filter left them
  BodyReader body;
  std::string url;          // path and query, as the filter left them
  std::string receivedUrl;  // as the browser sent it
  std::vector<std::unique_ptr<char[]>> requestMemory;

  // The extension's view of the request, kept for the ECB's pointers.
  std::string method;
  std::string pathInfo;
  std::string query;
  std::string contentType;
  std::string preread;

  // The answer.
  bool headSent = false;
  bool rawWritten = false;     // the module wrote a whole answer itself
  bool closeAfter = false;
  bool abortive = false;
  bool browserFailed = false;
  int hostStatus = 0;          // an answer the host owes instead (the body failed)
  int status = 0;
  uint64_t bytesSent = 0;
  std::string logParameter;
  std::string filterHeaders;   // AddResponseHeaders of the filter, for the head
};

// SF_NOTIFY_PREPROC_HEADERS when the filter asked for it: the filter's SF_STATUS.
DWORD exchangeRunPreprocHeaders(Exchange* exchange);
// Whether the filter rewrote the request to the extension.
bool exchangeTakenByExtension(const Exchange& exchange);
// HttpExtensionProc with the ECB, the pre-read body included; the answer
// is complete when it returns.
void exchangeRunExtension(Exchange* exchange);
// SF_NOTIFY_LOG when the filter asked for it; the target the log gets.
std::string exchangeRunLog(Exchange* exchange);

// An answer of the host itself: a status with an optional body, keeping
// the connection when the request allows it and close is false.
bool exchangeSendAnswer(Exchange* exchange, int status, std::string_view contentType, std::string_view body,
                        bool close);

}  // namespace qrvwin

/*
 * Answers a status page request inside the filter. One Config stays pinned from the first check to
 * the last write; the method and the peer address are read, statusAnswer decides, and the reply is
 * either written to the client or turned into a web server error. A return of 0 leaves *result
 * unset.
 */
#include "iis/status_page.h"

#include <ctime>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/status_answer.h"
#include "foundation/log.h"
#include "platform/isapi/host_support.h"

namespace {

// The variable's text, "" when the web server has none.
std::string_view variable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size) {
  DWORD n = size;
  // n counts the terminator, so 0 would underflow below. The view points into the caller's buffer:
  // for "GET", n is 4 and the length 3.
  if (!pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &n) || n == 0 || n > size) return {};
  buffer[n - 1] = '\0';
  return std::string_view(buffer, n - 1);
}

// Unpins on every way out.
struct ConfigPin {
  Config* config = queltaGetConfig();
  ~ConfigPin() { queltaReleaseConfig(config); }
};

}  // namespace

int filterAnswerStatusPage(HTTP_FILTER_CONTEXT* pfc, const char* uri, const char* query, DWORD* result) {
  ConfigPin pin;
  if (configGetStatusSettings(pin.config) == nullptr || uri == nullptr) return 0;
  char method[32];
  char address[64];
  StatusRequest request;
  request.uri = uri;
  request.query = query != nullptr ? query : "";
  request.method = variable(pfc, "REQUEST_METHOD", method, sizeof method);
  request.clientAddress = variable(pfc, "REMOTE_ADDR", address, sizeof address);
  StatusReply reply;
  if (!statusAnswer(pin.config, queltaGetConfigFileName(), request, static_cast<int64_t>(std::time(nullptr)), &reply))
    return 0;
  if (reply.message.empty()) {
    // The web server's own "not found", as for any page that is not there.
    QX_LOG(DEBUG, "iis_plugin: filterAnswerStatusPage: status page refused to %.*s", static_cast<int>(request.clientAddress.size()),
           request.clientAddress.data());
    // The web server takes the error to report from the last error code, so it is set after the
    // log call, which could change it.
    SetLastError(reply.code);
    *result = SF_STATUS_REQ_ERROR;
    return 1;
  }
  DWORD length = static_cast<DWORD>(reply.message.size());
  // A failed write still ends as finished: the request was taken here and must not go on to an app
  // server.
  if (!pfc->WriteClient(pfc, reply.message.data(), &length, 0))
    QX_LOG(WARNING, "iis_plugin: filterAnswerStatusPage: the browser left before the status page was written");
  *result = SF_STATUS_REQ_FINISHED;
  return 1;
}

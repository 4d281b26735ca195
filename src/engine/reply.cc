#include "engine/reply.h"

#include <strings.h>

#include "config/config.h"
#include "core/request.h"
#include "core/server_callbacks.h"
#include "core/status.h"
#include "engine/body_relay.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "metrics/reqmetrics.h"
#include "servers/server.h"

int queltaReplyToBrowser(QXRequest* request) {
  QX_LOG(TRACE, "qx_common: queltaReplyToBrowser");
  const ServerCallbacks* callbacks = queltaGetServerCallbacks();
  RequestInfo* info = request->requestInfo;
  HTClient* client = request->client;
  HTResponse* response = htclientGetResponse(client);
  Stream* stream = htclientGetStream(client);

  int status = callbacks->writeHeaders(info, response);
  if (status != kStatusOk) {
    if (Logger* l = logFor(writeFailureLogLevel(status)))
      logAtLevel(writeFailureLogLevel(status), l, "qx_common: queltaReplyToBrowser: Failed to write the headers");
    return status;
  }
  const char* method = htrequestGetMethod(htclientGetRequest(client));
  if (method != nullptr && equalsNoCase(method, "HEAD")) {
    QX_LOG(DEBUG, "qx_common: queltaReplyToBrowser: Head request so no body to read");
    // An answer to HEAD never has a body, whatever its framing headers say,
    // so the connection is at its end.
    response->bodyComplete = 1;
    return kStatusOk;
  }

  const int blockSize = configGetResponseChunkSize(request->config);
  // A large plain body may go from socket to browser without passing here.
  status = queltaRelayBody(request);
  bool complete = false;
  int64_t relayed = 0;  // counted once per answer, not per piece
  while (status == kStatusOk) {
    // Each piece asks for a whole block: a short piece must not shrink the
    // pieces after it.
    int length = 0;
    const char* piece = htresponseReadBody(response, stream, blockSize, &length);
    if (piece == nullptr) {
      complete = length == 0;
      break;
    }
    QX_LOG(DEBUG, "qx_common: queltaReplyToBrowser: Read body of length |%d|", length);
    if (length < 1) break;
    relayed += length;
    status = callbacks->writeBody(info, piece, length);
    if (status == kStatusOk && info->reqMetricsDetail != nullptr)
      reqMetricsDetailAddBytesOut(info->reqMetricsDetail, length);
    if (status != kStatusOk) {
      if (Logger* l = logFor(writeFailureLogLevel(status)))
        logAtLevel(writeFailureLogLevel(status), l,
                   "qx_common: queltaReplyToBrowser: Failed to write the chunked body to the browser");
      break;
    }
  }
  serverCountResponseBytes(request->server, relayed);
  if (status == kStatusOk && !complete) {
    // Finishing the browser's response now would present a truncated body
    // as the whole one.
    QX_LOG(ERROR, "qx_common: queltaReplyToBrowser: The app server's response body ended early; aborting the reply");
    status = kStatusCannotResend;
  }
  if (status == kStatusOk) return kStatusOk;
  if (status == kStatusBrowserFailed) {
    QX_LOG(WARNING, "qx_common: queltaReplyToBrowser: Browser closed connection while response was being written.");
    return status;
  }
  QX_LOG(ERROR, "qx_common: queltaReplyToBrowser: Failed to reply to the browser");
  return status;
}

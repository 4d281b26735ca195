#include "engine/body_relay.h"

#include "core/request.h"
#include "core/server_callbacks.h"
#include "core/status.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/rio.h"
#include "http/stream.h"
#include "metrics/reqmetrics.h"
#include "servers/server.h"

namespace {

void countBytesOut(QXRequest* request, int64_t bytes) {
  if (bytes <= 0) return;
  serverCountResponseBytes(request->server, bytes);
  if (request->requestInfo->reqMetricsDetail != nullptr)
    reqMetricsDetailAddBytesOut(request->requestInfo->reqMetricsDetail, bytes);
}

bool hasBody(const HTResponse* response) {
  const int status = response->status;
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

int queltaRelayBody(QXRequest* request) {
  HTClient* client = request->client;
  HTResponse* response = client != nullptr ? htclientGetResponse(client) : nullptr;
  // Most bodies are small: that is told first.
  if (response == nullptr || response->remaining < kRelayMinBytes || response->chunked || response->hasError ||
      !hasBody(response))
    return kStatusOk;
  const ServerCallbacks* callbacks = queltaGetServerCallbacks();
  Stream* stream = htclientGetStream(client);
  if (callbacks->relayBody == nullptr || stream == nullptr || stream->secureHandle != nullptr) return kStatusOk;
  Rio* rio = streamGetRio(stream);
  // Without a time-out the socket blocks, and a blocking splice would hold
  // the whole worker.
  if (rio->timeout < 1 || rerror(rio) != 0 || reof(rio) != 0) return kStatusOk;
  const int buffered = rbuffered(rio);
  if (response->remaining - buffered < kRelayMinBytes) return kStatusOk;
  const char* method = htrequestGetMethod(htclientGetRequest(client));
  if (method != nullptr && equalsNoCase(method, "HEAD")) return kStatusOk;
  RequestInfo* info = request->requestInfo;
  int64_t relayed = 0;
  if (callbacks->relayBody(info, streamGetSocket(stream), 0, 0, &relayed) != kStatusOk) return kStatusOk;

  // What the head's read brought along goes first, straight from the read
  // buffer: the relay takes only what is still in the socket.
  if (buffered > 0) {
    const int status = callbacks->writeBody(info, rio->readBuffer + rio->readPos, buffered);
    rio->readPos += buffered;
    response->remaining -= buffered;
    if (status != kStatusOk) return status;
    countBytesOut(request, buffered);
  }
  const int status = callbacks->relayBody(info, streamGetSocket(stream), response->remaining, rio->timeout, &relayed);
  if (status == kRelayNotTaken) return kStatusOk;
  QX_LOG(DEBUG, "qx_common: queltaRelayBody: Relayed %lld of %lld body bytes", static_cast<long long>(relayed),
         static_cast<long long>(response->remaining));
  response->remaining -= relayed;
  countBytesOut(request, relayed);
  if (response->remaining == 0) response->bodyComplete = 1;
  if (status == kStatusCannotResend) {
    // The socket is at no known place in the body: it is never reused.
    response->hasError = 1;
    response->errorCode = kHTReadFailed;
    rio->errorFlags |= kRioReadFailed;
    return kStatusOk;
  }
  return status;
}

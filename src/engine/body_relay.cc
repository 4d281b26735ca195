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

int queltaBodyRelayable(const HTResponse* response) {
  // Most bodies are small: that is told first.
  if (response == nullptr || response->remaining < kRelayMinBytes || response->chunked || response->hasError ||
      !hasBody(response))
    return 0;
  const Stream* stream = response->stream;
  if (stream == nullptr || stream->secureHandle != nullptr) return 0;
  const Rio* rio = stream->rio;
  // Without a time-out the socket blocks, and a blocking splice would hold
  // the whole worker.
  if (rio == nullptr || rio->timeout < 1 || rio->errorFlags != 0 || rio->eof != 0) return 0;
  return response->remaining - rbuffered(rio) >= kRelayMinBytes ? 1 : 0;
}

int queltaRelayBody(QXRequest* request) {
  HTClient* client = request->client;
  HTResponse* response = client != nullptr ? htclientGetResponse(client) : nullptr;
  if (response == nullptr || response->remaining < kRelayMinBytes) return kStatusOk;
  // The response's stream is the client's while its body is read; one
  // closed since is not looked at.
  Stream* stream = htclientGetStream(client);
  if (stream == nullptr || stream != response->stream || !queltaBodyRelayable(response)) return kStatusOk;
  const ServerCallbacks* callbacks = queltaGetServerCallbacks();
  if (callbacks->relayBody == nullptr) return kStatusOk;
  Rio* rio = streamGetRio(stream);
  const int buffered = rbuffered(rio);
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
  if (status == kRelayBeyondBody) {
    // The browser has its whole answer; the socket, at no known place in
    // what the app server sent beyond it, carries no other.
    QX_LOG(ERROR, "qx_common: queltaRelayBody: The app server sent more than the %lld bytes of the body; "
           "closing its connection", static_cast<long long>(relayed));
    rio->errorFlags |= kRioReadFailed;
    return kStatusOk;
  }
  if (status == kStatusCannotResend) {
    // The socket is at no known place in the body: it is never reused.
    response->hasError = 1;
    response->errorCode = kHTReadFailed;
    rio->errorFlags |= kRioReadFailed;
    return kStatusOk;
  }
  return status;
}

#include "engine/execute.h"

#include <strings.h>

#include <cstring>

#include "config/config.h"
#include "config/transport.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/affinity.h"
#include "engine/connection.h"
#include "engine/partition_table.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/stream.h"
#include "metrics/arm.h"
#include "servers/clone.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// Unblocks the request's ARM transaction when an attempt ends, however it ends.
struct ArmWait {
  ArmRequest* record;
  ~ArmWait() { end(); }
  void end() {
    if (record != nullptr) armUnBlock(record);
    record = nullptr;
  }
};

constexpr int kDefaultPostBufferSize = 65536;
// New connections to the same transport after a reused one failed; other
// threads may keep queueing Streams that turn out stale as well.
constexpr int kMostReconnects = 2;

bool endsRequest(int status) {
  switch (status) {
    case kStatusOk:
    case kStatusBadRequest:
    case kStatusBrowserFailed:
    case kStatusTooLarge:
    case kStatusCannotResend:
    case kStatusCannotResendMarkDown:
    case kStatusIOTimeout:
    case kStatusIOTimeoutMarkDown:
    case kStatusBadAnswer:
    case kStatusBusyMarkDown:
      return true;
    default:
      return false;
  }
}

// Methods whose request may be sent again after the server may have acted on
// it. Others go to another server only when the failure surely came before
// the server saw the whole request: no connection, or a reused connection
// that failed while the request was being written -- unless the group's
// RetryNonIdempotent says its applications tolerate a repeated request.
bool isReplayable(const HTRequest* request, const ServerGroup* group) {
  const char* method = request->method != nullptr ? request->method : "GET";
  return equalsNoCase(method, "GET") || equalsNoCase(method, "HEAD") || equalsNoCase(method, "OPTIONS") ||
         equalsNoCase(method, "TRACE") || serverGroupGetRetryNonIdempotent(group);
}

bool isPostOrPut(const HTRequest* request) {
  return request->method != nullptr && (equalsNoCase(request->method, "POST") || equalsNoCase(request->method, "PUT"));
}

bool timedOut(Stream* stream) { return (rerror(streamGetRio(stream)) & kRioTimedOut) != 0; }

// A 503 answer, as opposed to a head that could not be read.
bool isBusyAnswer(const HTResponse* response) { return response->status == 503 && !response->hasError; }

void recordOutcome(QXRequest* request, int status) {
  Server* server = request->server;
  if (server == nullptr || request->serverGroup == nullptr) return;
  const bool claimed = request->retryClaim == server;
  serverGroupRecordOutcome(request->serverGroup, server, status, claimed ? 1 : 0);
  if (claimed) request->retryClaim = nullptr;
}

int fetchAnswered(QXRequest* request, bool tableSent) {
  RequestInfo* info = request->requestInfo;
  info->dwlmStatus = tableSent ? kDwlmTableReceived : kDwlmNoTableReceived;
  if (Logger* l = logFor(LOG_DEBUG)) {
    if (tableSent)
      logDebug(l, "qx_common: queltaExecute: Updated DWLM table received; dwlmStatus = %d", info->dwlmStatus);
    else
      logDebug(l, "qx_common: queltaExecute: Did not receive updated DWLM table; dwlmStatus = %d", info->dwlmStatus);
  }
  return tableSent ? kStatusPartitionTable : kStatusNoPartitionTable;
}

// The server answered with something that cannot be read as HTTP: it is
// there, so it is not marked down and the request is not sent elsewhere, and
// the browser is told the gateway got a bad answer.
int badAnswer(QXRequest* request) {
  QX_LOG(ERROR, "qx_common: queltaExecute: Malformed answer from '%s'; the browser gets 502",
         orEmpty(serverGetName(request->server)));
  htclientCloseStream(request->client);
  return kStatusBadAnswer;
}

}  // namespace

int queltaStatusEndsRequest(int status) { return endsRequest(status) ? 1 : 0; }

int queltaWriteRequestReadResponse(QXRequest* request, int ioTimeout, int useExistingStream) {
  RequestInfo* info = request->requestInfo;
  QX_LOG(DEBUG, "qx_common: queltaWriteRequestReadResponse: Enter reqInfo is %s", info != nullptr ? "OK" : "NULL");
  // Normal attempts and partition-table fetches are bounded separately, each
  // by the number of servers.
  int attempts = 0;
  int fetches = 0;
  int status = kStatusCannotResend;
  const bool counted = useExistingStream == 0;
  int n = 1;
  auto exhausted = [&] { return attempts >= n || fetches > n - 1; };
  if (counted) {
    n = serverGroupGetServerCount(request->serverGroup);
    if (!exhausted()) {
      status = queltaFindServer(request);
      if (status != kStatusOk) {
        QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find a server");
        return status;
      }
    }
  }
  while (!exhausted()) {
    if (info != nullptr && info->dwlmStatus == kDwlmFetchTable)
      ++fetches;
    else
      ++attempts;
    Server* server = request->server;
    if (counted && attempts > 1) serverCountRetry(server);
    status = queltaFindTransport(request);
    if (status != kStatusOk) {
      QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find a transport");
      if (!counted) return status;
      // The pick was counted: its outcome is recorded and another server may
      // still have a transport for the request.
      recordOutcome(request, status);
      // A fetch that could not be made leaves the table as it was.
      if (info != nullptr && info->dwlmStatus == kDwlmFetchTable) info->dwlmStatus = kDwlmNoTableReceived;
    } else {
      Transport* transport = request->transport;
      status = queltaExecute(request, serverGetWaitForContinue(server), serverGetConnectTimeout(server),
                             ioTimeout == -1 ? serverGetServerIOTimeout(server) : ioTimeout,
                             serverGetExtendedHandshake(server), transportGetConnectionTTL(transport), useExistingStream);
      if (status == kStatusBusyMarkDown) {
        // The application's 503 goes to the browser; MarkBusyDown still
        // takes the server out of rotation.
        if (counted) recordOutcome(request, kStatusServerFailed);
        return kStatusOk;
      }
      if (endsRequest(status)) {
        if (counted) recordOutcome(request, status);
        return status;
      }
      if (status == kStatusServerBusy) {
        if (counted && exhausted()) {
          // Every server had its chance: the last 503 goes to the browser.
          recordOutcome(request, kStatusOk);
          return kStatusOk;
        }
        if (counted) recordOutcome(request, status);
        htclientCloseStream(request->client);
      } else if (status == kStatusPartitionTable || status == kStatusNoPartitionTable) {
        // The server answered the fetch: a success for it, whatever it sent.
        if (counted) recordOutcome(request, kStatusOk);
        if (status == kStatusPartitionTable) {
          QX_LOG(DEBUG, "qx_common: queltaHandleRequest: Updated DWLM table retrieved from '%s'on host '%s'",
                 orEmpty(serverGetName(server)), orEmpty(transportGetHostname(transport)));
        } else if (Logger* l = logFor(LOG_ERROR)) {
          logError(l,
                   "qx_common: queltaHandleRequest: Failed to retrieve update DWLM table retrieved from '%s'on host "
                   "'%s'; using WLM to route request",
                   orEmpty(serverGetName(server)), orEmpty(transportGetHostname(transport)));
        }
      } else {
        if (counted) recordOutcome(request, status);
        if (info != nullptr && info->dwlmStatus == kDwlmFetchTable) info->dwlmStatus = kDwlmNoTableReceived;
        QX_LOG(ERROR,
               "qx_common: queltaHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try "
               "another one",
               orEmpty(serverGetName(server)), orEmpty(transportGetHostname(transport)));
      }
    }
    if (exhausted()) break;
    const int found = queltaFindServer(request);
    if (found != kStatusOk) {
      QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find a server");
      return found;
    }
  }
  QX_LOG(ERROR, "qx_common: queltaWriteRequestReadResponse: Failed to find an app server to handle this request");
  if (status == kStatusPartitionTable || status == kStatusNoPartitionTable) status = kStatusServerFailed;
  return status;
}

int queltaExecute(QXRequest* request, int waitForContinue, int connectTimeout, int serverIOTimeout,
                  int extendedHandshake, int connectionTTL, int useExistingStream) {
  HTClient* client = request->client;
  HTRequest* htreq = htclientGetRequest(client);
  HTResponse* response = htclientGetResponse(client);
  Transport* transport = request->transport;
  ServerGroup* group = request->serverGroup;
  const int disableNagle = configGetASDisableNagle(request->config);
  QX_LOG(DEBUG,
         "qx_common: queltaExecute: Executing the transaction with the app server reqInfo is %suseExistingStream=%d, "
         "client->stream=%p",
         request->requestInfo != nullptr ? "OK" : "NULL", useExistingStream,
         static_cast<void*>(htclientGetStream(client)));

  for (int reconnects = 0;; ++reconnects) {
    Stream* stream = nullptr;
    int status = kStatusOk;
    int isNew = 0;
    if (useExistingStream && htclientGetStream(client) != nullptr) {
      stream = htclientGetStream(client);
      QX_LOG(DEBUG, "qx_common: queltaExecute: Using existing stream with socket %lld",
             sockLogValue(streamGetSocket(stream)));
      isNew = 1;
    } else {
      stream = queltaGetStream(transport, &status, &isNew, connectTimeout, serverIOTimeout, extendedHandshake,
                               connectionTTL, disableNagle);
    }
    useExistingStream = 0;
    if (stream != nullptr && extendedHandshake && queltaSocketIsClosed(streamGetSocket(stream))) {
      QX_LOG(DEBUG, "qx_common: queltaExecute: Destroying ExtendedHandshake stream; socket already closed");
      if (stream == htclientGetStream(client))
        htclientCloseStream(client);
      else
        destroyStream(stream);
      stream = queltaGetStream(transport, &status, &isNew, connectTimeout, serverIOTimeout, 0, connectionTTL,
                               disableNagle);
    }
    if (stream == nullptr) {
      QX_LOG(ERROR, "qx_common: queltaExecute: Failed to create the stream");
      return status;
    }

    htclientSetStream(client, stream);
    htrequestSetExpectContinue(htreq, waitForContinue);
    htrequestSetContinueTimeout(htreq, serverGroupGetContinueTimeout(group));
    const int postSizeLimit = group != nullptr ? serverGroupGetPostSizeLimit(group) : -1;
    const int postBufferSize = group != nullptr ? serverGroupGetPostBufferSize(group) : kDefaultPostBufferSize;
    if (group != nullptr) htclientSetServerIOTimeoutRetry(client, serverGroupGetServerIOTimeoutRetry(group));

    // A partition-table fetch replaces the request for this attempt; the
    // request itself has not been sent, so it may go anywhere afterwards.
    const bool tableFetch = request->requestInfo->dwlmStatus == kDwlmFetchTable;
    int written;
    if (tableFetch) {
      written = queltaGetDWLMTable(stream, queltaPartitionVersion(request)) == kStatusOk ? kHTWriteOk : kHTWriteRetry;
    } else {
      // Every copy goes first (a browser's too), so ours is the only one;
      // the version text is in the request's pool.
      htrequestSetHeader(htreq, kPartitionVersionHeader, nullptr);
      htrequestAddHeaderInPlace(htreq, kPartitionVersionHeader, queltaPartitionVersion(request));
      // The ARM transaction waits for the app server from the write until
      // its answer's head is read; every way out of this attempt unblocks.
      if (request->requestInfo->armRecord != nullptr) armBlock(request->requestInfo->armRecord);
      written = htrequestWrite(htreq, stream, postSizeLimit, postBufferSize);
    }
    ArmWait armWait{request->requestInfo->armRecord};
    if (written == kHTWriteAnswered && htresponseGetStatus(response) == 417 && !htreq->noExpect &&
        reconnects < kMostReconnects) {
      // The server (or one on its way) takes no expectations: the same
      // request again, on a new connection, without one.
      QX_LOG(DEBUG, "qx_common: queltaExecute: 417 to the continue wait; sending the request again without Expect");
      htreq->noExpect = 1;
      htclientCloseStream(client);
      continue;
    }
    if (written != kHTWriteOk && written != kHTWriteAnswered) {
      const bool writeTimedOut = timedOut(stream);
      htclientCloseStream(client);
      if (written == kHTWriteBrowserFailed || written == kHTWriteTooLarge) {
        QX_LOG(WARNING, "qx_common: queltaExecute: Error reading post data from client");
        return written;
      }
      if (written == kHTWriteRefused) return kStatusBadRequest;
      if (written == kHTWriteBadAnswer) return badAnswer(request);
      if (!isNew) {
        closeKeepAliveStreams(transport);
        if (htrequestGetFreshRequest(htreq) && !writeTimedOut && reconnects < kMostReconnects) {
          QX_LOG(DEBUG, "qx_common: queltaExecute: Failed to write with an old stream, retrying on same server.");
          continue;
        }
      }
      int result = written == kHTWriteNoRetry ? kStatusCannotResend : kStatusServerFailed;
      // A request that must not be repeated goes elsewhere only after a
      // reused connection failed while it was being written; a new
      // connection may have carried all of it, and an answer to the continue
      // wait shows the server had it.
      if (result == kStatusServerFailed && !tableFetch && !isReplayable(htreq, request->serverGroup) &&
          (isNew || htreq->errorCode != kHTWriteFailed))
        result = kStatusCannotResendMarkDown;
      if (result == kStatusServerFailed) htrequestSetFreshRequest(htreq, 1);
      QX_LOG(DEBUG,
             "qx_common: queltaExecute: Failed to write with a %s stream; App Server may have gone down during "
             "write %s %s",
             isNew ? "new" : "existing", writeTimedOut ? "(write timed out)" : "",
             result == kStatusServerFailed ? "(will retry)" : "(will not retry)");
      return result;
    }

    // A final answer to the continue wait is the response; its head is read.
    int read;
    bool readTimedOut = false;
    if (written == kHTWriteAnswered) {
      read = isBusyAnswer(response) ? 0 : 1;
    } else {
      QX_LOG(DEBUG, "qx_common: queltaExecute: Wrote the request; reading the response");
      read = htresponseRead(response, stream);
      readTimedOut = timedOut(stream);
    }
    armWait.end();
    if (tableFetch && (!read || isBusyAnswer(response))) {
      // No answer to the fetch: the request's own retry rules do not apply.
      htclientCloseStream(client);
      if (isBusyAnswer(response)) return fetchAnswered(request, false);
      if (!isNew) {
        closeKeepAliveStreams(transport);
        if (!readTimedOut && reconnects < kMostReconnects) continue;
      }
      return readTimedOut ? kStatusNoAnswer : kStatusServerFailed;
    }
    if (!read && !isBusyAnswer(response) && htresponseGetErrorCode(response) == kHTInvalidFormat)
      return badAnswer(request);
    if (!read) {
      if (!isNew && htrequestGetFreshRequest(htreq)) {
        if (!readTimedOut)
          QX_LOG(DEBUG,
                 "qx_common: queltaExecute: Failed to read from an old stream; probably Keep-Alive timeout fired");
        closeKeepAliveStreams(transport);
        // An idle connection the server closed just as it was taken: a
        // request that may be repeated goes out again on a new connection to
        // the same server instead of costing an attempt.
        if (!readTimedOut && !isBusyAnswer(response) && isReplayable(htreq, request->serverGroup) && !htrequestGetHasContent(htreq) &&
            reconnects < kMostReconnects) {
          htclientCloseStream(client);
          continue;
        }
        return ServerActionfromReadRC(request, client, readTimedOut);
      }
      if (!readTimedOut)
        QX_LOG(ERROR,
               "qx_common: queltaExecute: Failed to read from a new stream; App Server may have gone down during "
               "read");
      htrequestSetFreshRequest(htreq, 0);
      return ServerActionfromReadRC(request, client, readTimedOut);
    }

    const bool tableSent = htresponseGetHeader(response, kPartitionTableHeader) != nullptr;
    if (tableSent) queltaStorePartitionTable(request, response);
    // Private to the plug-in: never passed on to the browser.
    htresponseSetHeader(response, kPartitionTableHeader, nullptr);
    htresponseSetHeader(response, kPartitionVersionHeader, nullptr);
    if (tableFetch) {
      // The answer's body is never read: the connection is not reused.
      htclientCloseStream(client);
      return fetchAnswered(request, tableSent);
    }
    if (Logger* l = logFor(LOG_DEBUG)) {
      logDebug(l, "qx_common: queltaExecute: Read the response; breaking out of loop");
      logDebug(l, "qx_common: queltaExecute: Done with Request to app server processing");
    }
    return kStatusOk;
  }
}

int ServerActionfromReadRC(QXRequest* request, HTClient* client, int readTimedOut) {
  Server* server = request->server;
  ServerGroup* group = request->serverGroup;
  HTRequest* htreq = htclientGetRequest(client);
  HTResponse* response = htclientGetResponse(client);
  const int markBusyDown = group != nullptr ? serverGroupGetMarkBusyDown(group) : 0;
  // Content that cannot be sent again, or a method that must not be repeated
  // once the server may have acted on it.
  const bool notResendable =
      (htrequestGetHasContent(htreq) && !htrequestGetPostBuffered(htreq)) || !isReplayable(htreq, request->serverGroup);

  if (isBusyAnswer(response)) {
    if (server != nullptr && group != nullptr) {
      MutexHold hold(group->lock);
      server->markedDownTime = 0;
      server->retryInProgress = 0;
      server->curWeight = server->maxWeight;
    }
    QX_LOG(WARNING, "qx_common: Received 503; server %s available\n", orEmpty(serverGetName(server)));
    if (notResendable) {
      if (!markBusyDown) return kStatusOk;
      QX_LOG(TRACE,
             "qx_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, no "
             "retry possible");
      // The request cannot go elsewhere: the 503 is its answer.
      return kStatusBusyMarkDown;
    }
    if (!markBusyDown) return kStatusServerBusy;
    QX_LOG(TRACE,
           "qx_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, "
           "trying another");
    return kStatusServerFailed;
  }

  const bool marksDown = server != nullptr && serverGetIOTimeoutMarksDown(server);
  if (group != nullptr && serverGroupGetPostBufferSize(group) == 0 && isPostOrPut(htreq)) {
    QX_LOG(TRACE, "qx_common: ServerActionfromReadRC: Request timed out.  Won't retry since PostBufferSize is 0.");
    return readTimedOut && marksDown ? kStatusCannotResendMarkDown : kStatusCannotResend;
  }
  int status;
  if (notResendable) {
    status = readTimedOut && marksDown ? kStatusCannotResendMarkDown : kStatusCannotResend;
  } else if (readTimedOut) {
    const bool retry = htclientCanRetry(client) != 0;
    if (retry)
      status = marksDown ? kStatusServerFailed : kStatusNoAnswer;
    else
      status = marksDown ? kStatusIOTimeoutMarkDown : kStatusIOTimeout;
    QX_LOG(ERROR, "ServerIOTimeout fired. Time out %d. retry count %d. serverIOTimeoutRetry %d, retry %s, rc %d ",
           serverGetServerIOTimeout(server), htclientGetIOTimeoutRetries(client),
           htclientGetServerIOTimeoutRetry(client), retry ? "YES" : "NO", status);
    htclientIncrementIOTimeoutRetries(client);
  } else {
    status = htrequestGetFreshRequest(htreq) ? kStatusNoAnswer : kStatusServerFailed;
  }
  htclientCloseStream(client);
  return status;
}

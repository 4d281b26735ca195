// The web-server callbacks of the extension: through them the engine copies
// the browser's headers and connection data, reads the request body and
// writes the response. Every call comes from the thread that runs the request
// and touches only that request's ECB, RequestInfo and IISExtContext; the
// table itself is constant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/server_callbacks.h"
#include "platform/isapi/host_support.h"
#include "platform/isapi/httpext.h"

struct HTRequest;
struct HTResponse;
struct MPool;
struct RequestInfo;

// The web-server context of one request (the RequestInfo's serverContext),
// owned by HttpExtensionProc for the length of its call.
struct IISExtContext {
  EXTENSION_CONTROL_BLOCK* ecb;
  // Bytes of the body the web server delivered with the request (lpbData)
  // already handed out; never more than cbAvailable.
  DWORD preloadedConsumed;
  int chunkedResponse;      // the browser gets the body in chunked coding
  int64_t requestTime;      // seconds since the epoch
  int64_t bodyBytesRead;    // every body byte handed to the engine
  // Whether anything went to the browser: once it has, an error page can no
  // longer be sent and a failure must end the browser's connection instead.
  int responseStarted;
  int64_t bodyBytesWritten;  // body bytes written, chunk framing not counted
  int64_t announcedLength;   // the Content-Length passed on, -1 when none
  int bodyExpected;          // 0 for HEAD and for 204 and 304 answers
  int disableNagle;          // IISDisableNagle, read with the response head
  // A response head kept back to leave in one send with the first body
  // bytes, because those are already here: holding it delays nothing. It
  // goes out with the first body write or at the end of the request;
  // whatever is appended to heldBody goes with it. A web server that takes
  // the head as data (HSE_REQ_QRV_SEND_RESPONSE_HEAD) gets the status,
  // heldReason and the heldCount headers of heldList, which point at the
  // response's texts when the head leaves while the response lives and
  // otherwise at copies in heldText and heldHeaders; any other gets the
  // text form in heldStatus and heldHead.
  bool headHeld;
  bool headAsData;
  std::string heldStatus;
  std::string heldHead;
  std::string heldBody;
  BOOL heldKeepConn;
  DWORD heldCode;
  const char* heldReason;
  DWORD heldReasonLength;
  const QRV_HEADER* heldList;
  DWORD heldCount;
  std::string heldText;
  std::vector<QRV_HEADER> heldHeaders;
  // The request's headers as the web server lists them, read once; null
  // when it offers only the ALL_RAW text.
  const QRV_HEADER* headerList;
  DWORD headerCount;
  // The filter's values the web server kept for this request, or null.
  const QRV_FILTER_VALUES* filterValues;
};

// Sends the held head, what was appended to heldBody and then length bytes
// of body; 1, or 0 with the system error code left. A head is no longer held
// afterwards.
int extSendHeldHead(IISExtContext* context, const char* body = nullptr, size_t length = 0);

void extContextInit(IISExtContext* context, EXTENSION_CONTROL_BLOCK* ecb, int64_t requestTime);
// Asks the web server for the request's header list (headerList); without
// one the headers are read from ALL_RAW.
void extReadHeaderList(IISExtContext* context);
// The server variable HTTP_<variable> from the header list: the values of
// every header whose name maps to it (upper case, '-' as '_'), joined with
// ",", in the pool; null when none does. Only with a header list.
char* extListedVariable(const IISExtContext* context, MPool* pool, const char* variable);
// Several such variables in one pass over the list: each value as
// extListedVariable gives it (null when no header maps to the name, or when
// the pool ran out while joining).
struct ListedVariable {
  const char* variable;
  char* value = nullptr;
  size_t length = 0;
  size_t nameLength = 0;
  bool failed = false;
};
void extListedVariables(const IISExtContext* context, MPool* pool, ListedVariable* wanted, size_t count);

// Reads a server variable into buffer (*size bytes). Success: the value is
// terminated within the buffer, *size is what the web server reported, 1.
// Failure: a WARNING, the default (or an empty text) copied in, *size the
// size the web server asked for, 0.
int getServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* buffer, DWORD* size,
                      const char* defaultValue);
// SERVER_PORT as a number: 1, or 0 (with an ERROR) when it is missing or not
// a positive number.
int extGetServerPort(EXTENSION_CONTROL_BLOCK* ecb, int* portOut);

int cb_get_headers(RequestInfo* info, HTRequest* request, int removeSpecialHeaders);
int cb_get_extended_info(RequestInfo* info);
// Reads up to size body bytes: 0 with *length > 0, 0 with *length 0 at the
// end of the body, 7 when the web server failed to read from the browser.
int cb_read_body(RequestInfo* info, char* buffer, int size, int* length);
int cb_write_headers(RequestInfo* info, HTResponse* response);
int cb_write_body(RequestInfo* info, const char* data, int length);
int cb_relay_body(RequestInfo* info, QxSocket socket, int64_t length, int timeoutSeconds, int64_t* relayed);

// The table GetFilterVersion installs for the engine.
const ServerCallbacks* iisServerCallbacks();

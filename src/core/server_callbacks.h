// ServerCallbacks: the five operations through which the engine reaches the
// web server for one request. The web-server adapter provides the table and
// points the engine at it once at start; every callback gets the request's
// RequestInfo first and returns an engine status, 7 when talking to the
// browser failed.
#pragma once

#include <cstdint>

#include "core/body_source.h"
#include "platform/socket.h"

struct HTRequest;
struct HTResponse;
struct RequestInfo;

struct ServerCallbacks {
  // Copies the browser's headers into the HTRequest; "$" headers are left
  // out when removeSpecialHeaders is set.
  int (*getHeaders)(RequestInfo* info, HTRequest* request, int removeSpecialHeaders);
  // Fills the RequestInfo's connection data (ExtRequestInfo).
  int (*getExtendedInfo)(RequestInfo* info);
  // Reads up to size bytes of the request body; *length 0 is the end.
  int (*readBody)(RequestInfo* info, char* buffer, int size, int* length);
  int (*writeHeaders)(RequestInfo* info, HTResponse* response);
  int (*writeBody)(RequestInfo* info, const char* data, int length);
  // Optional (null: not offered): the next `length` bytes of the answer's
  // body relayed by the web server from the app server's socket straight to
  // the browser, with timeoutSeconds for each wait on the socket. length 0
  // only asks whether the web server relays for this request.
  // kRelayNotTaken when it does not, with nothing done; else kStatusOk, 7
  // when the browser failed, 11 when the app server's side did (the body
  // ended early, a read failed or timed out), kRelayBeyondBody when the whole
  // body was relayed but the socket held bytes beyond it; *relayed is what
  // reached the browser.
  int (*relayBody)(RequestInfo* info, QxSocket socket, int64_t length, int timeoutSeconds, int64_t* relayed);
};

inline constexpr int kRelayNotTaken = -1;
inline constexpr int kRelayBeyondBody = -2;

// The table the engine calls; set once before any request.
void queltaSetServerCallbacks(const ServerCallbacks* callbacks);
const ServerCallbacks* queltaGetServerCallbacks();
// The browser's body of the request `info`, read through the installed
// table's readBody; 500 without a table, a readBody or a RequestInfo.
RequestBodySource queltaBrowserBodySource(RequestInfo* info);

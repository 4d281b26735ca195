// ServerCallbacks: the five operations through which the engine reaches the
// web server for one request. The web-server adapter provides the table and
// points the engine at it once at start; every callback gets the request's
// RequestInfo first and returns an engine status, 7 when talking to the
// browser failed.
#pragma once

#include "core/body_source.h"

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
};

// The table the engine calls; set once before any request.
void queltaSetServerCallbacks(const ServerCallbacks* callbacks);
const ServerCallbacks* queltaGetServerCallbacks();
// The browser's body of the request `info`, read through the installed
// table's readBody; 500 without a table, a readBody or a RequestInfo.
RequestBodySource queltaBrowserBodySource(RequestInfo* info);

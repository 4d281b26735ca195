// EsiCallbacks: the one table through which the ESI processor reaches the
// plug-in. The processor never touches a request, a response, a stream or the
// log directly; the glue module fills this table with the plug-in's own
// functions and hands it to esiUtilInit. The table is read-only after that and
// outlives every request that uses it.
//
// Conventions of the slots: a result written "0/1" is 0 on success and 1 on
// failure; strings returned are owned by the request (or its pool) and are
// never freed by the caller. The log slots format like printf and write at
// their level when the plug-in's Logger allows it; the ESI code tests its own
// level first (esiLogFor).
#pragma once

#include <cstddef>

struct QXRequest;
struct VhostGroup;

struct EsiCallbacks {
  QXRequest* (*requestCreate)();                                    // 0
  QXRequest* (*requestCopy)(QXRequest* request);                    // 1: an independent request
  QXRequest* (*requestDup)(QXRequest* request);                     // 2: shares the RequestInfo
  void (*requestDestroy)(QXRequest* request);                       // 3
  void (*requestStreamEnd)(QXRequest* request);                     // 4
  const char* (*requestGetServerGroup)(QXRequest* request);         // 5
  int (*requestSetServerGroup)(QXRequest* request, const char* name);  // 6: 0 or -1
  int (*requestGetNumServersUp)(QXRequest* request);                // 7
  const char* (*requestGetServer)(QXRequest* request);              // 8
  VhostGroup* (*requestGetVhost)(QXRequest* request);               // 9: the virtual-host group
  int (*requestSetVhost)(QXRequest* request, VhostGroup* vhost);    // 10: 0
  const char* (*requestGetMethod)(QXRequest* request);              // 11
  int (*requestSetMethod)(QXRequest* request, const char* method);  // 12: 0/1
  const char* (*requestGetScheme)(QXRequest* request);              // 13: "HTTP" or "HTTPS"
  int (*requestSetScheme)(QXRequest* request, const char* scheme);  // 14: 0
  const char* (*requestGetUrl)(QXRequest* request);                 // 15: without the query string
  int (*requestSetUrl)(QXRequest* request, const char* url);        // 16: 0/1
  const char* (*requestGetQueryString)(QXRequest* request);         // 17: or null
  int (*requestSetQueryString)(QXRequest* request, const char* query);  // 18: 0/1
  int (*requestGetContentLength)(QXRequest* request);               // 19
  int (*requestSetContentLength)(QXRequest* request, int length);   // 20: 0
  const char* (*requestGetHeader)(QXRequest* request, const char* name);  // 21: or null
  int (*requestSetHeader)(QXRequest* request, const char* name, const char* value);  // 22: 0/1; null removes
  const char* (*requestGetCookie)(QXRequest* request, const char* name);  // 23: or null
  int (*requestSetCookie)(QXRequest* request, const char* cookie);  // 24: "name=value"; 0/1
  int (*requestSend)(QXRequest* request, int ioTimeout, int useExistingStream);  // 25: engine status
  int (*requestWriteBody)(QXRequest* request, const char* data, int length);  // 26: 0/1
  int (*responseGetStatus)(QXRequest* request);                     // 27
  int (*responseSetStatus)(QXRequest* request, int status);         // 28: 0
  int (*responseGetContentLength)(QXRequest* request);              // 29
  const char* (*responseGetReason)(QXRequest* request);             // 30
  int (*responseSetReason)(QXRequest* request, const char* reason); // 31: 0/1
  const char* (*responseGetHeader)(QXRequest* request, const char* name);  // 32: or null
  int (*responseSetHeader)(QXRequest* request, const char* name, const char* value);  // 33: 0/1; null removes
  const char* (*responseGetHeaderAt)(QXRequest* request, int index, const char** value);  // 34: null past the last
  const char* (*responseReadBody)(QXRequest* request, int* length);  // 35: null at the end
  int (*responseWriteHeaders)(QXRequest* request);                  // 36
  int (*responseWriteBody)(QXRequest* request, const char* data, int length);  // 37
  int (*requestKillSocket)(QXRequest* request);                     // 38
  void (*logError)(const char* format, ...) __attribute__((format(printf, 1, 2)));    // 39
  void (*logWarning)(const char* format, ...) __attribute__((format(printf, 1, 2)));  // 40
  void (*logStats)(const char* format, ...) __attribute__((format(printf, 1, 2)));    // 41
  void (*logDetail)(const char* format, ...) __attribute__((format(printf, 1, 2)));   // 42
  void (*logDebug)(const char* format, ...) __attribute__((format(printf, 1, 2)));    // 43
  void (*logTrace)(const char* format, ...) __attribute__((format(printf, 1, 2)));    // 44
  const void* (*requestGetConfig)(QXRequest* request);              // 45: the Config it pins, only compared
  int (*requestShutdownSocket)(QXRequest* request);                 // 46: wakes a blocked read; 0 or -1
  int (*requestSetIoTimeout)(QXRequest* request, int seconds);      // 47: of its Stream, 0 none; 0 or -1
  const char* (*responseReadBodyAsItArrives)(QXRequest* request, int* length);  // 48: as 35, in the pieces that arrive
  // 49, optional: values[k] is what requestGetHeader gives for names[k]
  // (count at most 32), all found in one pass over the request's headers.
  void (*requestGetHeaders)(QXRequest* request, const char* const* names, int count, const char** values);
  // 50, optional: the rest of a large plain body by length relayed by the
  // web server from the app server's socket to the browser, after the
  // written head; 0 when it went or did not apply (the reads then give what
  // is left, or the failure), 7 when the browser has gone.
  int (*responseRelayBody)(QXRequest* request);
  // 51, optional: requestSetHeader of a header the request is known not to
  // carry, so without looking for one that is the same; 0/1.
  int (*requestAddHeader)(QXRequest* request, const char* name, size_t nameLength, const char* value,
                          size_t valueLength);
};

// HTRequest: the request sent to an app server (request line, headers, and the
// state for sending its content, waiting for 100 Continue and replaying the
// content on a retry). Everything lives in the request's MPool; an HTRequest
// belongs to one request thread and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/body_source.h"
#include "http/htheader.h"

struct HTResponse;
struct List;
struct MPool;
struct RequestInfo;
struct Stream;

// htrequestWrite outcomes.
inline constexpr int kHTWriteOk = 0;
inline constexpr int kHTWriteNoMemory = 3;
inline constexpr int kHTWriteRefused = 6;         // the web server's read-body callback failed with a 4xx
inline constexpr int kHTWriteBrowserFailed = 7;   // reading the content from the web server failed
inline constexpr int kHTWriteTooLarge = 9;        // chunked content above postSizeLimit
inline constexpr int kHTWriteRetry = 10;          // failed; the request may go to another server
inline constexpr int kHTWriteNoRetry = 11;        // failed once content was consumed and not kept
inline constexpr int kHTWriteBadAnswer = 16;      // the continue answer could not be read as HTTP
inline constexpr int kHTWriteAnswered = 30;       // the server answered the continue wait with a final
                                                  // answer, now in continueAnswer; no content was sent

// Seconds a request with content waits for "100 Continue" before it sends
// the content anyway.
inline constexpr int kHTDefaultContinueTimeout = 1;

// The largest copy of the content ever kept for a retry, whatever the
// configured PostBufferSize (a negative one included).
inline constexpr int kHTMaxPostBuffer = 16 * 1024 * 1024;

struct HTRequest {
  char* protocol;
  char* url;
  char* queryString;
  char* method;
  int hasError;
  int errorCode;
  int expectContinue;
  MPool* pool;
  // Packed from slot 0; headerCapacity + 1 slots in the pool, grown on
  // demand up to maxHeaders + reservedHeaders, the last one always empty so
  // that a walk to the first empty slot stops inside.
  HTHeader** headers;
  int headerCapacity;
  int headerCount;
  int hasHost;
  int chunked;
  RequestInfo* requestInfo;
  RequestBodySource bodySource;  // the body this request forwards
  int hasContent;
  int64_t contentLength;
  char* postBuffer;
  int postBufferLength;
  int postBuffered;
  int maxHeaders;
  int freshRequest;
  // The tokens of the browser's Connection headers (comma-separated), whose
  // named headers are hop-by-hop and never forwarded; null when none.
  char* connectionTokens;
  int postBufferCapacity;
  // Content bytes taken from the web server over all attempts; a retry can
  // only send the content again when postBuffer holds all of them.
  int64_t contentConsumed;
  int contentEnded;  // the web server reported the end of chunked content
  int reservedHeaders;  // slots above maxHeaders not yet opened
  // Where the continue wait reads a final answer (the client's response);
  // made from the pool on first use when the request has no client.
  HTResponse* continueAnswer;
  int continueTimeout;  // seconds; 0 sends the content without waiting
  int noExpect;         // the server refused the expectation (417): never send Expect again
};

HTRequest* htrequestCreate(MPool* pool, int maxHeaders);
HTRequest* htrequestDup(HTRequest* request);
// Opens the reserved header slots to the plug-in's own headers; called once
// the browser's headers are in.
void htrequestOpenReservedSlots(HTRequest* request);

int htrequestSetURL(HTRequest* request, const char* url);
int htrequestSetQueryString(HTRequest* request, const char* queryString);
int htrequestSetMethod(HTRequest* request, const char* method);
int htrequestSetProtocol(HTRequest* request, const char* protocol);
void htrequestSetContentLength(HTRequest* request, int64_t contentLength);
void htrequestSetExpectContinue(HTRequest* request, int expectContinue);
void htrequestSetHasContent(HTRequest* request, int hasContent);
void htrequestSetRequestInfo(HTRequest* request, RequestInfo* info);
// The body htrequestWrite forwards; without one its read fails with 500.
void htrequestSetBodySource(HTRequest* request, RequestBodySource source);
void htrequestSetFreshRequest(HTRequest* request, int freshRequest);
void htrequestSetContinueTimeout(HTRequest* request, int seconds);

// With a value: adds the header unless the same pair is there (1), 0 when it
// cannot be stored. Without a value: removes every header of that name and
// returns the count removed. Connection is never stored.
int htrequestSetHeader(HTRequest* request, const char* name, const char* value);
// Appends a header the caller knows is not there yet (no duplicate walk);
// the texts need not be terminated. Connection and the header limit are
// treated as htrequestSetHeader treats them.
int htrequestAddHeaderN(HTRequest* request, const char* name, size_t nameLength, const char* value,
                        size_t valueLength);
// The same for the engine's own headers, whose texts stay put for the life
// of the request's pool (literals, or texts in that pool): the record
// points at them, nothing is copied. Never for Connection or Host.
int htrequestAddHeaderInPlace(HTRequest* request, const char* name, const char* value);
// Several such headers in one allocation, in order; those past the header
// limit are left out. Returns the count added. nameLengths, when given,
// are the names' lengths.
int htrequestAddHeadersInPlace(HTRequest* request, const char* const* names, const char* const* values, int count,
                               const size_t* nameLengths = nullptr);
// Removes, in one walk, every header whose name `drop` accepts; the others
// keep their order. Returns the count removed.
int htrequestRemoveHeadersIf(HTRequest* request, bool (*drop)(const char* name, const void* context),
                             const void* context);
// "name=value": replaces the Cookie header of that cookie name, else adds one.
int htrequestSetCookie(HTRequest* request, const char* text);

const char* htrequestGetHeader(HTRequest* request, const char* name);
const char* htrequestGetCookie(HTRequest* request, const char* name);
// Every value of cookie `name` in header and text order, copied into the
// pool; the List itself is the caller's to listDestroy. Null when none.
List* htrequestGetCookieValue(HTRequest* request, const char* name);

const char* htrequestGetMethod(HTRequest* request);
const char* htrequestGetURL(HTRequest* request);
const char* htrequestGetQueryString(HTRequest* request);
const char* htrequestGetProtocol(HTRequest* request);
int64_t htrequestGetContentLength(HTRequest* request);
int htrequestGetHeaderCount(HTRequest* request);
HTHeader** htrequestGetHeaders(HTRequest* request);
int htrequestGetHasHost(HTRequest* request);
int htrequestGetHasContent(HTRequest* request);
int htrequestGetPostBuffered(HTRequest* request);
int htrequestGetFreshRequest(HTRequest* request);
int htrequestGetExpectContinue(HTRequest* request);
RequestInfo* htrequestGetRequestInfo(HTRequest* request);

void htrequestSetError(HTRequest* request, const char* name, int code, int line);

int htrequestWriteRequestLine(HTRequest* request, Stream* stream);
// Writes the headers the app server may see and the framing headers for the
// content that htrequestWrite actually sends, then the empty line.
int htrequestWriteHeaders(HTRequest* request, Stream* stream);
// One attempt: request line, headers, the continue wait and the content.
// Returns one of the kHTWrite outcomes. The continue wait lasts at most
// continueTimeout seconds, then the content goes out; a final answer that
// comes instead of "100 Continue" ends the write with kHTWriteAnswered.
int htrequestWrite(HTRequest* request, Stream* stream, int postSizeLimit, int postBufferSize);
int htrequestWriteBody(HTRequest* request, Stream* stream, const char* data, int length);

// True when the request holds a header with exactly this name and value.
int isDuplicateHeader(HTRequest* request, const char* name, const char* value);


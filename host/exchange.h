// One request and its response on one fiber of a worker thread, from the
// filter to the log line: the parsed request as the filter may change it, the
// extension control block, the request body reader and the response writer
// with the framing it has promised the browser. Owned by the fiber's stack;
// the module sees it only through the ConnID and ServerContext handles.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <ctime>
#include <memory_resource>
#include <string>
#include <vector>

#include "connection.h"
#include "http_head.h"
#include "platform/isapi/host_support.h"
#include "platform/isapi/httpext.h"

namespace qrvhost {

struct HostContext;

// The extension's path: the filter rewrites a request's URL to it to have the
// extension run the request.
inline constexpr char kExtensionPath[] = "/sePlugins/iisQRVPlugin_http.dll";

// Tracks the chunked framing of bytes the extension writes itself, to know
// whether the response ended where the browser will see it end.
struct ChunkTracker {
  enum State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kDone, kBroken };
  State state = kSize;
  uint64_t size = 0;
  int digits = 0;
  bool trailerLineEmpty = true;
};

struct Response {
  bool headSent = false;     // a head was written (by this server, or raw by the module)
  bool raw = false;          // the module writes the whole response itself
  int status = 0;
  bool keepAlive = false;    // promised in the head
  bool noBody = false;       // HEAD, 1xx, 204 and 304 carry no body
  bool hasLength = false;
  uint64_t length = 0;
  bool chunked = false;      // the module frames the body in chunks itself
  ChunkTracker chunks;
  // The module gave no framing and the browser speaks HTTP/1.1: this server
  // sends the body in chunks, so that its end (or its cut) shows.
  bool hostChunked = false;
  bool lastChunkSent = false;
  uint64_t bodyBytes = 0;    // body bytes taken from the module
  uint64_t bytesSent = 0;    // everything written to the socket
  bool failed = false;       // a write to the browser failed
  bool overrun = false;      // the module wrote past the framing it announced
  bool flushEach = false;    // HSE_REQ_SET_FLUSH_FLAG
  std::string pending;       // written but not yet sent
  std::string extraHeaders;  // from the filter's AddResponseHeaders
};

// What one request needs beyond this on the usual path: its header texts, the
// header list handed to the module, the filter's AllocMem blocks.
inline constexpr size_t kExchangeMemoryBytes = 8 * 1024;

struct Exchange {
  // Released all at once when the exchange ends; more comes from the heap.
  alignas(std::max_align_t) char memoryBytes[kExchangeMemoryBytes];
  std::pmr::monotonic_buffer_resource memory{memoryBytes, sizeof memoryBytes};

  HostContext* host = nullptr;
  Connection* connection = nullptr;
  int64_t startMs = 0;

  HttpRequest request{&memory};
  http_parser parser;  // continues into the body after the head
  std::pmr::string url{&memory};  // the current URL; the filter may replace it
  bool urlSetByFilter = false;
  bool closeAfter = false;  // the connection closes after this response
  // The extension abandoned its response (HSE_REQ_ABORTIVE_CLOSE): it is
  // never completed, and unless what went out is whole by its framing (an
  // error page sent instead), the connection is reset.
  bool abortive = false;

  // The request body as the module reads it.
  bool bodyDone = false;
  bool bodyFailed = false;
  int bodyErrorStatus = 0;  // why reading failed: 400, 408 or 413
  uint64_t bodyReceived = 0;   // raw bytes of the body taken from the connection
  uint64_t headBytes = 0;      // the request head as read, empty lines before it included
  std::string logParameter;    // what the module appended for the access log
  uint64_t bodyDelivered = 0;  // body bytes (de-chunked) handed out
  int64_t bodyWaitedMs = 0;    // time spent waiting for body bytes from the browser
  int64_t bodyShortfall = 0;   // bytes (x 1000) the body is behind the minimum rate
  std::string decoded;         // de-chunked bytes not yet handed out
  size_t decodedOffset = 0;
  bool continueSent = false;

  // The filter's view of the request.
  HTTP_FILTER_CONTEXT filterContext;
  HTTP_FILTER_PREPROC_HEADERS preprocHeaders;

  std::pmr::vector<QRV_HEADER> headerViews{&memory};  // the header list last handed to the module
  const QRV_FILTER_VALUES* filterValues = nullptr;     // the filter's, in its request memory

  EXTENSION_CONTROL_BLOCK ecb;
  // The texts the control block points to, in the exchange's memory too.
  std::pmr::string ecbMethod{&memory}, ecbQuery{&memory}, ecbPath{&memory}, ecbPathTranslated{&memory},
      ecbContentType{&memory};
  std::string preread;

  Response response;
};

// Lends the calling thread's spare send buffer to an exchange's response
// for its lifetime and takes it back emptied, so that a worker's requests
// reuse one buffer instead of growing a new one from the heap each time.
// An exchange that finds it lent out (another fiber of the thread has it)
// grows its own.
class SendBufferLoan {
 public:
  explicit SendBufferLoan(Response* response);
  ~SendBufferLoan();
  SendBufferLoan(const SendBufferLoan&) = delete;
  SendBufferLoan& operator=(const SendBufferLoan&) = delete;

 private:
  Response* response_;
};

// How a connection goes on after a request.
enum ExchangeEnd {
  kExchangeKeep,   // open for the next request
  kExchangeClose,  // closed once the answer is out
  kExchangeReset,  // reset: its answer was cut short, and a plain close could pass for its end
};

// Runs the request whose head is the first connection->scan.end bytes of the
// connection's input (or refuses it with errorStatus when that is not 0), and
// answers it.
ExchangeEnd exchangeRun(HostContext* host, Connection* connection, int errorStatus);

// ---- Used by the pieces of one exchange ---------------------------------

// The server variable name of the request into the buffer protocol of the
// ISAPI calls. Sets the last error on failure.
BOOL exchangeServerVariable(Exchange* exchange, const char* name, void* buffer, DWORD* size);
// SERVER_NAME: the host the browser addressed, else this end's address.
std::string_view exchangeServerName(const Exchange* exchange);
// Copies value into buffer under the buffer protocol.
BOOL exchangeCopyOut(std::string_view value, void* buffer, DWORD* size);

// Reads up to size body bytes (de-chunked); 0 at the end of the body. -1 on
// failure with the last error set and bodyErrorStatus saying why.
long bodyRead(Exchange* exchange, char* buffer, size_t size);
// Reads and drops what is left of the body, if that is little; false when the
// connection cannot be reused for another request.
bool bodyDrain(Exchange* exchange);

// Sends the head: status text ("200 OK"), header lines from the module (may
// be empty), and whether the module asks to keep the connection open.
// 1, or 0 with the last error set.
int responseSendHead(Exchange* exchange, std::string_view status, std::string_view headerBlock, bool keepConn);
// The same head given as data (HSE_REQ_QRV_SEND_RESPONSE_HEAD), with the
// body bytes to send with it: the browser gets the bytes the text form
// gives. 1, or 0 with the last error set.
int responseSendHeadData(Exchange* exchange, const QRV_RESPONSE_HEAD& head);
// Body bytes (or, before any head, a raw response) from the module.
int responseWrite(Exchange* exchange, const char* data, size_t length);
// A complete small response made by this server (error pages, redirects).
int responseSendPage(Exchange* exchange, int status, std::string_view reason, std::string_view contentType,
                     std::string_view body, std::string_view extraHeaders);
// This server's own error page for a status.
int responseSendError(Exchange* exchange, int status, std::string_view reason = {});
// Sends what is still buffered. 1, or 0 when the browser is gone.
int responseFlush(Exchange* exchange);
// Ends a body this server frames with its last chunk, unless the extension
// abandoned the response. 1, or 0 when the browser is gone.
int responseEnd(Exchange* exchange);
// True when the browser can tell that the response ended where its head
// said: its length met, its last chunk sent, or no body.
bool responseWhole(const Exchange* exchange);
// True when the response is whole and its head kept the connection, so the
// connection may carry another request.
bool responseComplete(const Exchange* exchange);
// A time as an HTTP date (RFC 1123, GMT, English names).
std::string httpDate(time_t when);
// The current time as an HTTP date, formatted once a second per thread.
const std::string& httpDateNow();

}  // namespace qrvhost

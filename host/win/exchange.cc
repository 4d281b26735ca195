/*
 * Carries one HTTP request through a module that acts as ISAPI filter and extension. The
 * constructor fills the filter's function tables. The filter may then change url and headers, the
 * extension runs with a control block built from the result, and the filter sees the log entry
 * last. The module's callbacks find their Exchange through the context pointer and end in send.
 * headSent and rawWritten allow one head per request, hostStatus holds the module's output back
 * while the host owes an error, and closeAfter, once set, stays set.
 */
#include "exchange.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "host/reason_phrase.h"
#include "platform/isapi/host_support.h"

namespace qrvwin {

namespace {

// The body bytes handed to the extension with the request.
constexpr size_t kPrereadBytes = 48 * 1024;
// Stands for a body of unknown length in cbTotalBytes. Real lengths are capped one below it, so
// the two cannot be confused.
constexpr DWORD kUnknownLength = 0xFFFFFFFFu;

// Valid only because the constructor stores this in ServerContext. The Exchange must therefore
// stay at its address while the module can call back.
Exchange* fromFilter(HTTP_FILTER_CONTEXT* pfc) { return static_cast<Exchange*>(pfc->ServerContext); }
// The handle is the ConnID that exchangeRunExtension puts in the control block.
Exchange* fromConnection(HCONN connection) { return static_cast<Exchange*>(connection); }

// The Win32 way to fail: callers return this result directly, and the module reads the reason with
// GetLastError.
BOOL failWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The buffer protocol of server variables and headers: the value and its
// terminator in *size bytes, else ERROR_INSUFFICIENT_BUFFER with the size
// needed.
BOOL copyOut(std::string_view value, void* buffer, DWORD* size) {
  if (size == nullptr || value.size() + 1 > 0xFFFFFFFFull) return failWith(ERROR_INVALID_PARAMETER);
  // "GET" needs 4 bytes. A buffer of 3, or a null one, gets 4 in *size and no data, so the module
  // can allocate and ask again. On success *size counts the terminator too.
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return TRUE;
}

// Text with a line break would start a further line in a head or in the log, so callers refuse it.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// "Name:" as filters name headers; the name without its colon.
std::string_view headerName(const char* name) {
  std::string_view n(name);
  // Removes one colon only: "Host:" gives "Host", while "Host::" keeps one and is refused by the
  // callers that store names.
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return n;
}

// A header's values joined with ',' as the web server gives a repeated one;
// false when there is none.
bool joinedHeader(const Exchange& exchange, std::string_view name, std::string* out) {
  // Two Accept headers "a" and "b" give "a,b". A header with an empty value still counts as found,
  // which keeps it apart from a missing one.
  bool found = false;
  out->clear();
  for (const Header& h : exchange.head.headers) {
    if (!equalsNoCase(h.name, name)) continue;
    if (found) out->push_back(',');
    out->append(h.value);
    found = true;
  }
  return found;
}

// HTTP_ACCEPT_LANGUAGE names the header Accept-Language.
bool httpVariableMatches(std::string_view variable, std::string_view header) {
  // Compares without building a string: each header character is mapped to its variable form and
  // checked against the name as given. The variable must already be in upper case;
  // "accept_language" matches nothing.
  if (variable.size() != header.size()) return false;
  for (size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != variable[i]) return false;
  }
  return true;
}

// Without a '?', find returns npos and substr keeps the whole url.
std::string_view pathOf(std::string_view url) { return url.substr(0, url.find('?')); }

std::string_view queryOf(std::string_view url) {
  // Split at the first '?', so a later one stays part of the query: "/a?b=1?c" gives "b=1?c".
  const size_t question = url.find('?');
  return question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
}

std::string serverName(const Exchange& exchange) {
  const std::string* host = findHeader(exchange.head.headers, "Host");
  if (host == nullptr || host->empty()) return exchange.connection->localAddress;
  // An IPv6 address contains colons itself, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]". Other hosts are cut at the colon, "example.com:8080" to "example.com".
  if (host->front() == '[') return host->substr(0, host->find(']') + 1);
  return host->substr(0, host->find(':'));
}

// Every branch only builds the value; copyOut at the end applies the same size protocol to all of
// them. Names are matched exactly, and an unknown one fails with ERROR_INVALID_INDEX. Values
// reflect what the filter has changed, since url and head are read at the time of the call.
BOOL serverVariable(Exchange* exchange, const char* name, void* buffer, DWORD* size) {
  if (name == nullptr || size == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  const std::string_view n(name);
  const Connection& c = *exchange->connection;
  std::string value;
  if (n == "SERVER_NAME") {
    value = serverName(*exchange);
  } else if (n == "SERVER_PORT") {
    value = std::to_string(c.localPort);
  } else if (n == "SERVER_PORT_SECURE") {
    value = "0";
  } else if (n == "HTTPS") {
    value = "off";
  } else if (n == "SERVER_PROTOCOL") {
    value = exchange->head.version;
  } else if (n == "SERVER_SOFTWARE") {
    value = exchange->options->serverSoftware;
  } else if (n == "REQUEST_METHOD") {
    value = exchange->head.method;
  } else if (n == "REMOTE_ADDR" || n == "REMOTE_HOST") {
    value = c.peerAddress;
  } else if (n == "REMOTE_PORT") {
    value = std::to_string(c.peerPort);
  } else if (n == "LOCAL_ADDR") {
    value = c.localAddress;
  } else if (n == "REMOTE_USER" || n == "AUTH_TYPE" || n == "LOGON_USER") {
    // These exist but are empty, so the module sees a request without a user rather than an error.
    value.clear();
  } else if (n == "URL" || n == "PATH_INFO") {
    value.assign(pathOf(exchange->url));
  } else if (n == "QUERY_STRING") {
    value.assign(queryOf(exchange->url));
  } else if (n == "CONTENT_LENGTH") {
    // A chunked body has no length known in advance and reports 0 here; the control block marks it
    // differently.
    value = std::to_string(exchange->head.framing == BodyFraming::kLength ? exchange->head.contentLength : 0);
  } else if (n == "CONTENT_TYPE") {
    if (const std::string* type = findHeader(exchange->head.headers, "Content-Type")) value = *type;
  } else if (n == "ALL_RAW") {
    for (const Header& h : exchange->head.headers) value += h.name + ": " + h.value + "\r\n";
  } else if (n == "ALL_HTTP") {
    for (const Header& h : exchange->head.headers) {
      value += "HTTP_";
      // Same mapping as httpVariableMatches: '-' becomes '_', and subtracting 32 turns a
      // lower-case ASCII letter into its capital.
      for (char ch : h.name) value.push_back(ch == '-' ? '_' : (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch);
      value += ":" + h.value + "\n";
    }
  } else if (n.size() > 5 && n.substr(0, 5) == "HTTP_") {
    // Tracks presence apart from the value, so a header that is there but empty succeeds with an
    // empty string. Repeated headers are joined with ','.
    bool found = false;
    for (const Header& h : exchange->head.headers) {
      if (!httpVariableMatches(n.substr(5), h.name)) continue;
      if (found) value.push_back(',');
      value += h.value;
      found = true;
    }
    if (!found) return failWith(ERROR_INVALID_INDEX);
  } else {
    return failWith(ERROR_INVALID_INDEX);
  }
  return copyOut(value, buffer, size);
}

std::string httpDate() {
  static std::mutex gmtimeLock;  // gmtime's result is shared
  // HTTP dates use English names whatever the locale, so they come from these tables rather than
  // from strftime.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm gmt{};
  {
    std::lock_guard<std::mutex> hold(gmtimeLock);
    // The shared result is copied while the lock is held; formatting then works on the copy.
    if (const std::tm* t = std::gmtime(&now)) gmt = *t;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday % 7], gmt.tm_mday,
                kMonths[gmt.tm_mon % 12], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return text;
}

bool send(Exchange* exchange, const char* data, size_t size) {
  // The first failed send is remembered, and later writes fail at once without touching the
  // socket. bytesSent grows only by writes that succeeded in full.
  if (exchange->browserFailed) return false;
  if (!exchange->connection->send(data, size)) {
    exchange->browserFailed = true;
    exchange->closeAfter = true;
    return false;
  }
  exchange->bytesSent += size;
  return true;
}

// The status line's "200 OK": a three-digit status and a reason without
// line breaks.
bool parseStatusText(std::string_view text, int* status) {
  // "404 Not Found" and a bare "404" give 404. "4040" fails for want of a space after the third
  // digit, and "099" for being below 100.
  if (text.size() < 3 || hasLineBreak(text)) return false;
  int n = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  if (n < 100 || (text.size() > 3 && text[3] != ' ')) return false;
  *status = n;
  return true;
}

// Sends the module's head: "Name: value\r\n" lines up to an empty line,
// then what follows it as the first body bytes. The host adds Server, Date
// and its own Connection header, and keeps the connection only when asked
// to and the body's end can be found without the close.
BOOL sendHead(Exchange* exchange, std::string_view statusText, std::string_view block, bool keepAsked) {
  int status = 0;
  // One head per exchange, and none after raw output has begun. The refusals here and in the loop
  // below come before anything is sent, so the module can still answer in another way.
  if (exchange->headSent || exchange->rawWritten || !parseStatusText(statusText, &status))
    return failWith(ERROR_INVALID_PARAMETER);
  // While the host owes an error of its own, the module is told that the client is gone.
  if (exchange->hostStatus != 0 || exchange->browserFailed) return failWith(ERROR_NETNAME_DELETED);
  std::string out = "HTTP/1.1 ";
  out.append(statusText);
  out += "\r\nDate: " + httpDate() + "\r\n";
  bool serverSeen = false;
  bool lengthSeen = false;
  bool chunked = false;
  bool closeAsked = false;
  std::string_view rest = block;
  std::string_view body;
  bool ended = false;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    // Without a '\n', lf is npos and the rest of the block is the line. A block that stops without
    // an empty line is accepted as a head with no body, since the host adds its own end.
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      ended = true;
      body = rest;
      break;
    }
    const size_t colon = line.find(':');
    // One line without a name and colon refuses the whole head.
    if (colon == std::string_view::npos || colon == 0) return failWith(ERROR_INVALID_PARAMETER);
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (equalsNoCase(name, "Connection")) {
      // The module's Connection line is dropped, as the host writes its own. Only a value of
      // "close" has an effect; asking for keep-alive this way does nothing.
      closeAsked = closeAsked || equalsNoCase(value, "close");
      continue;
    }
    // The date is the web server's; a Server header of the app server's stays.
    if (equalsNoCase(name, "Date")) continue;
    if (equalsNoCase(name, "Server")) serverSeen = true;
    // Remembered because a length or chunked coding lets the browser find the end of the body
    // while the connection stays open.
    if (equalsNoCase(name, "Content-Length")) lengthSeen = true;
    if (equalsNoCase(name, "Transfer-Encoding") && equalsNoCase(value, "chunked")) chunked = true;
    out.append(line);
    out += "\r\n";
  }
  if (!ended && !rest.empty()) return failWith(ERROR_INVALID_PARAMETER);
  if (!serverSeen) out += "Server: " + exchange->options->serverSoftware + "\r\n";
  // These lines already end in "\r\n", which filterAddResponseHeaders insists on, so they can be
  // appended as they are.
  out += exchange->filterHeaders;
  // Answers that end with the head by the rules of HTTP, so they need no length to keep the
  // connection.
  const bool noBody = exchange->head.method == "HEAD" || status == 204 || status == 304 || status < 200;
  const bool framed = lengthSeen || chunked || noBody;
  // All conditions must hold. A 200 answer to a GET with neither length nor chunked coding ends by
  // closing, even when the module asked to keep the connection.
  const bool keep = keepAsked && framed && !closeAsked && exchange->head.keepAlive && !exchange->closeAfter;
  if (!keep) {
    out += "Connection: close\r\n";
    exchange->closeAfter = true;
  } else if (exchange->head.version == "HTTP/1.0") {
    // HTTP/1.0 closes by default, so staying open has to be said; in HTTP/1.1 it is the default.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  out.append(body);
  exchange->status = status;
  // Set before sending: after a failed send, part of the head may be out, and a second one must
  // not follow.
  exchange->headSent = true;
  if (!send(exchange, out.data(), out.size())) return failWith(ERROR_NETNAME_DELETED);
  return TRUE;
}

// The web server's own page for a status, for HSE_REQ_SEND_CUSTOM_ERROR.
BOOL sendCustomError(Exchange* exchange, const HSE_CUSTOM_ERROR_INFO* info) {
  int status = 0;
  if (info == nullptr || info->pszStatus == nullptr || !parseStatusText(info->pszStatus, &status))
    return failWith(ERROR_INVALID_PARAMETER);
  if (exchange->headSent || exchange->rawWritten) return failWith(ERROR_INVALID_PARAMETER);
  std::string page = "<html><head><title>";
  page += info->pszStatus;
  page += "</title></head><body><h1>";
  page += info->pszStatus;
  page += "</h1></body></html>\n";
  // The page stands behind the empty line, where sendHead takes it for the first body bytes, so
  // head and page leave in one send.
  const std::string headers =
      "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
  return sendHead(exchange, info->pszStatus, headers, true);
}

// A whole answer the module frames itself: an error page of the extension,
// whose end is the connection's, or the filter's, which says by its result
// whether the connection may carry another request.
BOOL writeRaw(Exchange* exchange, const void* data, DWORD* bytes, bool byFilter) {
  // A null pointer is accepted only together with a count of 0.
  if (bytes == nullptr || (data == nullptr && *bytes > 0)) return failWith(ERROR_INVALID_PARAMETER);
  if (exchange->hostStatus != 0) return failWith(ERROR_NETNAME_DELETED);
  // Only the first raw write looks for a status; later ones just continue the stream.
  if (!exchange->headSent && !exchange->rawWritten) {
    exchange->rawWritten = true;
    // The host does not look for the end of raw output, so for the extension the close must mark
    // it.
    if (!byFilter) exchange->closeAfter = true;
    int status = 0;
    const std::string_view start(static_cast<const char*>(data), *bytes);
    // In "HTTP/1.1 404 Not Found" the status is characters 9 to 11, after the 9 of "HTTP/1.1 ". It
    // is read for the log only; output that starts otherwise leaves the status unchanged.
    if (start.size() > 12 && start.substr(0, 5) == "HTTP/" && parseStatusText(start.substr(9, 3), &status))
      exchange->status = status;
  }
  if (!send(exchange, static_cast<const char*>(data), *bytes)) return failWith(ERROR_NETNAME_DELETED);
  return TRUE;
}

// ---- the filter's services

BOOL WINAPI filterGetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  return serverVariable(fromFilter(pfc), name, buffer, size);
}

BOOL WINAPI filterAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  if (headers == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  std::string_view text(headers);
  // "Name: value\r\n" lines only: nothing that could end the head early.
  if (text.empty() || text.size() < 2 || text.substr(text.size() - 2) != "\r\n" ||
      text.find("\r\n\r\n") != std::string_view::npos || text.front() == '\r')
    return failWith(ERROR_INVALID_PARAMETER);
  // Kept until sendHead writes them, so they also appear on the host's own answers. Raw output
  // goes out without them.
  fromFilter(pfc)->filterHeaders.append(text);
  return TRUE;
}

BOOL WINAPI filterWriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  return writeRaw(fromFilter(pfc), buffer, bytes, true);
}

VOID* WINAPI filterAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  Exchange* exchange = fromFilter(pfc);
  // A size of 0 still gets one byte and so a pointer of its own. The exchange owns the memory, and
  // the filter never frees it. nothrow turns a failed allocation into null instead of an exception
  // passing through the module.
  std::unique_ptr<char[]> memory(new (std::nothrow) char[size == 0 ? 1 : size]);
  if (memory == nullptr) return nullptr;
  exchange->requestMemory.push_back(std::move(memory));
  return exchange->requestMemory.back().get();
}

BOOL WINAPI filterServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID data, ULONG_PTR ul1,
                                        ULONG_PTR) {
  Exchange* exchange = fromFilter(pfc);
  if (request == SF_REQ_SEND_RESPONSE_HEADER) {
    // The status text comes in data and the header lines as a pointer in ul1. Both are optional:
    // without them the answer is "200 OK" with no extra lines. The connection is not kept after
    // this form.
    const char* status = data != nullptr ? static_cast<const char*>(data) : "200 OK";
    const char* headers = ul1 != 0 ? reinterpret_cast<const char*>(ul1) : "";
    return sendHead(exchange, status, headers, false);
  }
  // The requests only qrvhost answers, and any other: the module takes the
  // common forms.
  return failWith(ERROR_NOT_SUPPORTED);
}

BOOL WINAPI filterGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  Exchange* exchange = fromFilter(pfc);
  if (name == nullptr || size == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  const std::string_view n(name);
  // The three special names are matched exactly, in lower case and without a colon. Any other name
  // is looked up as a header, where case and a final colon do not matter.
  if (n == "url") return copyOut(exchange->url, buffer, size);
  if (n == "method") return copyOut(exchange->head.method, buffer, size);
  if (n == "version") return copyOut(exchange->head.version, buffer, size);
  std::string value;
  if (!joinedHeader(*exchange, headerName(name), &value)) return failWith(ERROR_INVALID_INDEX);
  return copyOut(value, buffer, size);
}

BOOL WINAPI filterSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Exchange* exchange = fromFilter(pfc);
  if (name == nullptr || value == nullptr || hasLineBreak(value)) return failWith(ERROR_INVALID_PARAMETER);
  const std::string_view n(name);
  if (n == "url") {
    // Routing, the path and query variables and the log work on url, so it must remain a path from
    // the root. receivedUrl is not touched.
    if (value[0] != '/') return failWith(ERROR_INVALID_PARAMETER);
    exchange->url = value;
    return TRUE;
  }
  if (n == "method" || n == "version") return failWith(ERROR_NOT_SUPPORTED);
  const std::string_view bare = headerName(name);
  if (bare.empty() || hasLineBreak(bare) || bare.find(':') != std::string_view::npos)
    return failWith(ERROR_INVALID_PARAMETER);
  std::vector<Header>& headers = exchange->head.headers;
  // The first match takes the new value and further ones are erased, so a name that came twice is
  // there once afterwards. An empty value erases them all. i moves on only when nothing was
  // erased, because erasing shifts the next header into its place.
  bool replaced = false;
  for (size_t i = 0; i < headers.size();) {
    if (!equalsNoCase(headers[i].name, bare)) {
      ++i;
    } else if (!replaced && value[0] != '\0') {
      headers[i].value = value;
      replaced = true;
      ++i;
    } else {
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Not there before: it is added, unless the empty value asked for removal.
  if (!replaced && value[0] != '\0') headers.push_back(Header{std::string(bare), value});
  return TRUE;
}

BOOL WINAPI filterAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  Exchange* exchange = fromFilter(pfc);
  if (name == nullptr || value == nullptr || hasLineBreak(value)) return failWith(ERROR_INVALID_PARAMETER);
  const std::string_view bare = headerName(name);
  if (bare.empty() || hasLineBreak(bare) || bare.find(':') != std::string_view::npos)
    return failWith(ERROR_INVALID_PARAMETER);
  // Existing headers of that name stay, so the module later reads the values joined with ','.
  exchange->head.headers.push_back(Header{std::string(bare), value});
  return TRUE;
}

// ---- the extension's services

BOOL WINAPI extGetServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
  return serverVariable(fromConnection(connection), name, buffer, size);
}

BOOL WINAPI extWriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
  // Every write is synchronous and leaves at once (HSE_IO_SYNC, HSE_IO_NODELAY).
  Exchange* exchange = fromConnection(connection);
  // Writing without a head first means the extension sends its own status line, so the first write
  // goes through writeRaw. Once a head or raw bytes are out, later writes are sent as they come.
  if (!exchange->headSent && !exchange->rawWritten) return writeRaw(exchange, buffer, bytes, false);
  if (bytes == nullptr || (buffer == nullptr && *bytes > 0)) return failWith(ERROR_INVALID_PARAMETER);
  if (exchange->hostStatus != 0) return failWith(ERROR_NETNAME_DELETED);
  if (!send(exchange, static_cast<const char*>(buffer), *bytes)) return failWith(ERROR_NETNAME_DELETED);
  return TRUE;
}

BOOL WINAPI extReadClient(HCONN connection, LPVOID buffer, LPDWORD size) {
  Exchange* exchange = fromConnection(connection);
  if (buffer == nullptr || size == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  // Gives the part of the body that was not already handed over in lpbData. It may return less
  // than was asked for; TRUE with a count of 0 is the end.
  const long n = exchange->body.read(static_cast<char*>(buffer), *size);
  if (n >= 0) {
    *size = static_cast<DWORD>(n);
    return TRUE;
  }
  *size = 0;
  exchange->closeAfter = true;
  const int status = exchange->body.errorStatus();
  // With a status to answer, such as 413, the module's writes are refused from now on, until
  // exchangeSendAnswer sends the host's answer. Status 0 means the browser left and nothing is
  // owed.
  if (status != 0) exchange->hostStatus = status;
  return failWith(status == 408 ? WSAETIMEDOUT : ERROR_NETNAME_DELETED);
}

// The meaning of buffer and dataType depends on the request. Requests to close only set flags
// here; they do not touch the socket.
BOOL WINAPI extServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD, LPDWORD dataType) {
  Exchange* exchange = fromConnection(connection);
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      const char* status = buffer != nullptr ? static_cast<const char*>(buffer) : "200 OK";
      // For this request ISAPI passes the header text in the parameter otherwise used for a data
      // type, hence the cast.
      const char* headers = dataType != nullptr ? reinterpret_cast<const char*>(dataType) : "\r\n";
      return sendHead(exchange, status, headers, true);
    }
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr || info->pszStatus == nullptr) return failWith(ERROR_INVALID_PARAMETER);
      // A length of 0 means the text ends at its NUL; otherwise the given count holds and no
      // terminator is needed.
      const std::string_view status(info->pszStatus, info->cchStatus > 0 ? info->cchStatus : std::strlen(info->pszStatus));
      const std::string_view headers =
          info->pszHeader == nullptr ? std::string_view("\r\n")
                                     : std::string_view(info->pszHeader, info->cchHeader > 0 ? info->cchHeader
                                                                                             : std::strlen(info->pszHeader));
      return sendHead(exchange, status, headers, info->fKeepConn != FALSE);
    }
    case HSE_REQ_SEND_CUSTOM_ERROR:
      return sendCustomError(exchange, static_cast<const HSE_CUSTOM_ERROR_INFO*>(buffer));
    case HSE_REQ_DONE_WITH_SESSION:
    case HSE_REQ_SET_FLUSH_FLAG:
      // Nothing is pending, and every write leaves at once anyway.
      return TRUE;
    case HSE_REQ_IS_KEEP_CONN:
    case HSE_REQ_IS_CONNECTED: {
      // Connected reports only what earlier sends found out; the socket is not probed.
      if (buffer == nullptr) return failWith(ERROR_INVALID_PARAMETER);
      *static_cast<BOOL*>(buffer) = request == HSE_REQ_IS_CONNECTED
                                        ? !exchange->browserFailed
                                        : exchange->head.keepAlive && !exchange->closeAfter;
      return TRUE;
    }
    case HSE_REQ_ABORTIVE_CLOSE:
      exchange->abortive = true;
      exchange->closeAfter = true;
      return TRUE;
    case HSE_REQ_CLOSE_CONNECTION:
      exchange->closeAfter = true;
      return TRUE;
    case HSE_APPEND_LOG_PARAMETER: {
      if (buffer == nullptr) return failWith(ERROR_INVALID_PARAMETER);
      const char* text = static_cast<const char*>(buffer);
      if (hasLineBreak(text)) return failWith(ERROR_INVALID_PARAMETER);
      // Repeated calls add up: "a=1" and then "b=2" give "a=1&b=2".
      if (!exchange->logParameter.empty()) exchange->logParameter += "&";
      exchange->logParameter += text;
      return TRUE;
    }
    case HSE_REQ_GET_CERT_INFO_EX: {
      // Browsers reach this host over plain HTTP only: no certificate.
      auto* cert = static_cast<CERT_CONTEXT_EX*>(buffer);
      if (cert == nullptr) return failWith(ERROR_INVALID_PARAMETER);
      // Success with a length of 0 tells the module that the browser presented no certificate.
      cert->CertContext.cbCertEncoded = 0;
      cert->dwCertificateFlags = 0;
      return TRUE;
    }
    default:
      // HSE_REQ_QRV_* among them: qrvhost's own requests. The module then
      // uses the common text forms.
      return failWith(ERROR_NOT_SUPPORTED);
  }
}

}  // namespace

// body, url and receivedUrl read the member head, not head_, which has been moved from by then.
// Members are initialised in the order of their declaration, so head must be declared before them.
Exchange::Exchange(const Options* options_, Module* module_, Connection* connection_, RequestHead head_)
    : options(options_),
      module(module_),
      connection(connection_),
      head(std::move(head_)),
      body(connection_, head, options_->maxBodyBytes),
      url(head.target),
      receivedUrl(head.target) {
  filterContext.cbSize = sizeof filterContext;
  filterContext.Revision = HTTP_FILTER_REVISION;
  filterContext.ServerContext = this;
  filterContext.fIsSecurePort = FALSE;
  filterContext.GetServerVariable = filterGetServerVariable;
  filterContext.AddResponseHeaders = filterAddResponseHeaders;
  filterContext.WriteClient = filterWriteClient;
  filterContext.AllocMem = filterAllocMem;
  filterContext.ServerSupportFunction = filterServerSupportFunction;
  preprocHeaders.GetHeader = filterGetHeader;
  preprocHeaders.SetHeader = filterSetHeader;
  preprocHeaders.AddHeader = filterAddHeader;
}

DWORD exchangeRunPreprocHeaders(Exchange* exchange) {
  // The filter must have registered for this event and also for non-secure ports, as this
  // connection is reported as one. Otherwise the request goes on as if the filter had passed it
  // along.
  if ((exchange->module->filterFlags & SF_NOTIFY_PREPROC_HEADERS) == 0 ||
      (exchange->module->filterFlags & SF_NOTIFY_NONSECURE_PORT) == 0)
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  return exchange->module->httpFilterProc(&exchange->filterContext, SF_NOTIFY_PREPROC_HEADERS,
                                          &exchange->preprocHeaders);
}

bool exchangeTakenByExtension(const Exchange& exchange) {
  // Looks at url as the filter may have rewritten it, so this has to be asked after
  // exchangeRunPreprocHeaders. The query plays no part.
  return equalsNoCase(pathOf(exchange.url), kExtensionPath);
}

void exchangeRunExtension(Exchange* exchange) {
  Exchange& x = *exchange;
  // The first bytes of the body come with the request.
  if (x.head.framing != BodyFraming::kNone) {
    x.preread.resize(kPrereadBytes);
    size_t filled = 0;
    // Stops when 48 KB are filled, the body ends, or nothing more is buffered. Of a 100 KB body
    // the extension gets at most 49152 bytes here and reads the rest through ReadClient. The first
    // pass may wait for the browser.
    while (filled < kPrereadBytes && !x.body.finished()) {
      const long n = x.body.read(&x.preread[filled], kPrereadBytes - filled);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
      // What has arrived is enough: the rest is read as the module asks.
      if (x.connection->available() == 0) break;
    }
    x.preread.resize(filled);
    if (x.body.failed()) {
      x.hostStatus = x.body.errorStatus();
      x.closeAfter = true;
    }
  }
  // The body was already refused, for instance as too large, so the extension is not run at all.
  if (x.hostStatus != 0) return;
  // The control block takes writable, NUL-terminated strings. These copies belong to the exchange,
  // so the pointers last as long as it does, and a module that writes to them does not alter head
  // or url.
  x.method = x.head.method;
  x.pathInfo.assign(pathOf(x.url));
  x.query.assign(queryOf(x.url));
  if (const std::string* type = findHeader(x.head.headers, "Content-Type")) x.contentType = *type;
  EXTENSION_CONTROL_BLOCK& ecb = x.ecb;
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = HSE_VERSION;
  ecb.ConnID = exchange;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = x.method.data();
  ecb.lpszQueryString = x.query.data();
  ecb.lpszPathInfo = x.pathInfo.data();
  ecb.lpszPathTranslated = x.pathInfo.data();
  // The field has 32 bits. A length of 5000000000 is given as 0xFFFFFFFE, since 0xFFFFFFFF is kept
  // for chunked bodies.
  ecb.cbTotalBytes = x.head.framing == BodyFraming::kChunked ? kUnknownLength
                     : x.head.contentLength >= kUnknownLength ? kUnknownLength - 1
                                                               : static_cast<DWORD>(x.head.contentLength);
  ecb.cbAvailable = static_cast<DWORD>(x.preread.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(x.preread.data());
  ecb.lpszContentType = x.contentType.data();
  ecb.GetServerVariable = extGetServerVariable;
  ecb.WriteClient = extWriteClient;
  ecb.ReadClient = extReadClient;
  ecb.ServerSupportFunction = extServerSupportFunction;

  const DWORD result = x.module->httpExtensionProc(&ecb);
  if (result == HSE_STATUS_PENDING) {
    // This host completes every request synchronously; an extension that
    // would finish later cannot be served here.
    x.closeAfter = true;
    // The module may believe the request is still open, so the connection is marked to be dropped
    // rather than reused.
    x.abortive = true;
  }
  if (!x.headSent && !x.rawWritten && x.hostStatus == 0 && !x.browserFailed) {
    // The extension set a status and sent nothing: the web server completes
    // the answer with that status.
    int status = static_cast<int>(ecb.dwHttpStatusCode);
    // An unusable code becomes 200, or 500 if the extension reported an error. An error with the
    // preset 200 also becomes 500, while an error with 404 stays 404.
    if (status < 200 || status > 599) status = result == HSE_STATUS_ERROR ? 500 : 200;
    if (result == HSE_STATUS_ERROR && status < 400) status = 500;
    exchangeSendAnswer(exchange, status, "", "", false);
  }
}

std::string exchangeRunLog(Exchange* exchange) {
  Exchange& x = *exchange;
  // Copies with their own terminators, because log takes C strings and the views into url have
  // none at the '?'. They live until the function returns, so the filter may use them during its
  // call only.
  const std::string target(pathOf(x.url));
  const std::string parameters(queryOf(x.url));
  const std::string server = serverName(x);
  HTTP_FILTER_LOG log{};
  log.pszClientHostName = x.connection->peerAddress.c_str();
  log.pszClientUserName = "";
  log.pszServerName = server.c_str();
  log.pszOperation = x.head.method.c_str();
  log.pszTarget = target.c_str();
  log.pszParameters = parameters.c_str();
  log.dwHttpStatus = static_cast<DWORD>(x.status);
  // Counts above 32 bits are logged as the largest value instead of wrapping to a small one.
  log.dwBytesSent = x.bytesSent > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(x.bytesSent);
  log.dwBytesRecvd = static_cast<DWORD>(x.body.bytesRead() > 0xFFFFFFFFull ? 0xFFFFFFFFu : x.body.bytesRead());
  if ((x.module->filterFlags & SF_NOTIFY_LOG) != 0)
    x.module->httpFilterProc(&x.filterContext, SF_NOTIFY_LOG, &log);
  // The filter may point the target at its own memory (AllocMem): it is
  // copied before the request's memory goes.
  std::string logged = log.pszTarget != nullptr ? log.pszTarget : target;
  // A line break in the filter's target would split the log entry, so the path of the request is
  // used instead.
  if (hasLineBreak(logged)) logged = target;
  return logged;
}

bool exchangeSendAnswer(Exchange* exchange, int status, std::string_view contentType, std::string_view body,
                        bool close) {
  if (close) exchange->closeAfter = true;
  std::string headers;
  if (!contentType.empty()) headers += "Content-Type: " + std::string(contentType) + "\r\n";
  // The length is that of the body even for HEAD, which gets the same head as GET but no body.
  headers += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (exchange->head.method != "HEAD") headers.append(body);
  const std::string statusText = std::to_string(status) + " " + httpReasonPhrase(status);
  // Remembered before hostStatus is cleared, since sendHead refuses to work while it is set. After
  // such an answer the connection closes: the request's body may not have been read to its end.
  const bool hostOwed = exchange->hostStatus != 0;
  exchange->hostStatus = 0;  // the host's own answer is not held back
  const BOOL sent = sendHead(exchange, statusText, headers, !close);
  if (hostOwed) exchange->closeAfter = true;
  return sent != FALSE;
}

}  // namespace qrvwin

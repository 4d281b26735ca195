// The path of one request: parse, strip the browser's copies of the private
// filter-to-extension headers, run the filter's pre-processed-headers
// notification, then the extension (only for a URL the filter rewrote to it)
// or a static file, then the log notification and the access-log line.
#include "exchange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host_context.h"
#include "relay.h"
#include "static_files.h"

namespace qrvhost {

namespace {

// How much of the body the extension gets with the request.
constexpr size_t kPrereadBytes = 48 * 1024;

Exchange* fromFilter(HTTP_FILTER_CONTEXT* pfc) { return static_cast<Exchange*>(pfc->ServerContext); }
Exchange* fromConn(HCONN connection) { return static_cast<Exchange*>(connection); }

bool isExtensionPath(std::string_view url) { return httpEqualsNoCase(httpUrlPath(url), kExtensionPath); }

// A header value may not carry line breaks or NUL: it would become extra
// lines in ALL_RAW, where the extension reads headers back.
bool valueAcceptable(const char* value) { return value != nullptr && std::strpbrk(value, "\r\n") == nullptr; }

// The name of a header as the filter services take it ("Host:" or "Host").
// Returns false when it is not a token.
bool headerName(const char* raw, std::string_view* name, bool* pseudo) {
  if (raw == nullptr) return false;
  std::string_view n(raw);
  *pseudo = true;
  if (!n.empty() && n.back() == ':') {
    n.remove_suffix(1);
    *pseudo = false;
  }
  if (n.empty()) return false;
  for (char c : n) {
    if (!httpIsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  *name = n;
  return true;
}

bool isPseudo(std::string_view name, bool pseudo, const char* which) { return pseudo && httpEqualsNoCase(name, which); }

// Framing headers stay as the browser sent them: the body was read by them.
bool framingHeader(std::string_view name) {
  return HttpName("content-length").matches(name) || HttpName("transfer-encoding").matches(name);
}

// ---- Filter services -------------------------------------------------------

BOOL WINAPI filterGetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  return exchangeServerVariable(fromFilter(pfc), name, buffer, size);
}

BOOL WINAPI filterGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR rawName, LPVOID buffer, LPDWORD size) {
  Exchange* exchange = fromFilter(pfc);
  std::string_view name;
  bool pseudo = false;
  if (!headerName(rawName, &name, &pseudo) || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const HttpRequest& request = exchange->request;
  if (isPseudo(name, pseudo, "url")) return exchangeCopyOut(exchange->url, buffer, size);
  if (isPseudo(name, pseudo, "method")) return exchangeCopyOut(request.method, buffer, size);
  if (isPseudo(name, pseudo, "version")) {
    return exchangeCopyOut("HTTP/" + std::to_string(request.major) + "." + std::to_string(request.minor), buffer, size);
  }
  // Most headers come once: their value is copied out as it is.
  const Header* first = nullptr;
  std::string joined;
  for (const Header& header : request.headers) {
    if (!httpEqualsNoCase(header.name, name)) continue;
    if (first == nullptr) {
      first = &header;
      continue;
    }
    if (joined.empty()) joined = first->value;
    joined.push_back(',');
    joined += header.value;
  }
  if (first == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return exchangeCopyOut(joined.empty() ? std::string_view(first->value) : std::string_view(joined), buffer, size);
}

// SetHeader (replace) and AddHeader (append) share their checks.
BOOL changeHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR rawName, LPSTR value, bool replace) {
  Exchange* exchange = fromFilter(pfc);
  std::string_view name;
  bool pseudo = false;
  if (!headerName(rawName, &name, &pseudo) || !valueAcceptable(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (isPseudo(name, pseudo, "url")) {
    if (!replace || value[0] != '/' || std::strpbrk(value, " \t") != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    exchange->url = value;
    exchange->urlSetByFilter = true;
    return TRUE;
  }
  if (isPseudo(name, pseudo, "method")) {
    for (const char* p = value; *p != '\0'; ++p) {
      if (!httpIsTokenChar(static_cast<unsigned char>(*p))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
    }
    if (!replace || value[0] == '\0') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    exchange->request.method = value;
    return TRUE;
  }
  if (isPseudo(name, pseudo, "version") || framingHeader(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::pmr::vector<Header>& headers = exchange->request.headers;
  if (!replace) {
    headers.push_back(httpHeader(&exchange->memory, name, value));
    return TRUE;
  }
  size_t position = headers.size();
  for (size_t i = headers.size(); i-- > 0;) {
    if (httpEqualsNoCase(headers[i].name, name)) {
      headers.erase(headers.begin() + static_cast<long>(i));
      position = i;
    }
  }
  if (value[0] != '\0') headers.insert(headers.begin() + static_cast<long>(position), httpHeader(&exchange->memory, name, value));
  return TRUE;
}

BOOL WINAPI filterSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) { return changeHeader(pfc, name, value, true); }
BOOL WINAPI filterAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) { return changeHeader(pfc, name, value, false); }

BOOL WINAPI filterAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  Exchange* exchange = fromFilter(pfc);
  if (headers == nullptr || exchange->response.headSent) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string lines;
  std::string_view rest(headers);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    bool ok = colon != std::string_view::npos && colon > 0 && line.find('\r') == std::string_view::npos;
    for (size_t i = 0; ok && i < colon; ++i) ok = httpIsTokenChar(static_cast<unsigned char>(line[i]));
    if (!ok) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    lines.append(line);
    lines.append("\r\n");
  }
  exchange->response.extraHeaders += lines;
  return TRUE;
}

BOOL WINAPI filterWriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  if (bytes == nullptr || (buffer == nullptr && *bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return responseWrite(fromFilter(pfc), static_cast<const char*>(buffer), *bytes) ? TRUE : FALSE;
}

// Lives as long as the request, as the filter expects.
VOID* WINAPI filterAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  const size_t bytes = size == 0 ? 1 : size;
  try {
    void* memory = fromFilter(pfc)->memory.allocate(bytes, alignof(std::max_align_t));
    return std::memset(memory, 0, bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The request's headers for the module without a text to parse: views of
// the headers as they stand, valid until one of them changes.
BOOL headerList(Exchange* exchange, void* buffer) {
  auto* list = static_cast<QRV_HEADER_LIST*>(buffer);
  if (list == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::pmr::vector<QRV_HEADER>& views = exchange->headerViews;
  views.clear();
  views.reserve(exchange->request.headers.size());
  for (const Header& header : exchange->request.headers) {
    views.push_back(QRV_HEADER{header.name.c_str(), header.value.c_str(), static_cast<DWORD>(header.name.size()),
                               static_cast<DWORD>(header.value.size())});
  }
  list->pHeaders = views.data();
  list->cHeaders = static_cast<DWORD>(views.size());
  return TRUE;
}

BOOL WINAPI filterServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID data, ULONG_PTR,
                                        ULONG_PTR) {
  if (request == SF_REQ_QRV_GET_HEADERS) return headerList(fromFilter(pfc), data);
  if (request == SF_REQ_QRV_SET_FILTER_VALUES) {
    if (data == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    fromFilter(pfc)->filterValues = static_cast<const QRV_FILTER_VALUES*>(data);
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// ---- Extension services ----------------------------------------------------

// A body this server refused (too large, too slow, malformed) is answered by
// this server at once, as its own limits are; the extension only learns that
// the body cannot be read, and whatever it answers afterwards goes nowhere.
void refuseBody(Exchange* exchange) {
  if (exchange->bodyErrorStatus != 0 && !exchange->response.headSent) {
    responseSendError(exchange, exchange->bodyErrorStatus);
  }
}

BOOL WINAPI ecbGetServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
  return exchangeServerVariable(fromConn(connection), name, buffer, size);
}

BOOL WINAPI ecbWriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  if (bytes == nullptr || (buffer == nullptr && *bytes > 0) || (flags & HSE_IO_ASYNC) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*bytes == 0) return TRUE;
  return responseWrite(fromConn(connection), static_cast<const char*>(buffer), *bytes) ? TRUE : FALSE;
}

BOOL WINAPI ecbReadClient(HCONN connection, LPVOID buffer, LPDWORD size) {
  if (size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Exchange* exchange = fromConn(connection);
  long n = bodyRead(exchange, static_cast<char*>(buffer), *size);
  if (n < 0) {
    *size = 0;
    const DWORD error = GetLastError();
    refuseBody(exchange);
    SetLastError(error);
    return FALSE;
  }
  *size = static_cast<DWORD>(n);
  return TRUE;
}

int statusOf(std::string_view status) {
  int code = 0;
  for (size_t i = 0; i < status.size() && i < 3 && status[i] >= '0' && status[i] <= '9'; ++i) code = code * 10 + (status[i] - '0');
  return code;
}

BOOL WINAPI ecbServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  Exchange* exchange = fromConn(connection);
  Response& response = exchange->response;
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      // The older form: no keep-alive request, the header lines (if any)
      // come through the data-type argument.
      const char* status = static_cast<const char*>(buffer);
      const char* headers = reinterpret_cast<const char*>(dataType);
      if (!responseSendHead(exchange, status != nullptr ? status : "", headers != nullptr ? headers : "", false)) {
        return FALSE;
      }
      exchange->ecb.dwHttpStatusCode = static_cast<DWORD>(response.status);
      return TRUE;
    }
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr) break;
      std::string_view status = info->pszStatus != nullptr ? std::string_view(info->pszStatus, info->cchStatus) : "";
      if (info->pszStatus != nullptr && info->cchStatus == 0) status = info->pszStatus;
      std::string_view headers = info->pszHeader != nullptr ? std::string_view(info->pszHeader, info->cchHeader) : "";
      if (info->pszHeader != nullptr && info->cchHeader == 0) headers = info->pszHeader;
      while (!status.empty() && status.back() == '\0') status.remove_suffix(1);
      // A terminator counted in the length is dropped, but body bytes given
      // after the empty line are taken exactly as they are.
      const size_t blank = headers.find("\r\n\r\n");
      if (blank == std::string_view::npos || blank + 4 >= headers.size()) {
        while (!headers.empty() && headers.back() == '\0') headers.remove_suffix(1);
      }
      if (!responseSendHead(exchange, status, headers, info->fKeepConn != 0)) return FALSE;
      exchange->ecb.dwHttpStatusCode = static_cast<DWORD>(response.status);
      return TRUE;
    }
    case HSE_REQ_QRV_SEND_RESPONSE_HEAD: {
      // Without a head, the module asks whether this server takes one.
      auto* head = static_cast<QRV_RESPONSE_HEAD*>(buffer);
      if (head == nullptr) return TRUE;
      if (!responseSendHeadData(exchange, *head)) return FALSE;
      exchange->ecb.dwHttpStatusCode = static_cast<DWORD>(response.status);
      return TRUE;
    }
    case HSE_REQ_SEND_CUSTOM_ERROR: {
      auto* info = static_cast<HSE_CUSTOM_ERROR_INFO*>(buffer);
      if (info == nullptr || info->pszStatus == nullptr || info->fAsync || response.headSent) break;
      std::string_view status(info->pszStatus);
      int code = statusOf(status);
      if (code < 400 || code > 599) break;
      std::string_view reason = status.size() > 4 ? status.substr(4) : std::string_view();
      exchange->ecb.dwHttpStatusCode = static_cast<DWORD>(code);
      return responseSendError(exchange, code, reason) ? TRUE : FALSE;
    }
    case HSE_REQ_GET_CERT_INFO_EX: {
      auto* info = static_cast<CERT_CONTEXT_EX*>(buffer);
      if (info == nullptr) break;
      // The whole length is reported even when the caller's buffer is too
      // small for it, so that it can ask again; only what fits is copied.
      const std::string& der = exchange->connection->clientCertDer;
      if (info->CertContext.pbCertEncoded != nullptr && !der.empty())
        std::memcpy(info->CertContext.pbCertEncoded, der.data(), std::min<size_t>(der.size(), info->cbAllocated));
      info->CertContext.cbCertEncoded = static_cast<DWORD>(der.size());
      info->CertContext.dwCertEncodingType = X509_ASN_ENCODING;
      info->dwCertificateFlags = 0;
      return TRUE;
    }
    case HSE_APPEND_LOG_PARAMETER:
      if (buffer == nullptr) break;
      if (!exchange->logParameter.empty()) exchange->logParameter.push_back(';');
      exchange->logParameter.append(static_cast<const char*>(buffer));
      return TRUE;
    case HSE_REQ_QRV_RELAY_FROM_SOCKET:
      // Without a relay, the module asks whether this server relays at all.
      if (buffer == nullptr) {
        if (relayOffered(exchange)) return TRUE;
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      return relayFromSocket(exchange, static_cast<QRV_SOCKET_RELAY*>(buffer));
    case HSE_REQ_QRV_GET_HEADERS:
      return headerList(exchange, buffer);
    case HSE_REQ_QRV_GET_FILTER_VALUES:
      if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      *static_cast<const QRV_FILTER_VALUES**>(buffer) = exchange->filterValues;
      return TRUE;
    case HSE_REQ_SET_FLUSH_FLAG:
      response.flushEach = buffer != nullptr;
      if (response.flushEach && !responseFlush(exchange)) return FALSE;
      return TRUE;
    case HSE_REQ_IS_KEEP_CONN:
      if (buffer == nullptr) break;
      *static_cast<BOOL*>(buffer) = exchange->request.keepAlive && !exchange->closeAfter;
      return TRUE;
    case HSE_REQ_CLOSE_CONNECTION:
      exchange->closeAfter = true;
      return TRUE;
    case HSE_REQ_ABORTIVE_CLOSE:
      exchange->abortive = true;
      exchange->closeAfter = true;
      return TRUE;
    case HSE_REQ_IS_CONNECTED:
      if (buffer == nullptr) break;
      *static_cast<BOOL*>(buffer) = connectionAlive(exchange->connection) ? TRUE : FALSE;
      return TRUE;
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  (void)size;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// ---- The request's path --------------------------------------------------

// Read from the connection rather than the filter context, which the filter
// may write to.
bool onSecurePort(const Exchange* exchange) { return exchange->connection->tls != nullptr; }

void initFilterContext(Exchange* exchange) {
  HTTP_FILTER_CONTEXT& fc = exchange->filterContext;
  std::memset(&fc, 0, sizeof fc);
  fc.cbSize = sizeof fc;
  fc.Revision = HTTP_FILTER_REVISION;
  fc.ServerContext = exchange;
  fc.fIsSecurePort = onSecurePort(exchange) ? TRUE : FALSE;
  fc.pFilterContext = nullptr;
  fc.GetServerVariable = filterGetServerVariable;
  fc.AddResponseHeaders = filterAddResponseHeaders;
  fc.WriteClient = filterWriteClient;
  fc.AllocMem = filterAllocMem;
  fc.ServerSupportFunction = filterServerSupportFunction;
  HTTP_FILTER_PREPROC_HEADERS& ph = exchange->preprocHeaders;
  std::memset(&ph, 0, sizeof ph);
  ph.GetHeader = filterGetHeader;
  ph.SetHeader = filterSetHeader;
  ph.AddHeader = filterAddHeader;
}

// The private headers travel from the filter to the extension inside the
// request; a browser's own copies would be taken for the filter's. Every name
// that maps to such a server variable goes, whatever its spelling.
void removeForgedHeaders(HttpRequest* request) {
  std::pmr::vector<Header>& headers = request->headers;
  for (size_t i = headers.size(); i-- > 0;) {
    if (httpVariableNameStartsWith(headers[i].name, "X_ORQ_INCOMING_")) {
      headers.erase(headers.begin() + static_cast<long>(i));
    }
  }
}

// Runs the filter's pre-processed-headers notification. Returns true when the
// request goes on; false when the filter ended it (answered or refused).
bool runPreprocHeaders(Exchange* exchange) {
  const IsapiModule& module = exchange->host->module;
  if (!moduleFilterWants(module, SF_NOTIFY_PREPROC_HEADERS, onSecurePort(exchange))) return true;
  SetLastError(ERROR_SUCCESS);
  DWORD status = module.filterProc(&exchange->filterContext, SF_NOTIFY_PREPROC_HEADERS, &exchange->preprocHeaders);
  switch (status) {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
      return true;
    case SF_STATUS_REQ_FINISHED:
      exchange->closeAfter = true;
      return false;
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
      return false;
    default: {
      DWORD error = GetLastError();
      exchange->closeAfter = true;
      if (!exchange->response.headSent) {
        responseSendError(exchange, error >= 400 && error <= 599 ? static_cast<int>(error) : 500);
      }
      return false;
    }
  }
}

void initEcb(Exchange* exchange) {
  EXTENSION_CONTROL_BLOCK& ecb = exchange->ecb;
  const HttpRequest& request = exchange->request;
  std::memset(&ecb, 0, sizeof ecb);
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = HSE_VERSION;
  ecb.ConnID = exchange;
  ecb.dwHttpStatusCode = 200;
  exchange->ecbMethod.assign(request.method);
  exchange->ecbQuery.assign(httpUrlQuery(exchange->url));
  exchange->ecbPath.assign(httpUrlPath(exchange->url));
  exchange->ecbPathTranslated.clear();
  exchange->ecbContentType.clear();
  for (const Header& header : request.headers) {
    if (HttpName("content-type").matches(header.name)) exchange->ecbContentType.assign(header.value);
  }
  ecb.lpszMethod = exchange->ecbMethod.data();
  ecb.lpszQueryString = exchange->ecbQuery.data();
  ecb.lpszPathInfo = exchange->ecbPath.data();
  ecb.lpszPathTranslated = exchange->ecbPathTranslated.data();
  ecb.lpszContentType = exchange->ecbContentType.data();
  if (request.chunked || request.contentLength >= 0xFFFFFFFFull) {
    ecb.cbTotalBytes = 0xFFFFFFFFu;
  } else {
    ecb.cbTotalBytes = static_cast<DWORD>(request.contentLength);
  }
  ecb.cbAvailable = static_cast<DWORD>(exchange->preread.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(exchange->preread.data());
  ecb.GetServerVariable = ecbGetServerVariable;
  ecb.WriteClient = ecbWriteClient;
  ecb.ReadClient = ecbReadClient;
  ecb.ServerSupportFunction = ecbServerSupportFunction;
}

// Reads the first bytes of the body for the extension. False when the body
// cannot be read (the browser has then been answered, if it is still there).
bool preread(Exchange* exchange) {
  const HttpRequest& request = exchange->request;
  size_t want = kPrereadBytes;
  if (!request.chunked && request.contentLength < want) want = static_cast<size_t>(request.contentLength);
  exchange->preread.resize(want);
  size_t got = 0;
  while (got < want) {
    long n = bodyRead(exchange, exchange->preread.data() + got, want - got);
    if (n < 0) {
      refuseBody(exchange);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  exchange->preread.resize(got);
  return true;
}

void runExtension(Exchange* exchange) {
  if (!preread(exchange)) return;
  initEcb(exchange);
  DWORD result = exchange->host->module.extensionProc(&exchange->ecb);
  Response& response = exchange->response;
  if (result == HSE_STATUS_SUCCESS || result == HSE_STATUS_SUCCESS_AND_KEEP_CONN) {
    if (!response.headSent) {
      int status = static_cast<int>(exchange->ecb.dwHttpStatusCode);
      if (status >= 400 && status <= 599) {
        responseSendError(exchange, status);
      } else {
        responseSendPage(exchange, status >= 200 && status <= 399 ? status : 200, {}, {}, {}, {});
      }
    }
    return;
  }
  // An error, or an asynchronous completion this server does not offer: the
  // connection ends with this response. An error after the head is a whole
  // answer (an error page) unless the extension abandoned it.
  exchange->closeAfter = true;
  if (!response.headSent) {
    int status = static_cast<int>(exchange->ecb.dwHttpStatusCode);
    responseSendError(exchange, status >= 400 && status <= 599 ? status : 500);
  }
}

void logRequest(Exchange* exchange, bool filterSaw) {
  const IsapiModule& module = exchange->host->module;
  Response& response = exchange->response;
  int status = response.status != 0 ? response.status : 500;
  const std::string_view url = exchange->url;
  const size_t q = url.find('?');
  // What is logged: views of the URL, or of what the filter's log
  // notification put in their place; texts are made only for the filter.
  std::string_view loggedTarget = url.substr(0, q);
  std::string_view loggedQuery = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  const Connection* connection = exchange->connection;
  int64_t elapsed = nowMs() - exchange->startMs;

  // The filter takes terminated texts: the query ends the URL already, the
  // path is copied only when a query follows it. The copy outlives the
  // notification: what is logged may be a view of it.
  std::string pathBeforeQuery;
  if (filterSaw && moduleFilterWants(module, SF_NOTIFY_LOG, onSecurePort(exchange))) {
    const char* target = exchange->url.c_str();
    if (q != std::string_view::npos) {
      pathBeforeQuery.assign(loggedTarget);
      target = pathBeforeQuery.c_str();
    }
    const char* query = q != std::string_view::npos ? exchange->url.c_str() + q + 1 : "";
    // Left empty when it does not fit, as the variable would be. Only the
    // terminator is written: the rest of the array is never read.
    char serverName[512];
    serverName[0] = '\0';
    const std::string_view name = exchangeServerName(exchange);
    if (name.size() < sizeof serverName) {
      std::memcpy(serverName, name.data(), name.size());
      serverName[name.size()] = '\0';
    }
    HTTP_FILTER_LOG log;
    std::memset(&log, 0, sizeof log);
    log.pszClientHostName = connection->peerAddress.c_str();
    log.pszClientUserName = "";
    log.pszServerName = serverName;
    log.pszOperation = exchange->request.method.c_str();
    log.pszTarget = target;
    log.pszParameters = query;
    log.dwHttpStatus = static_cast<DWORD>(status);
    log.dwBytesSent = static_cast<DWORD>(response.bytesSent > 0xFFFFFFFFull ? 0xFFFFFFFFull : response.bytesSent);
    log.dwBytesRecvd = static_cast<DWORD>(exchange->bodyReceived > 0xFFFFFFFFull ? 0xFFFFFFFFull : exchange->bodyReceived);
    log.msTimeForProcessing = static_cast<DWORD>(elapsed);
    module.filterProc(&exchange->filterContext, SF_NOTIFY_LOG, &log);
    loggedTarget = log.pszTarget != nullptr ? std::string_view(log.pszTarget) : std::string_view();
    loggedQuery = log.pszParameters != nullptr ? std::string_view(log.pszParameters) : std::string_view();
  }
  if (exchange->host->accessLog != nullptr) {
    AccessRecord record;
    record.clientAddress = connection->peerAddress;
    record.method = exchange->request.method;
    record.target = loggedTarget;
    record.query = loggedQuery;
    record.serverPort = connection->localPort;
    record.status = status;
    record.milliseconds = elapsed;
    record.bytesSent = response.bytesSent;
    record.bytesReceived = exchange->headBytes + exchange->bodyReceived;
    record.logParameter = exchange->logParameter;
    record.headers = &exchange->request.headers;
    accessLogWrite(exchange->host->accessLog, record);
  }
}

}  // namespace

ExchangeEnd exchangeRun(HostContext* host, Connection* connection, int errorStatus) {
  Exchange exchange;
  exchange.host = host;
  exchange.connection = connection;
  exchange.startMs = nowMs();
  initFilterContext(&exchange);
  const SendBufferLoan sendBuffer(&exchange.response);
  HttpRequest& request = exchange.request;

  if (errorStatus == 0) {
    const HeadScan& scan = connection->scan;
    std::string_view head(connection->input.data() + scan.headStart, scan.end - scan.headStart);
    errorStatus = httpParseHead(head, &request, &exchange.parser);
    exchange.headBytes = scan.end;
    connection->input.erase(0, scan.end);
    exchange.url.assign(request.url);
  }
  if (errorStatus == 0 && request.hasContentLength && host->options.maxBodyBytes != 0 &&
      request.contentLength > host->options.maxBodyBytes) {
    errorStatus = 413;
  }
  if (errorStatus != 0) {
    exchange.closeAfter = true;
    responseSendError(&exchange, errorStatus);
    responseFlush(&exchange);
    logRequest(&exchange, false);
    return kExchangeClose;
  }
  if (!request.keepAlive || request.upgrade) exchange.closeAfter = true;

  removeForgedHeaders(&request);
  bool goOn = runPreprocHeaders(&exchange);
  if (goOn) {
    const bool extensionPath = isExtensionPath(exchange.url);
    if (exchange.urlSetByFilter && extensionPath && host->module.extensionProc != nullptr) {
      runExtension(&exchange);
    } else if (extensionPath) {
      // Only a request the filter handed over may run the extension.
      responseSendError(&exchange, 404);
    } else {
      staticServe(&exchange);
    }
  }
  responseEnd(&exchange);
  responseFlush(&exchange);
  // An abandoned answer has no end the browser could find; a reset keeps a
  // plain close from passing it for whole when it has no framing.
  const bool reset = exchange.abortive && exchange.response.headSent && !exchange.response.failed &&
                     !responseWhole(&exchange);
  bool reuse = !reset && !exchange.closeAfter && responseComplete(&exchange) && !connection->peerClosed &&
               !host->stopping.load() && bodyDrain(&exchange);
  logRequest(&exchange, true);
  if (reset) return kExchangeReset;
  return reuse ? kExchangeKeep : kExchangeClose;
}

}  // namespace qrvhost

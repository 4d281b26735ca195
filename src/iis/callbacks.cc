#include "iis/callbacks.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/body_relay.h"
#include "engine/engine.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "platform/socket.h"

namespace {

constexpr DWORD kRawHeadersSize = 10240;
constexpr DWORD kInfoVariableSize = 4096;
constexpr DWORD kCertBufferSize = 4096;
// A client certificate larger than this is not passed on.
constexpr DWORD kMaxCertSize = 1024 * 1024;

// What a response header is to the head written to the browser, told by
// its name's length first: most headers are none of the three.
enum class HeadPart { kOther, kTransferEncoding, kDate, kContentLength };

// Names mostly come in their usual spelling: a plain compare settles those.
bool isName(const HTHeader* h, std::string_view name) {
  return std::memcmp(h->name, name.data(), name.size()) == 0 || equalsNoCase(h->name, name.data());
}

HeadPart headPartOf(const HTHeader* h) {
  switch (h->nameLength) {
    case 4:
      return isName(h, "Date") ? HeadPart::kDate : HeadPart::kOther;
    case 14:
      return isName(h, "Content-Length") ? HeadPart::kContentLength : HeadPart::kOther;
    case 17:
      return isName(h, "Transfer-Encoding") ? HeadPart::kTransferEncoding : HeadPart::kOther;
    default:
      return HeadPart::kOther;
  }
}

bool isChunkedValue(const HTHeader* h) { return h->valueLength == 7 && equalsNoCase(h->value, "chunked"); }

IISExtContext* contextOf(RequestInfo* info) { return static_cast<IISExtContext*>(info->serverContext); }

void copyBounded(char* out, DWORD size, const char* in) {
  if (size == 0) return;
  size_t n = std::strlen(in);
  if (n >= size) n = size - 1;
  std::memcpy(out, in, n);
  out[n] = '\0';
}

// Names are HTTP tokens; anything else in a name would be written to the app
// server as it stands. Every name of every request is checked, so the
// characters are looked up in a table.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i)
    if (!kTokenChars[static_cast<unsigned char>(text[i])]) return false;
  return true;
}

// A character of a header name as its server variable spells it: upper
// case, '-' as '_'. From a table: names are compared so on every request.
constexpr std::array<char, 256> kVariableChars = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c == '-' ? '_' : c);
  return table;
}();

char variableChar(char c) { return kVariableChars[static_cast<unsigned char>(c)]; }

// The filter's private headers in either spelling; the app servers never
// see them, whoever sent them. A name's end (NUL) differs from every letter
// of the prefix.
bool isFilterHeader(const char* name) {
  static const char kPrefix[] = "X_ORQ_INCOMING_";
  for (size_t i = 0; i < sizeof(kPrefix) - 1; ++i) {
    if (variableChar(name[i]) != kPrefix[i]) return false;
  }
  return true;
}

void forwardHeader(HTRequest* request, const char* name, const char* value, int removeSpecialHeaders) {
  if (isFilterHeader(name)) return;
  if (removeSpecialHeaders && name[0] == '$') {
    QX_LOG(ERROR, "iis_plugin: cb_get_headers: Skipping header name '%s'; This is a restricted Quelta header", name);
    return;
  }
  htrequestSetHeader(request, name, value);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A header name as its server variable spells it: upper case, '-' as '_'.
// Compared from the end: the filter's private headers share a long prefix
// and differ in their last letters.
bool variableNameIs(const char* name, size_t nameLength, const char* variable, size_t variableLength) {
  if (nameLength != variableLength) return false;
  for (size_t i = nameLength; i-- > 0;) {
    if (variableChar(name[i]) != variable[i]) return false;
  }
  return true;
}

// The headers from the web server's list, read as parseRawHeaders reads
// the same headers from ALL_RAW.
void takeListedHeaders(const IISExtContext* context, HTRequest* request, int removeSpecialHeaders) {
  for (DWORD i = 0; i < context->headerCount; ++i) {
    const QRV_HEADER& h = context->headerList[i];
    if (!isToken(h.pszName, h.cchName)) {
      QX_LOG(ERROR, "iis_plugin: cb_get_headers: Dropping a malformed header line: |%.128s|", h.pszName);
      continue;
    }
    const char* value = h.pszValue;
    while (isBlank(*value)) ++value;
    forwardHeader(request, h.pszName, value, removeSpecialHeaders);
  }
}

// The text with CR and LF written as backslash-r and backslash-n, so that it fits one log line.
// The raw header block for the log: credentials and cookies masked as in
// the header lines, line ends shown as \r and \n.
const char* headerBlockForLog(MPool* pool, const char* text) {
  std::string out;
  while (*text != '\0') {
    const size_t length = std::strcspn(text, "\r\n");
    const std::string_view line(text, length);
    const size_t colon = line.find(':');
    const std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
    // Only credential and cookie names come back with a text for a null value.
    const char* masked = colon != std::string_view::npos ? htheaderLogValue(name.c_str(), nullptr) : nullptr;
    if (masked != nullptr) {
      out.append(name);
      out.append(": ");
      out.append(masked);
    } else {
      out.append(line);
    }
    text += length;
    for (; *text == '\r' || *text == '\n'; ++text) out.append(*text == '\r' ? "\\r" : "\\n");
  }
  char* copy = mpoolStrdup(pool, out.c_str());
  return copy != nullptr ? copy : "";
}

// Reads the raw header block line by line. A line without ':' or with a name
// that is not a token is dropped; a line that starts with a blank continues
// the previous header's value (joined by one blank), as the web server read
// it; a last line without its line end is not taken.
void parseRawHeaders(MPool* pool, const char* raw, HTRequest* request, int removeSpecialHeaders) {
  char* text = mpoolStrdup(pool, raw);
  if (text == nullptr) return;
  const char* pendingName = nullptr;
  char* pendingValue = nullptr;
  bool complete = text[0] != '\0';
  char* line = text;
  while (*line != '\0') {
    char* end = line + std::strcspn(line, "\r\n");
    if (*end == '\0') {
      complete = false;
      break;
    }
    char* next = end + 1;
    if (*end == '\r' && *next == '\n') ++next;
    *end = '\0';

    if (isBlank(line[0])) {
      if (pendingName != nullptr) {
        const char* more = line;
        while (isBlank(*more)) ++more;
        const size_t have = std::strlen(pendingValue);
        const size_t add = std::strlen(more);
        char* joined = add == 0 ? pendingValue : static_cast<char*>(mpoolAlloc(pool, have + add + 2));
        if (joined == nullptr) {
          pendingName = nullptr;  // a header that cannot be read whole is not sent in part
        } else if (add > 0) {
          std::memcpy(joined, pendingValue, have);
          joined[have] = ' ';
          std::memcpy(joined + have + 1, more, add + 1);
          pendingValue = joined;
        }
      }
    } else if (line[0] != '\0') {
      if (pendingName != nullptr) forwardHeader(request, pendingName, pendingValue, removeSpecialHeaders);
      pendingName = nullptr;
      char* colon = std::strchr(line, ':');
      if (colon == nullptr || !isToken(line, static_cast<size_t>(colon - line))) {
        QX_LOG(ERROR, "iis_plugin: cb_get_headers: Dropping a malformed header line: |%.128s|", line);
      } else {
        *colon = '\0';
        char* value = colon + 1;
        while (isBlank(*value)) ++value;
        pendingName = line;
        pendingValue = value;
      }
    }
    line = next;
  }
  if (pendingName != nullptr) forwardHeader(request, pendingName, pendingValue, removeSpecialHeaders);
  if (!complete)
    QX_LOG(ERROR, "iis_plugin: cb_get_headers: Failed to parse and set headers: |%s|", headerBlockForLog(pool, raw));
}

// Writes all bytes synchronously; the system error code is left for the caller.
bool writeClient(EXTENSION_CONTROL_BLOCK* ecb, const void* data, DWORD length, DWORD flags) {
  DWORD n = length;
  return ecb->WriteClient(ecb->ConnID, const_cast<void*>(data), &n, flags) != FALSE;
}

// Content-Length as a 64-bit number of digits only; -1 when it is not one.
int64_t parseLength(const char* text) {
  while (isBlank(*text)) ++text;
  int64_t value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (*text - '0');
  }
  while (isBlank(*text)) ++text;
  return digits > 0 && *text == '\0' ? value : -1;
}

}  // namespace

void extContextInit(IISExtContext* context, EXTENSION_CONTROL_BLOCK* ecb, int64_t requestTime) {
  *context = IISExtContext{};
  context->ecb = ecb;
  context->requestTime = requestTime;
  context->announcedLength = -1;
  context->bodyExpected = 1;
}

void extReadHeaderList(IISExtContext* context) {
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  QRV_HEADER_LIST list{};
  if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_GET_HEADERS, &list, nullptr, nullptr) &&
      list.pHeaders != nullptr) {
    context->headerList = list.pHeaders;
    context->headerCount = list.cHeaders;
  }
}

void extListedVariables(const IISExtContext* context, MPool* pool, ListedVariable* wanted, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    wanted[j].value = nullptr;
    wanted[j].length = 0;
    wanted[j].nameLength = std::strlen(wanted[j].variable);
    wanted[j].failed = false;
  }
  for (DWORD i = 0; i < context->headerCount; ++i) {
    const QRV_HEADER& h = context->headerList[i];
    for (size_t j = 0; j < count; ++j) {
      ListedVariable& w = wanted[j];
      if (w.failed || !variableNameIs(h.pszName, h.cchName, w.variable, w.nameLength)) continue;
      const size_t add = h.cchValue;
      char* grown = static_cast<char*>(mpoolAlloc(pool, w.length + add + 2));
      if (grown == nullptr) {
        w.value = nullptr;
        w.length = 0;
        w.failed = true;
        continue;
      }
      if (w.value != nullptr) {
        std::memcpy(grown, w.value, w.length);
        grown[w.length++] = ',';
      }
      std::memcpy(grown + w.length, h.pszValue, add);
      w.length += add;
      grown[w.length] = '\0';
      w.value = grown;
    }
  }
}

char* extListedVariable(const IISExtContext* context, MPool* pool, const char* variable) {
  ListedVariable wanted{variable};
  extListedVariables(context, pool, &wanted, 1);
  return wanted.value;
}

int getServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* buffer, DWORD* size,
                      const char* defaultValue) {
  QX_LOG(DEBUG, "iis_plugin: getServerVariable: Getting server variable: %s", name);
  const DWORD capacity = *size;
  if (capacity == 0) return 0;
  if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, size)) {
    // The reported length counts the terminator; a value that filled the
    // buffer is cut by one byte rather than terminated past its end.
    const DWORD n = *size < capacity ? *size : capacity;
    buffer[n > 0 ? n - 1 : 0] = '\0';
    return 1;
  }
  const int code = static_cast<int>(GetLastError());
  QX_LOG(WARNING, "iis_plugin: getServerVariable: Failed to extract server variable: %s (%d)", name, code);
  copyBounded(buffer, capacity, defaultValue != nullptr ? defaultValue : "");
  SetLastError(static_cast<DWORD>(code));
  return 0;
}

int extGetServerPort(EXTENSION_CONTROL_BLOCK* ecb, int* portOut) {
  if (ecb == nullptr || portOut == nullptr) {
    QX_LOG(ERROR, "iis_plugin: extGetServerPort: Bad parameter (%p, %p).", static_cast<void*>(ecb),
           static_cast<void*>(portOut));
    return 0;
  }
  char port[32];
  DWORD size = sizeof(port);
  if (!getServerVariable(ecb, "SERVER_PORT", port, &size, nullptr)) {
    const int code = static_cast<int>(GetLastError());
    QX_LOG(ERROR, "iis_plugin: extGetServerPort: Couldn't get SERVER_PORT: %d.", code);
    return 0;
  }
  const int n = textToInt(port);
  if (n <= 0) {
    QX_LOG(ERROR, "iis_plugin: extGetServerPort: non-numeric port? '%s'", port);
    return 0;
  }
  *portOut = n;
  return 1;
}

int cb_get_headers(RequestInfo* info, HTRequest* request, int removeSpecialHeaders) {
  QX_LOG(DEBUG, "iis_plugin: cb_get_headers: In the get headers callback");
  IISExtContext* context = contextOf(info);
  if (context->headerList != nullptr) {
    takeListedHeaders(context, request, removeSpecialHeaders);
    return 0;
  }
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  MPool* pool = mpoolCreate();
  if (pool == nullptr) return 0;
  char* raw = static_cast<char*>(mpoolAlloc(pool, kRawHeadersSize + 3));
  DWORD size = kRawHeadersSize;
  if (raw != nullptr && !getServerVariable(ecb, "ALL_RAW", raw, &size, nullptr) && size > kRawHeadersSize) {
    QX_LOG(WARNING, "iis_plugin: cb_get_headers: headers size > %d. Allocating additional memory.",
           static_cast<int>(size));
    const DWORD larger = size;
    raw = static_cast<char*>(mpoolAlloc(pool, static_cast<size_t>(larger) + 3));
    size = larger;
    if (raw != nullptr) getServerVariable(ecb, "ALL_RAW", raw, &size, nullptr);
  }
  if (raw != nullptr) parseRawHeaders(pool, raw, request, removeSpecialHeaders);
  mpoolDestroy(pool);
  return 0;
}

int cb_get_extended_info(RequestInfo* info) {
  EXTENSION_CONTROL_BLOCK* ecb = contextOf(info)->ecb;
  ExtRequestInfo* ext = &info->extRequestInfo;
  MPool* pool = info->pool;
  char value[kInfoVariableSize];
  auto readCopy = [&](const char* name, const char** field) {
    DWORD size = sizeof(value);
    const int ok = getServerVariable(ecb, name, value, &size, nullptr);
    if (ok && value[0] != '\0') *field = mpoolStrdup(pool, value);
    return ok;
  };
  readCopy("AUTH_TYPE", &ext->authType);
  readCopy("SERVER_PROTOCOL", &ext->protocol);
  readCopy("REMOTE_ADDR", &ext->remoteAddr);
  if (!readCopy("REMOTE_HOST", &ext->remoteHost) && ext->remoteAddr != nullptr)
    ext->remoteHost = mpoolStrdup(pool, ext->remoteAddr);
  readCopy("REMOTE_USER", &ext->remoteUser);
  // The host name lasts as long as the request already.
  ext->serverName = info->hostname;
  char port[16];
  if (info->logicalPort >= 0 && info->logicalPort <= 99999) {
    // Digits by hand: a formatted print costs more than the rest of this.
    char* p = port + sizeof port;
    unsigned v = static_cast<unsigned>(info->logicalPort);
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    ext->port = mpoolStrndup(pool, p, static_cast<size_t>(port + sizeof port - p));
  } else {
    std::snprintf(port, sizeof(port), "%d", info->logicalPort);
    ext->port = mpoolStrdup(pool, port);
  }

  // The filter read SERVER_PORT_SECURE for this request already.
  const QRV_FILTER_VALUES* kept = contextOf(info)->filterValues;
  bool isSecure;
  if (kept != nullptr && kept->fPortSecureRead) {
    isSecure = kept->fPortSecure != FALSE;
  } else {
    char secure[2];
    DWORD size = sizeof(secure);
    getServerVariable(ecb, "SERVER_PORT_SECURE", secure, &size, "0");
    isSecure = std::strcmp(secure, "1") == 0;
  }
  if (!isSecure) {
    ext->scheme = "HTTP";
    ext->isSecure = "false";
    return 0;
  }
  ext->scheme = "HTTPS";
  ext->isSecure = "true";
  // The certificate length the web server reports may exceed the buffer it
  // filled: ask once more with room for all of it, and never encode more
  // than was copied.
  DWORD allocated = kCertBufferSize;
  DWORD length = 0;
  BYTE* cert = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    cert = static_cast<BYTE*>(mpoolAlloc(pool, allocated));
    if (cert == nullptr) break;
    CERT_CONTEXT_EX request{};
    request.CertContext.dwCertEncodingType = X509_ASN_ENCODING;
    request.CertContext.pbCertEncoded = cert;
    request.cbAllocated = allocated;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_CERT_INFO_EX, &request, nullptr, nullptr)) break;
    length = request.CertContext.cbCertEncoded;
    if (length <= allocated || length > kMaxCertSize) break;
    allocated = length;
    length = 0;
  }
  if (length > allocated) length = allocated;
  char* encoded = cert != nullptr && length > 0 ? static_cast<char*>(mpoolAlloc(pool, 4 * static_cast<size_t>(length) + 1))
                                                : nullptr;
  if (encoded != nullptr) {
    base64Encode(cert, static_cast<int>(length), encoded);
    ext->clientCert = encoded;
  } else if (Logger* l = logFor(LOG_DEBUG)) {
    logDebug(l, "iis_plugin: cb_get_extended_info: no client certificate");
  }
  return 0;
}

int cb_read_body(RequestInfo* info, char* buffer, int size, int* length) {
  QX_LOG(DEBUG, "iis_plugin: cb_read_body: In the read body callback");
  *length = 0;
  if (size <= 0) return 0;
  IISExtContext* context = contextOf(info);
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  const DWORD consumed = context->preloadedConsumed <= ecb->cbAvailable ? context->preloadedConsumed : ecb->cbAvailable;
  const DWORD remaining = ecb->cbAvailable - consumed;
  const DWORD wanted = static_cast<DWORD>(size);
  if (remaining >= wanted) {
    std::memcpy(buffer, ecb->lpbData + consumed, wanted);
    context->preloadedConsumed = consumed + wanted;
    context->bodyBytesRead += wanted;
    *length = size;
    return 0;
  }
  if (remaining > 0) {
    std::memcpy(buffer, ecb->lpbData + consumed, remaining);
    context->preloadedConsumed = consumed + remaining;
    context->bodyBytesRead += remaining;
    *length = static_cast<int>(remaining);
  }
  DWORD read = wanted - remaining;
  if (ecb->ReadClient(ecb->ConnID, buffer + remaining, &read)) {
    // A read of 0 bytes is the end of the body; *length says what came before.
    if (read > wanted - remaining) read = wanted - remaining;
    *length += static_cast<int>(read);
    context->bodyBytesRead += read;
    return 0;
  }
  const int code = static_cast<int>(GetLastError());
  QX_LOG(DEBUG, "iis_plugin: cb_read_body: Could not read body of request, OS err: %d", code);
  // The preloaded bytes copied are real content; the failure shows at the
  // next call, which has nothing to copy first.
  return *length > 0 ? 0 : 7;
}

namespace {

bool webServerRelays(EXTENSION_CONTROL_BLOCK* ecb) {
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_RELAY_FROM_SOCKET, nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace

int cb_write_headers(RequestInfo* info, HTResponse* response) {
  QX_LOG(DEBUG, "iis_plugin: cb_write_headers: In the write headers callback");
  IISExtContext* context = contextOf(info);
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  const int status = htresponseGetStatus(response);
  if (status < 200) {
    // The web server answers the browser's Expect itself; an interim answer
    // of the app server is never the browser's.
    QX_LOG(ERROR, "iis_plugin: cb_write_headers: Not passing the interim status %d to the browser", status);
    return kStatusNoAnswer;
  }

  // The browser's protocol was read with the connection data when the
  // request went to the app server; only a request without them reads it.
  const char* protocol = info->extRequestInfo.protocol;
  char read[kInfoVariableSize];
  if (protocol == nullptr) {
    DWORD size = sizeof(read);
    getServerVariable(ecb, "SERVER_PROTOCOL", read, &size, nullptr);
    protocol = read;
  }
  const bool http10 = equalsNoCase(protocol, "HTTP/1.0");

  int chunkedSetting = 0;
  int responseChunkSize = 0;
  // The request's own Config; only a caller outside a begun request reads
  // the current one.
  Config* pinned = info->config == nullptr ? queltaGetConfig() : nullptr;
  if (const Config* config = info->config != nullptr ? info->config : pinned) {
    chunkedSetting = configGetChunkedResponse(config);
    responseChunkSize = configGetResponseChunkSize(config);
    context->disableNagle = configGetIISDisableNagle(config);
  }
  queltaReleaseConfig(pinned);

  const char* reason = orEmpty(htresponseGetReason(response));
  const int count = htresponseGetHeaderCount(response);
  HTHeader* const* headers = response->headers;  // packed from slot 0
  bool chunked = false;
  if (chunkedSetting && !http10) {
    for (int i = 0; i < count && !chunked; ++i)
      chunked = headPartOf(headers[i]) == HeadPart::kTransferEncoding && isChunkedValue(headers[i]);
  }
  const bool headRequest = info->method != nullptr && equalsNoCase(info->method, "HEAD");
  // When the body is here already (or there is none) the head waits for it,
  // so that the browser gets both in one send; otherwise it leaves now. A
  // body the web server relays follows the head at once (the relay sends
  // the head first): asking whether its first piece has come would only
  // cost a system call.
  const bool holdHead = headRequest || (queltaBodyRelayable(response) && webServerRelays(ecb)) ||
                        htresponseFirstPieceBuffered(response, responseChunkSize);
  // A web server that takes the head as data says so when asked with no head.
  context->headAsData = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_SEND_RESPONSE_HEAD, nullptr, nullptr,
                                                   nullptr) != FALSE;
  context->heldText.clear();
  context->heldHead.clear();
  context->heldBody.clear();
  context->heldHeaders.clear();
  // The status line carries "<status> <reason>" in at most 511 bytes, in
  // either form.
  char statusText[512];
  size_t statusLength;
  if (status >= 100 && status <= 999) {
    statusText[0] = static_cast<char>('0' + status / 100);
    statusText[1] = static_cast<char>('0' + status / 10 % 10);
    statusText[2] = static_cast<char>('0' + status % 10);
    statusText[3] = ' ';
    const size_t n = strnlen(reason, sizeof statusText - 5);
    std::memcpy(statusText + 4, reason, n);
    statusText[4 + n] = '\0';
    statusLength = 4 + n;
  } else {
    const int n = std::snprintf(statusText, sizeof(statusText), "%d %s", status, reason);
    statusLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof statusText - 1);
  }
  // Headers as data: the list points at texts that last until the head is
  // sent. The web server reads them only during that call. A head sent now,
  // or held for body bytes still to come, leaves while the response lives:
  // the engine and ESI write a body piece before they let the response go,
  // and a request that fails before never sends its held head. Such a head
  // points at the response's own texts, the list in its pool. A head that
  // may wait for the end of the request (HEAD, no body, a body read
  // already), when the response is gone, takes copies: the texts in
  // heldText, sized up front so that the list can point into it as it is
  // filled, and the list in heldHeaders.
  char* text = nullptr;
  QRV_HEADER* listed = nullptr;
  if (context->headAsData) {
    const char* shownReason = std::strchr(statusText, ' ') + 1;
    const size_t reasonLength = statusLength - static_cast<size_t>(shownReason - statusText);
    const bool bodyFollows = !headRequest && status != 204 && status != 304 && response->remaining > 0;
    const char* heldReason = nullptr;
    if (!holdHead || bodyFollows) {
      const size_t slots = static_cast<size_t>(count) + 1;
      listed = static_cast<QRV_HEADER*>(mpoolAlloc(response->pool, sizeof(QRV_HEADER) * slots));
      // The shown reason is the response's own, unless it was cut.
      heldReason = reason[reasonLength] == '\0' ? reason : mpoolStrndup(response->pool, reason, reasonLength);
    }
    if (listed == nullptr || heldReason == nullptr) {
      size_t needed = sizeof("Connection: close\r\n\r\n");
      for (int i = 0; i < count; ++i) needed += headers[i]->nameLength + headers[i]->valueLength + 4;
      context->heldText.resize(needed + reasonLength + 1);
      text = context->heldText.data();
      std::memcpy(text, shownReason, reasonLength + 1);
      heldReason = text;
      text += reasonLength + 1;
      context->heldHeaders.resize(static_cast<size_t>(count) + 1);
      listed = context->heldHeaders.data();
    }
    context->heldReason = heldReason;
    context->heldReasonLength = static_cast<DWORD>(reasonLength);
    context->heldList = listed;
  } else {
    size_t needed = sizeof("Connection: close\r\n\r\n");
    for (int i = 0; i < count; ++i) needed += headers[i]->nameLength + headers[i]->valueLength + 4;
    context->heldStatus.assign(statusText, statusLength);
    context->heldHead.reserve(needed);
  }
  auto add = [context, &text, &listed](const char* name, size_t nameLength, const char* value, size_t valueLength) {
    if (listed != nullptr) {
      QRV_HEADER& h = *listed++;
      h.cchName = static_cast<DWORD>(nameLength);
      h.cchValue = static_cast<DWORD>(valueLength);
      if (text == nullptr) {
        h.pszName = name;
        h.pszValue = value;
        return;
      }
      h.pszName = text;
      std::memcpy(text, name, nameLength);
      text[nameLength] = '\0';
      text += nameLength + 1;
      h.pszValue = text;
      std::memcpy(text, value, valueLength);
      text[valueLength] = '\0';
      text += valueLength + 1;
      return;
    }
    context->heldHead.append(name, nameLength);
    context->heldHead.append(": ", 2);
    context->heldHead.append(value, valueLength);
    context->heldHead.append("\r\n", 2);
  };
  bool lengthSeen = false;
  int64_t announced = -1;
  bool transferEncodingSent = false;
  for (int i = 0; i < count; ++i) {
    const HTHeader* h = headers[i];
    switch (headPartOf(h)) {
      case HeadPart::kTransferEncoding:
        if (!chunked || transferEncodingSent || !isChunkedValue(h)) continue;
        transferEncodingSent = true;
        break;
      case HeadPart::kDate:
        continue;
      case HeadPart::kContentLength:
        // A chunked body never goes out with a length beside it.
        if (chunked) continue;
        if (!lengthSeen) announced = parseLength(h->value);
        lengthSeen = true;
        break;
      case HeadPart::kOther:
        break;
    }
    add(h->name, h->nameLength, h->value, h->valueLength);
  }
  if (http10 && !lengthSeen) add("Connection", 10, "close", 5);
  if (context->headAsData)
    context->heldCount = static_cast<DWORD>(listed - context->heldList);
  else
    context->heldHead.append("\r\n", 2);
  context->heldCode = static_cast<DWORD>(status);
  context->heldKeepConn = lengthSeen || chunked || status == 304 ? TRUE : FALSE;
  context->headHeld = true;
  if (!holdHead && !extSendHeldHead(context)) {
    const int code = static_cast<int>(GetLastError());
    QX_LOG(WARNING, "iis_plugin: cb_write_headers: Could not write headers, OS err: %d", code);
    return kStatusBrowserFailed;
  }
  ecb->dwHttpStatusCode = static_cast<DWORD>(status);
  context->responseStarted = 1;
  context->chunkedResponse = chunked ? 1 : 0;
  context->announcedLength = announced;
  context->bodyExpected = headRequest || status == 204 || status == 304 ? 0 : 1;
  return kStatusOk;
}

int cb_write_body(RequestInfo* info, const char* data, int length) {
  IISExtContext* context = contextOf(info);
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  if (context->disableNagle) QX_LOG(DEBUG, "iis_plugin: cb_write_body: No nagle.");
  QX_LOG(DEBUG, "iis_plugin: cb_write_body: In the write body callback");
  // Nothing to write; in chunked coding an empty chunk would end the body.
  if (length <= 0) return kStatusOk;
  QX_LOG(DEBUG, "iis_plugin: cb_write_body: Writing chunk - %d", length);
  context->responseStarted = 1;
  char sizeLine[24] = "";
  if (context->chunkedResponse) std::snprintf(sizeLine, sizeof(sizeLine), "%X\r\n", static_cast<unsigned>(length));
  if (context->headHeld) {
    // Head, chunk framing and data in one send.
    bool sent;
    if (context->chunkedResponse) {
      context->heldBody.append(sizeLine);
      context->heldBody.append(data, static_cast<size_t>(length));
      context->heldBody.append("\r\n");
      sent = extSendHeldHead(context);
    } else {
      sent = extSendHeldHead(context, data, static_cast<size_t>(length));
    }
    if (!sent) {
      QX_LOG(WARNING, "iis_plugin: cb_write_body: Response write failed, OS err: %d", static_cast<int>(GetLastError()));
      return kStatusBrowserFailed;
    }
    context->bodyBytesWritten += length;
    return kStatusOk;
  }
  if (context->chunkedResponse) {
    QX_LOG(DEBUG, "iis_plugin: cb_write_body: Writing chunk length %s", sizeLine);
    if (!writeClient(ecb, sizeLine, static_cast<DWORD>(std::strlen(sizeLine)), HSE_IO_SYNC)) {
      QX_LOG(WARNING, "iis_plugin: cb_write_body: Writing of chunked length failed, OS err: %d",
             static_cast<int>(GetLastError()));
      return kStatusBrowserFailed;
    }
    QX_LOG(DEBUG, "iis_plugin: cb_write_body: Writing chunk body - %d bytes", length);
    if (!writeClient(ecb, data, static_cast<DWORD>(length), HSE_IO_SYNC)) {
      QX_LOG(WARNING, "iis_plugin: cb_write_body: Writing of chunked response failed, OS err: %d",
             static_cast<int>(GetLastError()));
      return kStatusBrowserFailed;
    }
    context->bodyBytesWritten += length;
    QX_LOG(DEBUG, "iis_plugin: cb_write_body: Writing chunk end");
    if (!writeClient(ecb, "\r\n", 2, HSE_IO_SYNC)) {
      QX_LOG(WARNING, "iis_plugin: cb_write_body: Writing of chunk end failed, OS err: %d",
             static_cast<int>(GetLastError()));
      return kStatusBrowserFailed;
    }
    return kStatusOk;
  }
  const DWORD flags = HSE_IO_SYNC | (context->disableNagle ? HSE_IO_NODELAY : 0);
  if (!writeClient(ecb, data, static_cast<DWORD>(length), flags)) {
    QX_LOG(WARNING, "iis_plugin: cb_write_body: Response write failed, OS err: %d", static_cast<int>(GetLastError()));
    return kStatusBrowserFailed;
  }
  context->bodyBytesWritten += length;
  return kStatusOk;
}

int extSendHeldHead(IISExtContext* context, const char* body, size_t length) {
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  context->headHeld = false;
  if (body != nullptr && length > 0 && (!context->headAsData || !context->heldBody.empty())) {
    context->heldBody.append(body, length);
    body = nullptr;
    length = 0;
  }
  if (body == nullptr) {
    body = context->heldBody.data();
    length = context->heldBody.size();
  }
  if (context->headAsData) {
    QRV_RESPONSE_HEAD head{};
    head.dwStatus = context->heldCode;
    head.pszReason = context->heldReason;
    head.cchReason = context->heldReasonLength;
    head.pHeaders = context->heldList;
    head.cHeaders = context->heldCount;
    head.pbBody = reinterpret_cast<const BYTE*>(body);
    head.cbBody = static_cast<DWORD>(length);
    head.fKeepConn = context->heldKeepConn;
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_SEND_RESPONSE_HEAD, &head, nullptr, nullptr) ? 1 : 0;
  }
  context->heldHead.append(body, length);
  HSE_SEND_HEADER_EX_INFO head{};
  head.pszStatus = context->heldStatus.c_str();
  head.cchStatus = static_cast<DWORD>(context->heldStatus.size());
  head.pszHeader = context->heldHead.c_str();
  head.cchHeader = static_cast<DWORD>(context->heldHead.size());
  head.fKeepConn = context->heldKeepConn;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &head, nullptr, nullptr) ? 1 : 0;
}

int cb_relay_body(RequestInfo* info, QxSocket socket, int64_t length, int timeoutSeconds, int64_t* relayed) {
  IISExtContext* context = contextOf(info);
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  // A body this module frames in chunks needs its framing written around it.
  if (context->chunkedResponse) return kRelayNotTaken;
  // The web server's relay request holds the socket in an int.
  if (!sockFitsInt(socket)) return kRelayNotTaken;
  if (length <= 0) return webServerRelays(ecb) ? kStatusOk : kRelayNotTaken;
  // The web server sends the head before the relayed bytes only once it has it.
  if (context->headHeld && !extSendHeldHead(context)) {
    QX_LOG(WARNING, "iis_plugin: cb_relay_body: Could not write headers, OS err: %d", static_cast<int>(GetLastError()));
    return kStatusBrowserFailed;
  }
  context->responseStarted = 1;
  QRV_SOCKET_RELAY relay{};
  relay.hSocket = static_cast<int>(socket);
  relay.qwWatchToken = sockWatchToken(socket);
  relay.cbToRelay = static_cast<uint64_t>(length);
  relay.dwTimeoutMs = timeoutSeconds > 0 ? static_cast<DWORD>(timeoutSeconds) * 1000 : 0;
  const BOOL done = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_RELAY_FROM_SOCKET, &relay, nullptr, nullptr);
  const int code = done ? 0 : static_cast<int>(GetLastError());
  *relayed = static_cast<int64_t>(relay.cbRelayed);
  context->bodyBytesWritten += *relayed;
  if (done) return kStatusOk;
  if (code == ERROR_NOT_SUPPORTED && relay.cbRelayed == 0 && !relay.fSourceFailed) return kRelayNotTaken;
  if (relay.fSourceFailed && code == ERROR_INVALID_DATA && relay.cbRelayed == relay.cbToRelay) return kRelayBeyondBody;
  if (relay.fSourceFailed) {
    QX_LOG(ERROR,
           "iis_plugin: cb_relay_body: Reading the body from the app server failed after %" PRId64 " bytes, OS err: %d",
           *relayed, code);
    return kStatusCannotResend;
  }
  QX_LOG(WARNING, "iis_plugin: cb_relay_body: Response write failed, OS err: %d", code);
  return kStatusBrowserFailed;
}

const ServerCallbacks* iisServerCallbacks() {
  static const ServerCallbacks table = {cb_get_headers, cb_get_extended_info, cb_read_body, cb_write_headers,
                                        cb_write_body, cb_relay_body};
  return &table;
}

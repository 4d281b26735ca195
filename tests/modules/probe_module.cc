// A module for the host's end-to-end tests, exporting the ISAPI entry points.
// Its filter rewrites every URL that begins with "/app" to the extension path
// (keeping the query) and records the original URL in "x-orq-incoming-url" and
// in its per-request context, which it puts back into the log record. Its
// extension answers by the original URL:
//   /app/chunked      a chunked response it frames itself
//   /app/close[?N]    a response without length or framing, with keep-alive not asked
//                     for: "until the end", or N bytes in one write
//   /app/abandon?F    half an answer framed by F (length, chunked or none), then
//                     HSE_REQ_ABORTIVE_CLOSE and HSE_STATUS_ERROR; F "early": no
//                     answer at all, status 502
//   /app/large?N      N bytes with a Content-Length, in 64 KiB writes
//   /app/custom-error?S  HSE_REQ_SEND_CUSTOM_ERROR with status S
//   /app/raw          a whole response written with WriteClient
//   /app/legacy-header  HSE_REQ_SEND_RESPONSE_HEADER with a status only
//   /app/error        HSE_STATUS_ERROR without an answer
//   /app/head?N,F     head N of a table, sent in form F: "text"
//                     (HSE_REQ_SEND_RESPONSE_HEADER_EX) or "data"
//                     (HSE_REQ_QRV_SEND_RESPONSE_HEAD), with the body "body!"
//   anything else     a text/plain echo of the request as the extension sees it
// The filter also passes the fIsSecurePort it was given on in
// "x-probe-secure-port".
// Environment: PROBE_MARKER_FILE (entry points called at start and stop are
// appended to it), PROBE_REFUSE_FILTER=1 (GetFilterVersion returns FALSE),
// PROBE_FILTER_PORTS=secure or nonsecure (the filter registers for that kind
// of port only; otherwise for both).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "platform/isapi/host_support.h"
#include "platform/isapi/httpext.h"

namespace {

const char kExtensionPath[] = "/sePlugins/iisQRVPlugin_http.dll";

void mark(const char* what) {
  const char* path = std::getenv("PROBE_MARKER_FILE");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

// Reads a header or variable with the buffer protocol, starting from a buffer
// that is too small so that the size report is exercised on every read.
template <typename Get>
bool readGrowing(Get get, std::string* out) {
  char small[4];
  DWORD size = sizeof small;
  if (get(small, &size)) {
    *out = small;
    return true;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::string buffer(size, '\0');
  DWORD again = size;
  if (!get(buffer.data(), &again) || again != size) return false;
  buffer.resize(size - 1);
  *out = buffer;
  return true;
}

bool variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string* out) {
  return readGrowing([&](char* b, DWORD* s) { return ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), b, s); }, out);
}

bool send(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data) {
  DWORD length = static_cast<DWORD>(data.size());
  return ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &length, HSE_IO_SYNC) && length == data.size();
}

bool sendHead(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& headers, bool keep) {
  HSE_SEND_HEADER_EX_INFO info;
  info.pszStatus = status;
  info.cchStatus = static_cast<DWORD>(std::strlen(status));
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = keep ? TRUE : FALSE;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
}

// The whole body: the pre-read part, then ReadClient until a read of 0 bytes.
std::string readBody(EXTENSION_CONTROL_BLOCK* ecb, std::string* failure) {
  std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
  char buffer[8192];
  for (;;) {
    DWORD size = sizeof buffer;
    if (!ecb->ReadClient(ecb->ConnID, buffer, &size)) {
      *failure = std::to_string(GetLastError());
      break;
    }
    if (size == 0) break;
    body.append(buffer, size);
  }
  return body;
}

DWORD echo(EXTENSION_CONTROL_BLOCK* ecb) {
  static const char* const kVariables[] = {
      "SERVER_NAME", "SERVER_PORT", "SERVER_PORT_SECURE", "SERVER_PROTOCOL", "SERVER_SOFTWARE",
      "REQUEST_METHOD", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER", "AUTH_TYPE", "URL", "QUERY_STRING",
      "HTTP_HOST", "HTTP_X_ORQ_INCOMING_URL", "HTTP_X_TEST", "HTTP_X_PROBE_INJECT", "HTTP_X_PROBE_SECURE_PORT",
      "CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_PORT", "LOCAL_ADDR", "HTTPS", "PATH_INFO", "LOGON_USER",
      "SERVER_NAMES", "NO_SUCH_VARIABLE"};
  std::string text;
  text += "method: " + std::string(ecb->lpszMethod) + "\n";
  text += "query: " + std::string(ecb->lpszQueryString) + "\n";
  text += "path-info: " + std::string(ecb->lpszPathInfo) + "\n";
  text += "total-bytes: " + std::to_string(ecb->cbTotalBytes) + "\n";
  text += "available: " + std::to_string(ecb->cbAvailable) + "\n";
  for (const char* name : kVariables) {
    std::string value;
    if (variable(ecb, name, &value)) {
      text += std::string(name) + "=" + value + "\n";
    } else {
      text += std::string(name) + " missing " + std::to_string(GetLastError()) + "\n";
    }
  }
  std::string raw;
  variable(ecb, "ALL_RAW", &raw);
  for (size_t at = 0; (at = raw.find("\r\n", at)) != std::string::npos;) raw.replace(at, 2, "|");
  text += "ALL_RAW=" + raw + "\n";
  // The same headers as the host lists them, in ALL_RAW's layout.
  QRV_HEADER_LIST list{};
  if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_GET_HEADERS, &list, nullptr, nullptr)) {
    std::string listed;
    for (DWORD i = 0; i < list.cHeaders; ++i) {
      listed.append(list.pHeaders[i].pszName, list.pHeaders[i].cchName);
      listed += ": ";
      listed.append(list.pHeaders[i].pszValue, list.pHeaders[i].cchValue);
      listed += "|";
    }
    text += "LISTED=" + listed + "\n";
  }
  CERT_CONTEXT_EX cert;
  std::memset(&cert, 0, sizeof cert);
  unsigned char certBuffer[64];
  cert.CertContext.pbCertEncoded = certBuffer;
  cert.cbAllocated = sizeof certBuffer;
  BOOL certOk = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_CERT_INFO_EX, &cert, nullptr, nullptr);
  text += "cert: " + std::to_string(certOk) + " " + std::to_string(cert.CertContext.cbCertEncoded) + "\n";
  std::string failure;
  std::string body = readBody(ecb, &failure);
  if (!failure.empty()) text += "read-failed: " + failure + "\n";
  text += "body-length: " + std::to_string(body.size()) + "\n";
  unsigned long sum = 0;
  for (unsigned char c : body) sum += c;
  text += "body-sum: " + std::to_string(sum) + "\n";
  if (body.size() <= 4096) text += "body: " + body + "\n";
  if (!sendHead(ecb, "200 OK", "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n", true)) {
    return HSE_STATUS_ERROR;
  }
  return send(ecb, text) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

// Heads the web server must complete alike from either form.
struct TableHead {
  DWORD status;
  const char* reason;
  std::vector<std::pair<const char*, const char*>> headers;
  bool keep;
};

const std::vector<TableHead>& headTable() {
  static const std::vector<TableHead> table = {
      {200, "OK", {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}, true},
      {200, "", {{"Content-Length", "5"}}, true},
      {201, "Created Here", {{"Location", "/x"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2; Path=/"},
                             {"X-Empty", ""}, {"Content-Length", "5"}}, true},
      {404, "Not Found", {{"Content-Length", "5"}, {"Connection", "close"}}, true},
      {200, "OK", {{"Content-Length", "5"}, {"Content-Length", "7"}}, true},
      {200, "OK", {{"Transfer-Encoding", "chunked"}}, true},
      {200, "OK", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Server", "app"}, {"Keep-Alive", "timeout=5"},
                   {"Content-Length", "5"}}, true},
      {204, "No Content", {{"X-A", "1"}}, true},
      {304, "Not Modified", {{"ETag", "\"e\""}}, false},
      {200, "OK", {{"X-Many", "1"}, {"X-Many", "2"}, {"X-Many", "3"}, {"X-Many", "4"}, {"X-Many", "5"},
                   {"X-Many", "6"}, {"X-Many", "7"}, {"X-Many", "8"}, {"X-Value", "  spaced  out "}}, false},
      {599, "Odd", {}, true},
  };
  return table;
}

DWORD sendTableHead(EXTENSION_CONTROL_BLOCK* ecb, const std::string& query) {
  const size_t comma = query.find(',');
  const size_t index = std::strtoul(query.c_str(), nullptr, 10);
  if (comma == std::string::npos || index >= headTable().size()) return HSE_STATUS_ERROR;
  const TableHead& head = headTable()[index];
  const std::string form = query.substr(comma + 1);
  const bool chunked = index == 5;
  const std::string body = chunked ? "5\r\nbody!\r\n0\r\n\r\n" : "body!";
  BOOL ok = FALSE;
  if (form == "text") {
    std::string lines;
    for (const auto& h : head.headers) lines += std::string(h.first) + ": " + h.second + "\r\n";
    lines += "\r\n" + body;
    const std::string status = std::to_string(head.status) + " " + head.reason;
    ok = sendHead(ecb, status.c_str(), lines, head.keep);
  } else if (form == "data") {
    std::vector<QRV_HEADER> headers;
    for (const auto& h : head.headers) {
      headers.push_back({h.first, h.second, static_cast<DWORD>(std::strlen(h.first)), static_cast<DWORD>(std::strlen(h.second))});
    }
    QRV_RESPONSE_HEAD data{};
    data.dwStatus = head.status;
    data.pszReason = head.reason;
    data.cchReason = static_cast<DWORD>(std::strlen(head.reason));
    data.pHeaders = headers.data();
    data.cHeaders = static_cast<DWORD>(headers.size());
    data.pbBody = reinterpret_cast<const BYTE*>(body.data());
    data.cbBody = static_cast<DWORD>(body.size());
    data.fKeepConn = head.keep ? TRUE : FALSE;
    ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_SEND_RESPONSE_HEAD, &data, nullptr, nullptr);
  }
  return ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

std::string queryOf(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) mark("DllMain");
  return TRUE;
}

BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  mark("GetFilterVersion");
  const char* refuse = std::getenv("PROBE_REFUSE_FILTER");
  if (refuse != nullptr && std::strcmp(refuse, "1") == 0) {
    SetLastError(1234);
    return FALSE;
  }
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, sizeof version->lpszFilterDesc, "probe filter");
  DWORD ports = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;
  if (const char* only = std::getenv("PROBE_FILTER_PORTS")) {
    if (std::strcmp(only, "secure") == 0) ports = SF_NOTIFY_SECURE_PORT;
    if (std::strcmp(only, "nonsecure") == 0) ports = SF_NOTIFY_NONSECURE_PORT;
  }
  version->dwFlags = ports | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_LOG | SF_NOTIFY_ORDER_HIGH;
  return TRUE;
}

DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID notification) {
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification);
    std::string url;
    auto getUrl = [&](char* b, DWORD* s) { return headers->GetHeader(pfc, const_cast<char*>("url"), b, s); };
    if (!readGrowing(getUrl, &url) || !startsWith(url, "/app")) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (url == "/app/filter-error") {
      SetLastError(500);
      return SF_STATUS_REQ_ERROR;
    }
    char* kept = static_cast<char*>(pfc->AllocMem(pfc, static_cast<DWORD>(url.size() + 1), 0));
    std::memcpy(kept, url.c_str(), url.size() + 1);
    pfc->pFilterContext = kept;
    // A value with a line break must be refused; the extension reports what happened.
    BOOL injected = headers->AddHeader(pfc, const_cast<char*>("x-probe-inject:"), const_cast<char*>("a\r\nX-Evil: 1"));
    std::string injectResult = injected ? "accepted" : "refused " + std::to_string(GetLastError());
    std::string query = queryOf(url);
    std::string target = std::string(kExtensionPath) + (query.empty() ? "" : "?" + query);
    std::string path = url.substr(0, url.find('?'));
    char secure[] = {pfc->fIsSecurePort ? '1' : '0', '\0'};
    if (!headers->AddHeader(pfc, const_cast<char*>("x-orq-incoming-url:"), path.data()) ||
        !headers->AddHeader(pfc, const_cast<char*>("x-probe-secure-port:"), secure) ||
        !headers->SetHeader(pfc, const_cast<char*>("x-probe-inject:"), injectResult.data()) ||
        !headers->SetHeader(pfc, const_cast<char*>("url"), target.data())) {
      SetLastError(500);
      return SF_STATUS_REQ_ERROR;
    }
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (type == SF_NOTIFY_LOG && pfc->pFilterContext != nullptr) {
    static_cast<HTTP_FILTER_LOG*>(notification)->pszTarget = static_cast<const char*>(pfc->pFilterContext);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

BOOL WINAPI TerminateFilter(DWORD) {
  mark("TerminateFilter");
  return TRUE;
}

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = HSE_VERSION;
  std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "probe extension");
  return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string url;
  variable(ecb, "HTTP_X_ORQ_INCOMING_URL", &url);
  std::string query = ecb->lpszQueryString;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SET_FLUSH_FLAG, reinterpret_cast<LPVOID>(TRUE), nullptr, nullptr);
  if (url == "/app/chunked") {
    if (!sendHead(ecb, "200 OK", "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", true)) return HSE_STATUS_ERROR;
    bool ok = send(ecb, "5\r\nhello\r\n") && send(ecb, "7\r\n, world\r\n") && send(ecb, "0\r\n\r\n");
    return ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  }
  if (url == "/app/head-with-body") {
    // The body given after the head's empty line, ending in NUL bytes.
    static const char kHead[] = "Content-Length: 4\r\n\r\nab\0\0";
    return sendHead(ecb, "200 OK", std::string(kHead, sizeof kHead - 1), true) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  }
  if (url == "/app/close") {
    if (!sendHead(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n", false)) return HSE_STATUS_ERROR;
    std::string body = "until the end";
    if (!query.empty()) {
      body.resize(std::strtoul(query.c_str(), nullptr, 10));
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    }
    return send(ecb, body) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  }
  if (url == "/app/abandon" && query == "early") {
    ecb->dwHttpStatusCode = 502;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ABORTIVE_CLOSE, nullptr, nullptr, nullptr);
    return HSE_STATUS_ERROR;
  }
  if (url == "/app/abandon") {
    std::string framing = query == "length" ? "Content-Length: 20\r\n" : query == "chunked" ? "Transfer-Encoding: chunked\r\n" : "";
    if (!sendHead(ecb, "200 OK", "Content-Type: text/plain\r\n" + framing + "\r\n", true)) return HSE_STATUS_ERROR;
    send(ecb, query == "chunked" ? "a\r\nfirst half\r\n" : "first half");
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ABORTIVE_CLOSE, nullptr, nullptr, nullptr);
    return HSE_STATUS_ERROR;
  }
  if (url == "/app/large") {
    unsigned long long total = std::strtoull(query.c_str(), nullptr, 10);
    if (!sendHead(ecb, "200 OK", "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n", true)) {
      return HSE_STATUS_ERROR;
    }
    std::string piece(65536, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    for (unsigned long long sent = 0; sent < total;) {
      size_t n = total - sent < piece.size() ? static_cast<size_t>(total - sent) : piece.size();
      if (!send(ecb, piece.substr(0, n))) return HSE_STATUS_ERROR;
      sent += n;
    }
    return HSE_STATUS_SUCCESS;
  }
  if (url == "/app/custom-error") {
    std::string status = query + " Probe failure";
    HSE_CUSTOM_ERROR_INFO info;
    info.pszStatus = status.data();
    info.uHttpSubError = 0;
    info.fAsync = FALSE;
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &info, nullptr, nullptr) ? HSE_STATUS_SUCCESS
                                                                                                       : HSE_STATUS_ERROR;
  }
  if (url == "/app/raw") {
    return send(ecb, "HTTP/1.1 203 Raw\r\nContent-Length: 3\r\n\r\nraw") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  }
  if (url == "/app/legacy-header") {
    // The older call: a status line and no header lines, as for a bare error answer.
    char status[] = "503 Service unavailable";
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr, nullptr)
               ? HSE_STATUS_SUCCESS
               : HSE_STATUS_ERROR;
  }
  if (url == "/app/head") return sendTableHead(ecb, query);
  if (url == "/app/error") {
    ecb->dwHttpStatusCode = 503;
    return HSE_STATUS_ERROR;
  }
  return echo(ecb);
}

BOOL WINAPI TerminateExtension(DWORD) {
  mark("TerminateExtension");
  return TRUE;
}

}  // extern "C"

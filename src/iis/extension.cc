// The extension side of the module. Forwarding to the app servers is not
// part of this build yet: every request the filter took is answered 500 with
// a log line, and a request the filter did not take is refused.
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "iis/filter.h"
#include "platform/isapi/httpext.h"

namespace {

void sendResponse(EXTENSION_CONTROL_BLOCK* ecb, DWORD status, const char* statusText, const char* body) {
  char headers[128];
  std::snprintf(headers, sizeof(headers), "Content-Type: text/plain\r\nContent-Length: %u\r\n\r\n",
                static_cast<unsigned>(std::strlen(body)));
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = statusText;
  info.cchStatus = static_cast<DWORD>(std::strlen(statusText));
  info.pszHeader = headers;
  info.cchHeader = static_cast<DWORD>(std::strlen(headers));
  info.fKeepConn = TRUE;
  ecb->dwHttpStatusCode = status;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  DWORD length = static_cast<DWORD>(std::strlen(body));
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(body), &length, HSE_IO_SYNC);
}

// The filter's mark: its per-process token in the private header.
bool takenByFilter(EXTENSION_CONTROL_BLOCK* ecb) {
  char token[64];
  DWORD size = sizeof(token);
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(kVarToken), token, &size)) return false;
  token[sizeof(token) - 1] = '\0';
  const char* expected = filterGetRequestToken();
  return expected[0] != '\0' && std::strcmp(token, expected) == 0;
}

}  // namespace

extern "C" BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = HSE_VERSION;
  std::snprintf(version->lpszExtensionDesc, sizeof(version->lpszExtensionDesc), "%s",
                "ORQ QRV Plugin Extension, Version 4.x");
  return TRUE;
}

extern "C" DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  if (!takenByFilter(ecb)) {
    if (Logger* l = logFor(LOG_ERROR))
      logError(l, "iis_plugin: HttpExtensionProc: Refusing a request the filter did not take");
    sendResponse(ecb, 403, "403 Forbidden", "Forbidden\n");
    return HSE_STATUS_ERROR;
  }
  char url[4096];
  DWORD size = sizeof(url);
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("HTTP_X_ORQ_INCOMING_ENC_URL"), url, &size)) url[0] = '\0';
  url[sizeof(url) - 1] = '\0';
  if (Logger* l = logFor(LOG_ERROR))
    logError(l, "iis_plugin: HttpExtensionProc: Forwarding to application servers is not available in this build: %s", url);
  sendResponse(ecb, 500, "500 Internal Server Error", "Forwarding to application servers is not available yet\n");
  return HSE_STATUS_ERROR;
}

extern "C" BOOL WINAPI TerminateExtension(DWORD) { return TRUE; }

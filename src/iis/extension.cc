// HttpExtensionProc rebuilds the browser's request from the filter's private
// headers and the ECB and hands it to the engine. A failure becomes an error
// page only while nothing has gone to the browser; after that the browser's
// connection is ended instead, so that a cut-short answer never looks
// complete. Requests the filter did not mark with its token are refused.
#include "iis/extension.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "engine/match.h"
#include "esi/esi_monitor.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "iis/error_page.h"
#include "iis/filter.h"
#include "metrics/arm.h"
#include "platform/isapi/httpext.h"

namespace {

constexpr DWORD kUrlSize = 4096;

// The filter's private values in the header list, found in one pass rather
// than one pass for each.
enum PrivateValue { kToken, kUrl, kEncodedUrl, kHost, kPort, kStartHandle, kPrivateValueCount };

// The filter's mark: its per-process token in the private header. found:
// the token was looked for already (in the values the web server kept or
// in its header list), and foundToken is what was found.
bool takenByFilter(const IISExtContext& context, bool found, const char* foundToken) {
  const char* expected = filterGetRequestToken();
  if (expected[0] == '\0') return false;
  if (found) return foundToken != nullptr && std::strcmp(foundToken, expected) == 0;
  EXTENSION_CONTROL_BLOCK* ecb = context.ecb;
  char token[64];
  DWORD size = sizeof(token);
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(kVarToken), token, &size)) return false;
  token[size > 0 && size <= sizeof(token) ? size - 1 : sizeof(token) - 1] = '\0';
  return std::strcmp(token, expected) == 0;
}

void refuse(EXTENSION_CONTROL_BLOCK* ecb) {
  static const char kHeaders[] = "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n";
  static const char kBody[] = "Forbidden\n";
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = "403 Forbidden";
  info.cchStatus = static_cast<DWORD>(std::strlen(info.pszStatus));
  info.pszHeader = kHeaders;
  info.cchHeader = sizeof(kHeaders) - 1;
  info.fKeepConn = TRUE;
  ecb->dwHttpStatusCode = 403;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  DWORD length = sizeof(kBody) - 1;
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(kBody), &length, HSE_IO_SYNC);
}

// A URL variable: 4096 bytes first, then the size the web server asks for.
// The text lives in the call's pool; empty when it cannot be read.
char* readUrlVariable(EXTENSION_CONTROL_BLOCK* ecb, MPool* pool, const char* name) {
  static char empty[1];
  char* buffer = static_cast<char*>(mpoolAlloc(pool, kUrlSize + 3));
  if (buffer == nullptr) return empty;
  DWORD size = kUrlSize;
  if (getServerVariable(ecb, name, buffer, &size, nullptr) || size <= kUrlSize) return buffer;
  QX_LOG(WARNING, "iis_plugin: HttpExtensionProc: %s > %d. Trying again with larger buffer", name,
         static_cast<int>(kUrlSize));
  const DWORD larger = size;
  buffer = static_cast<char*>(mpoolAlloc(pool, static_cast<size_t>(larger) + 3));
  if (buffer == nullptr) return empty;
  size = larger;
  getServerVariable(ecb, name, buffer, &size, nullptr);
  return buffer;
}

// A private header of the filter (its server variable HTTP_<variable>) in
// the pool; when found, value is what the web server's kept values or its
// header list held. What does
// not fit in limit bytes with its terminator (no limit when 0) is read as
// missing, as from a buffer of that size: a WARNING, and defaultValue (or
// an empty text) instead.
char* readPrivateHeader(const IISExtContext& context, MPool* pool, const char* variable, bool found, char* value,
                        DWORD limit, const char* defaultValue) {
  static char empty[1];
  if (!found) {
    char name[64];
    std::snprintf(name, sizeof name, "HTTP_%s", variable);
    if (limit == 0) return readUrlVariable(context.ecb, pool, name);
    char* buffer = static_cast<char*>(mpoolAlloc(pool, limit));
    if (buffer == nullptr) return empty;
    DWORD size = limit;
    getServerVariable(context.ecb, name, buffer, &size, defaultValue);
    return buffer;
  }
  if (value != nullptr && (limit == 0 || std::strlen(value) < limit)) return value;
  QX_LOG(WARNING, "iis_plugin: getServerVariable: Failed to extract server variable: HTTP_%s (%d)", variable,
         value == nullptr ? ERROR_INVALID_INDEX : ERROR_INSUFFICIENT_BUFFER);
  if (defaultValue == nullptr) return empty;
  char* copy = mpoolStrdup(pool, defaultValue);
  return copy != nullptr ? copy : empty;
}

// The body came out shorter than the Content-Length passed on.
bool responseCutShort(const IISExtContext& context) {
  return context.bodyExpected && context.announcedLength >= 0 && context.bodyBytesWritten < context.announcedLength;
}

// Ends the browser's connection after a response that could not be finished:
// no final chunk, no error page, nothing that would make it look complete.
// An abortive close (a reset) also tells a browser whose answer had no length
// that it is cut; a web server without one closes the connection instead.
void abortResponse(EXTENSION_CONTROL_BLOCK* ecb, int status) {
  QX_LOG(WARNING,
         "iis_plugin: HttpExtensionProc: The response could not be finished (status %d); closing the browser "
         "connection",
         status);
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ABORTIVE_CLOSE, nullptr, nullptr, nullptr))
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CLOSE_CONNECTION, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  QX_LOG(DEBUG, "iis_plugin: GetExtensionVersion: In GetExtensionVersion");
  version->dwExtensionVersion = HSE_VERSION;
  std::snprintf(version->lpszExtensionDesc, sizeof(version->lpszExtensionDesc), "%s",
                "ORQ QRV Plugin Extension, Version 3.5");
  return TRUE;
}

extern "C" DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  QX_LOG(DEBUG, "iis_plugin: HttpExtensionProc: In HttpExtensionProc");
  IISExtContext context;
  extContextInit(&context, ecb, static_cast<int64_t>(time(nullptr)));
  extReadHeaderList(&context);
  // The texts below live in this call's pool: the engine destroys the
  // RequestInfo's own pool before it returns.
  MPool* pool = mpoolCreate();
  if (pool == nullptr) {
    const char* text = nullptr;
    const int http = errorPageStatusFor(kStatusNoMemory, &text);
    ecb->dwHttpStatusCode = static_cast<DWORD>(http);
    sendErrorMessage(ecb, http, text);
    return HSE_STATUS_ERROR;
  }
  ListedVariable listed[kPrivateValueCount] = {{kVarToken + 5},
                                               {"X_ORQ_INCOMING_URL"},
                                               {"X_ORQ_INCOMING_ENC_URL"},
                                               {"X_ORQ_INCOMING_HOST"},
                                               {"X_ORQ_INCOMING_PORT"},
                                               {"X_ORQ_INCOMING_STARTHANDLE"}};
  // Where the web server keeps the filter's values, only they count: a
  // request the filter did not take has none.
  const QRV_FILTER_VALUES* kept = nullptr;
  const bool keptByServer =
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_QRV_GET_FILTER_VALUES, &kept, nullptr, nullptr) != FALSE;
  context.filterValues = kept;
  const char* token = nullptr;
  if (keptByServer) {
    if (kept != nullptr) {
      token = kept->pszToken;
      // They last as long as the request and are only read, except the
      // encoded URL, which is cut at its query below.
      listed[kUrl].value = const_cast<char*>(kept->pszUrl);
      listed[kEncodedUrl].value = kept->pszEncodedUrl != nullptr ? mpoolStrdup(pool, kept->pszEncodedUrl) : nullptr;
      listed[kHost].value = const_cast<char*>(kept->pszHost);
      listed[kPort].value = const_cast<char*>(kept->pszPort);
    }
  } else if (context.headerList != nullptr) {
    extListedVariables(&context, pool, listed, kPrivateValueCount);
    token = listed[kToken].value;
  }
  const bool found = keptByServer || context.headerList != nullptr;
  if (!takenByFilter(context, found, token)) {
    QX_LOG(ERROR, "iis_plugin: HttpExtensionProc: Refusing a request the filter did not take");
    mpoolDestroy(pool);
    refuse(ecb);
    return HSE_STATUS_ERROR;
  }
  RequestInfo info;
  requestInfoInit(&info);

  auto privateValue = [&](PrivateValue which, DWORD limit, const char* defaultValue) {
    return readPrivateHeader(context, pool, listed[which].variable, found, listed[which].value, limit, defaultValue);
  };
  char* url = privateValue(kUrl, 0, nullptr);
  char* encodedUrl = privateValue(kEncodedUrl, 0, nullptr);
  char* host = privateValue(kHost, 512, nullptr);
  char* port = privateValue(kPort, 16, "80");
  // The filter's transaction, whose start handle only the filter can have
  // set: the browser's copies of the header were removed before.
  // Cleared only when the agent is in use: the record is over 1 KB.
  ArmRequest armRecord;
  if (ArmApplication* app = armApplicationIfCreated()) {
    armRecord = ArmRequest{};
    char handle[22] = {};
    if (context.headerList != nullptr) {
      // Set by the filter's transaction start as a header in every case.
      const char* value = keptByServer ? extListedVariable(&context, pool, listed[kStartHandle].variable)
                                       : listed[kStartHandle].value;
      if (value != nullptr) std::snprintf(handle, sizeof handle, "%s", value);
    } else {
      DWORD handleSize = sizeof handle;
      if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("HTTP_X_ORQ_INCOMING_STARTHANDLE"), handle,
                                  &handleSize))
        handle[0] = '\0';
      handle[sizeof handle - 1] = '\0';
    }
    QX_LOG(DEBUG, "iis_plugin: HttpExtensionProc: In HttpExtensionProc: startHandle = %s", handle);
    int64_t startHandle = 0;
    if (handle[0] != '\0' && parseDigits64(handle, &startHandle) && startHandle > 0) {
      armRecord.startHandle = startHandle;
      armRecord.started = 1;
      info.armRecord = &armRecord;
      info.armObject = app;
    }
  }
  // The ECB carries REQUEST_METHOD already; a web server that leaves it
  // empty (or one longer than the buffer) is asked for the variable.
  char method[32];
  const size_t ecbMethodLength = ecb->lpszMethod != nullptr ? strnlen(ecb->lpszMethod, sizeof method) : 0;
  if (ecbMethodLength > 0 && ecbMethodLength < sizeof method) {
    std::memcpy(method, ecb->lpszMethod, ecbMethodLength + 1);
  } else {
    DWORD size = sizeof(method);
    getServerVariable(ecb, "REQUEST_METHOD", method, &size, "GET");
  }

  // The filter read SERVER_PORT for this request already.
  if (kept != nullptr && kept->dwServerPort > 0 && kept->dwServerPort <= 0x7FFFFFFF) {
    info.physicalPort = static_cast<int>(kept->dwServerPort);
  } else if (!extGetServerPort(ecb, &info.physicalPort)) {
    mpoolDestroy(pool);
    return HSE_STATUS_ERROR;
  }

  const int64_t now = context.requestTime;
  char* question = std::strchr(encodedUrl, '?');
  if (question != nullptr) {
    *question = '\0';
    info.queryString = question + 1;
  }
  info.encodedUri = encodedUrl;
  // The filter passes the canonical path escaped; it is matched decoded. A
  // web server that keeps the filter's values holds the decoded form too,
  // in request memory the filter allocated, which matching may cut at ';'
  // in place as it does the pool's copy.
  char* decoded = kept != nullptr ? const_cast<char*>(kept->pszDecodedUrl) : nullptr;
  info.uri = url[0] == '\0' ? nullptr : decoded != nullptr ? decoded : decodeURI(pool, url);
  info.hostname = host;
  info.logicalPort = textToInt(port);
  info.method = method;
  info.requestTime = now;
  info.serverContext = &context;
  // The filter's route, chosen for this host, port and path.
  if (kept != nullptr) info.routeDecision = static_cast<const RouteDecision*>(kept->pvRouteDecision);

  Config* config = queltaGetConfig();
  const bool noFlush = config != nullptr && configGetIISDisableFlushFlag(config);
  queltaReleaseConfig(config);
  if (noFlush) {
    QX_LOG(TRACE, "iis_plugin: Flush Flag disabled.");
  } else {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SET_FLUSH_FLAG, reinterpret_cast<LPVOID>(TRUE), nullptr, nullptr);
    QX_LOG(TRACE, "iis_plugin: Set Flush flag %d", static_cast<int>(GetLastError()));
  }

  const int status = queltaHandleRequest(&info);
  if (question != nullptr) *question = '?';
  if (info.servedBy[0] != '\0') {
    // Operators see in the web server's own log which app server answered.
    char parameter[80];
    const size_t n = strnlen(info.servedBy, sizeof parameter - 8);
    std::memcpy(parameter, "server=", 7);
    std::memcpy(parameter + 7, info.servedBy, n);
    parameter[7 + n] = '\0';
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, parameter, nullptr, nullptr);
  }
  mpoolDestroy(pool);
  return extensionFinishRequest(&context, status);
}

DWORD extensionFinishRequest(IISExtContext* context, int status) {
  EXTENSION_CONTROL_BLOCK* ecb = context->ecb;
  bool abort = status != kStatusOk && context->responseStarted;
  if (status == kStatusOk && responseCutShort(*context)) {
    QX_LOG(ERROR, "iis_plugin: HttpExtensionProc: The response ended after %" PRId64 " of %" PRId64 " bytes",
           context->bodyBytesWritten, context->announcedLength);
    status = kStatusBrowserFailed;
    abort = true;
  } else if (status == kStatusOk && context->headHeld) {
    // Nothing was written after the head: it leaves now, with the last
    // chunk when the body is chunked.
    if (context->chunkedResponse) context->heldBody.append("0\r\n\r\n");
    if (!extSendHeldHead(context)) {
      QX_LOG(WARNING, "iis_plugin: HttpExtensionProc: Could not write headers, OS err: %d",
             static_cast<int>(GetLastError()));
      status = kStatusBrowserFailed;
      abort = true;
    }
  } else if (status == kStatusOk && context->chunkedResponse) {
    QX_LOG(DEBUG, "iis_plugin: HttpExtensionProc: Writing zero length chunk");
    DWORD length = 5;
    if (!ecb->WriteClient(ecb->ConnID, const_cast<char*>("0\r\n\r\n"), &length, HSE_IO_SYNC)) {
      QX_LOG(WARNING, "iis_plugin: HttpExtensionProc: Writing of zero length chunk failed, OS err: %d",
             static_cast<int>(GetLastError()));
      status = kStatusBrowserFailed;
      abort = true;
    }
  }
  if (status == kStatusOk) return HSE_STATUS_SUCCESS;
  if (abort) {
    abortResponse(ecb, status);
    return HSE_STATUS_ERROR;
  }
  const char* text = nullptr;
  const int http = errorPageStatusFor(status, &text);
  ecb->dwHttpStatusCode = static_cast<DWORD>(http);
  sendErrorMessage(ecb, http, text);
  return HSE_STATUS_ERROR;
}

// The web server may unload the module next: no monitor thread may be left
// running its code.
extern "C" BOOL WINAPI TerminateExtension(DWORD) {
  esiMonitorStop(kEsiMonitorStopSeconds);
  return TRUE;
}

// The module's start and its request filter: the location file beside the
// module names the configuration file; GetFilterVersion starts the engine;
// every request passes checkRequest, which marks and rewrites the requests an
// app server should handle so that the web server runs the extension on
// them. Module state is written once before any request and read-only after.
#pragma once

#include <cstddef>

#include "platform/isapi/host_support.h"
#include "platform/isapi/httpfilt.h"

// The extension's path that taken requests are rewritten to.
inline constexpr const char kExtensionPath[] = "/sePlugins/iisQRVPlugin_http.dll";
// The location file beside the module.
inline constexpr const char kLocationFileName[] = "plugin-cfg.loc";

// The private headers from the filter to the extension, with the server
// variables the extension reads them back as.
inline constexpr const char kHeaderEncUrl[] = "x-orq-incoming-enc-url:";
inline constexpr const char kHeaderUrl[] = "x-orq-incoming-url:";
inline constexpr const char kHeaderHost[] = "x-orq-incoming-host:";
inline constexpr const char kHeaderPort[] = "x-orq-incoming-port:";
inline constexpr const char kHeaderToken[] = "x-orq-incoming-token:";
inline constexpr const char kVarToken[] = "HTTP_X_ORQ_INCOMING_TOKEN";

// Per-request filter block, held as the request's filter context.
struct IISReqBlock {
  char* receivedUrl;  // the URL as received, query included; web-server memory
  void* armRecord;     // the request's ArmRequest, from the filter's start to the log notification
};

DWORD checkRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers);
// serverPortOut (when given): SERVER_PORT as a number as it was read here, 0
// when it is not a positive number; portSecureOut: whether SERVER_PORT_SECURE
// was "1"; logicalPortOut: the number `port` holds as text. SERVER_NAME is
// read only for a request without a Host header. listed: the web server's
// header list (filterListHeaders), where the Host header is looked up
// rather than asked for; null: GetHeader.
int get_host_and_port(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, char* host, size_t hostSize,
                      char* port, size_t portSize, int* serverPortOut = nullptr, bool* portSecureOut = nullptr,
                      int* logicalPortOut = nullptr, const QRV_HEADER_LIST* listed = nullptr);
int filterGetServerPort(HTTP_FILTER_CONTEXT* pfc, int* portOut);

// Reads the location file that sits beside `moduleFileName` into the module's
// config file name. DllMain calls it; exposed for tests.
void filterReadLocationFile(const char* moduleFileName);
const char* filterGetConfigFileName();
// The error-page directory read at filter start, or null.
const char* filterGetErrorPageDirectory();
// Reads the error-page directory from the registry: the text (the caller
// frees it) when it is there and at most 448 characters long, else null.
// GetFilterVersion reads it once; exposed for tests.
char* filterReadErrorPageDirectory();
// The notification order flag for an IISPluginPriority (0 high, 1 medium,
// 2 low; any other value high), told at DEBUG.
DWORD filterNotifyOrder(int priority);

// The per-process secret that marks requests the filter took, so that the
// extension can refuse requests that reached it any other way.
const char* filterGetRequestToken();
// Removes every browser header whose server variable would be one of the
// filter's private ones ("x-orq-incoming-..." spelled with '-' or '_').
// listed: the web server's header list, still valid (no header changed
// since it was taken); null: it is asked for here.
int filterRemoveForgedHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                              const QRV_HEADER_LIST* listed = nullptr);
// The web server's list of the request's headers (SF_REQ_QRV_GET_HEADERS);
// false, with an empty list, from a web server that offers none.
bool filterListHeaders(HTTP_FILTER_CONTEXT* pfc, QRV_HEADER_LIST* list);

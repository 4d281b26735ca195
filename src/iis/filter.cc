#include "iis/filter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <random>

#include <strings.h>

#include "config/config.h"
#include "config/config_check.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/engine.h"
#include "engine/match.h"
#include "engine/partition_table.h"
#include "esi/esi_monitor.h"
#include "foundation/canonical_path.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "iis/callbacks.h"
#include "iis/filter_arm.h"
#include "iis/filter_variable.h"
#include "iis/status_page.h"
#include "platform/isapi/host_support.h"
#include "platform/loader.h"
#include "platform/paths.h"

namespace {

constexpr size_t kMaxConfigFileName = 260;
constexpr size_t kMaxErrorPageDirectory = 448;
constexpr DWORD kUrlBufferSize = 4096;

// Module state: written by DllMain and GetFilterVersion before any request.
char configFileName[kMaxConfigFileName + 1];
char* errorPageDirectory;
char requestToken[33];
size_t requestTokenLength;

// Why the location file named no configuration file, for a start that fails:
// the path tried (empty when the module's own file name was not found) and
// the error of its open (0 when it was read and held nothing).
char locationFile[kMaxConfigFileName + sizeof(kLocationFileName) + 1];
int locationError;

// Copies up to size - 1 bytes and always terminates.
void copyBounded(char* out, size_t size, const char* in) {
  size_t n = std::strlen(in);
  if (n >= size) n = size - 1;
  std::memcpy(out, in, n);
  out[n] = '\0';
}

void makeRequestToken() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i += 8) {
    unsigned v = random();
    for (int j = 0; j < 8; ++j) requestToken[i + j] = kHex[(v >> (4 * j)) & 0xF];
  }
  requestToken[32] = '\0';
  requestTokenLength = 32;
}

// "x-orq-incoming-..." in either spelling, as the server variable would read.
bool isPrivateHeaderName(const char* name, size_t length) {
  static const char kPrefix[] = "X_ORQ_INCOMING_";
  const size_t prefixLength = sizeof(kPrefix) - 1;
  if (length < prefixLength) return false;
  for (size_t i = 0; i < prefixLength; ++i) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    if (c == '-') c = '_';
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// Both failures of the filter's start are also told on the standard error
// stream: the configured log is not open yet, so the log cannot carry them.
void startFailure(const char* text) {
  QX_LOG(ERROR, "%s", text);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

// Says which file stopped the start and why, before the failure itself.
void explainMissingConfig(int openError) {
  char text[2 * sizeof locationFile + 256];
  if (configFileName[0] != '\0') {
    std::snprintf(text, sizeof text, "iis_plugin: GetFilterVersion: Cannot open the configuration file %s named in %s: %s",
                  configFileName, locationFile, std::strerror(openError));
  } else if (locationFile[0] == '\0') {
    std::snprintf(text, sizeof text, "iis_plugin: GetFilterVersion: The module's own file name is unknown, so %s beside "
                  "it cannot be found", kLocationFileName);
  } else if (locationError != 0) {
    std::snprintf(text, sizeof text, "iis_plugin: GetFilterVersion: Cannot read the location file %s: %s", locationFile,
                  std::strerror(locationError));
  } else {
    std::snprintf(text, sizeof text, "iis_plugin: GetFilterVersion: The location file %s is empty; it must hold the "
                  "path of the configuration file", locationFile);
  }
  startFailure(text);
}

}  // namespace

void filterReadLocationFile(const char* moduleFileName) {
  char path[kMaxConfigFileName + sizeof(kLocationFileName) + 1];
  const size_t dirLength = pathDirectoryLength(moduleFileName);
  if (dirLength + sizeof(kLocationFileName) > sizeof(path)) {
    QX_LOG(DEBUG, "iis_plugin: DllMain: could not open loc file %s.", moduleFileName);
    copyBounded(locationFile, sizeof locationFile, moduleFileName);
    locationError = ENAMETOOLONG;
    return;
  }
  std::memcpy(path, moduleFileName, dirLength);
  std::memcpy(path + dirLength, kLocationFileName, sizeof(kLocationFileName));
  copyBounded(locationFile, sizeof locationFile, path);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    locationError = errno;
    QX_LOG(DEBUG, "iis_plugin: DllMain: could not open loc file %s.", path);
    return;
  }
  char text[kMaxConfigFileName + 1];
  size_t n = std::fread(text, 1, kMaxConfigFileName, f);
  locationError = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (n == 0) {
    QX_LOG(DEBUG, "iis_plugin: DllMain: invalid loc file.");
    return;
  }
  locationError = 0;
  text[n] = '\0';
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
  copyBounded(configFileName, sizeof(configFileName), text);
  QX_LOG(DEBUG, "iis_plugin: DllMain: plugin config filename is ==>%s<==.", configFileName);
}

const char* filterGetConfigFileName() { return configFileName; }

const char* filterGetErrorPageDirectory() { return errorPageDirectory; }

const char* filterGetRequestToken() { return requestToken; }

char* filterReadErrorPageDirectory() {
  size_t size = 0;
  bool ok = GetIISErrorLocation(nullptr, &size) == 1;
  char* directory = nullptr;
  if (ok) {
    directory = static_cast<char*>(std::malloc(size + 1));
    if (directory == nullptr) {
      QX_LOG(DEBUG, "iis_plugin: GetFilterVersion: run of of space when malloc(%d).", static_cast<int>(size + 1));
      ok = false;
    }
  }
  if (ok) {
    ok = GetIISErrorLocation(directory, &size) == 1;
    if (ok) {
      directory[size < 1 ? 0 : size] = '\0';
      QX_LOG(DEBUG, "iis_plugin: GetFilterVersion: IIS error Location is %s.", directory);
      if (std::strlen(directory) > kMaxErrorPageDirectory) {
        QX_LOG(DEBUG, "iis_plugin: GetFilterVersion: error, the path location is too long.");
        ok = false;
      }
    }
  }
  if (!ok) {
    std::free(directory);
    QX_LOG(DEBUG, "iis_plugin: GetFilterVersion: get error when load error location.");
    return nullptr;
  }
  return directory;
}

DWORD filterNotifyOrder(int priority) {
  DWORD order = SF_NOTIFY_ORDER_HIGH;
  const char* orderText = "iis_plugin: GetFilterVersion: Filter priority set to HIGH (default)";
  switch (priority) {
    case 0: orderText = "iis_plugin: GetFilterVersion: Filter priority set to HIGH"; break;
    case 1:
      order = SF_NOTIFY_ORDER_MEDIUM;
      orderText = "iis_plugin: GetFilterVersion: Filter priority set to MEDIUM";
      break;
    case 2:
      order = SF_NOTIFY_ORDER_LOW;
      orderText = "iis_plugin: GetFilterVersion: Filter priority set to LOW";
      break;
    default: break;
  }
  QX_LOG(DEBUG, "%s", orderText);
  return order;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  logSetCurrent(logGetStartupLogger());
  QX_LOG(DEBUG, "iis_plugin: DllMain: >>>>>>>>>> starting....");
  if (configFileName[0] != '\0') {
    QX_LOG(DEBUG, "iis_plugin: DllMain: plugin config file name already set to %s", configFileName);
  } else {
    char moduleFileName[kMaxConfigFileName + 1];
    if (loaderModuleFileName(moduleFileName, sizeof(moduleFileName)) == 0) {
      QX_LOG(DEBUG, "iis_plugin: DllMain: Could not find the dll filename.");
    } else {
      QX_LOG(DEBUG, "iis_plugin: DllMain: module filename is %s", moduleFileName);
      filterReadLocationFile(moduleFileName);
    }
  }
  QX_LOG(DEBUG, "iis_plugin: DllMain: <<<<<<<<<< done.");
  return TRUE;
}

extern "C" BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  QX_LOG(DEBUG, "iis_plugin: GetFilterVersion: In GetFilterVersion");
  queltaSetServerCallbacks(iisServerCallbacks());
  FILE* probe = configFileName[0] != '\0' ? std::fopen(configFileName, "r") : nullptr;
  if (probe == nullptr) {
    explainMissingConfig(errno);
    startFailure("iis_plugin: GetFilterVersion: Failed to get the config file");
    return FALSE;
  }
  std::fclose(probe);

  const QueltaStartArgs args = {configFileName, "IIS"};
  if (queltaInit(&args) != kStatusOk) {
    // The reading told its reasons to a log that was not open yet (or to the
    // one the file names); read the file once more as a check, so that they
    // reach the console with their lines.
    configCheckFile(configFileName, LOG_ERROR, stderr);
    startFailure("iis_plugin: GetFilterVersion: Failed to initialize quelta");
    return FALSE;
  }
  if (errorPageDirectory == nullptr) errorPageDirectory = filterReadErrorPageDirectory();
  if (requestToken[0] == '\0') makeRequestToken();

  Config* config = queltaGetConfig();
  const int priority = configGetIISPluginPriority(config);
  queltaReleaseConfig(config);
  const DWORD order = filterNotifyOrder(priority);

  version->dwFilterVersion = HTTP_FILTER_REVISION;
  copyBounded(version->lpszFilterDesc, sizeof(version->lpszFilterDesc), "ORQ QRV Plugin Filter, Version 4.x");
  version->dwFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_LOG | SF_NOTIFY_PREPROC_HEADERS | order;
  return TRUE;
}

extern "C" DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID notification) {
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      QX_LOG(DEBUG, "iis_plugin: HttpFilterProc: In HttpFilterProc for SF_NOTIFY_PREPROC_HEADERS");
      return checkRequest(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));
    case SF_NOTIFY_LOG: {
      QX_LOG(DEBUG, "iis_plugin: HttpFilterProc: In HttpFilterProc for SF_NOTIFY_LOG");
      IISReqBlock* block = static_cast<IISReqBlock*>(pfc->pFilterContext);
      if (block != nullptr && block->receivedUrl != nullptr)
        static_cast<HTTP_FILTER_LOG*>(notification)->pszTarget = block->receivedUrl;
      if (block != nullptr && block->armRecord != nullptr)
        iis_armStop(&block->armRecord, static_cast<HTTP_FILTER_LOG*>(notification)->dwHttpStatus);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    default:
      QX_LOG(DEBUG, "iis_plugin: HttpFilterProc: In HttpFilterProc for %d", static_cast<int>(type));
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

extern "C" BOOL WINAPI TerminateFilter(DWORD) {
  QX_LOG(DEBUG, "iis_plugin: TerminateFilter");
  // Either entry point may be the last the module sees.
  esiMonitorStop(kEsiMonitorStopSeconds);
  iis_armTerminate();
  return TRUE;
}

int filterGetServerPort(HTTP_FILTER_CONTEXT* pfc, int* portOut) {
  if (pfc == nullptr || portOut == nullptr) {
    QX_LOG(ERROR, "iis_plugin: filterGetServerPort: Bad parameter (%p, %p).", static_cast<void*>(pfc),
           static_cast<void*>(portOut));
    return 0;
  }
  char port[32];
  if (!filterReadVariable(pfc, "SERVER_PORT", port, sizeof(port), nullptr)) {
    const int code = static_cast<int>(GetLastError());
    QX_LOG(ERROR, "iis_plugin: filterGetServerPort: Couldn't get SERVER_PORT: %d.", code);
    return 0;
  }
  const int n = textToInt(port);
  if (n == 0) {
    QX_LOG(ERROR, "iis_plugin: filterGetServerPort: non-numeric port? '%s'", port);
    return 0;
  }
  *portOut = n;
  return 1;
}

namespace {

constexpr size_t kHostHeaderBufferSize = 512;

// The Host header as GetHeader gives it into a buffer of
// kHostHeaderBufferSize bytes, taken from the web server's list instead: 1
// with the value, 0 when the header is absent or does not fit, -1 when
// there are several (GetHeader joins them: ask it).
int listedHostHeader(const QRV_HEADER_LIST& list, const char** value) {
  const QRV_HEADER* found = nullptr;
  for (DWORD i = 0; i < list.cHeaders; ++i) {
    const QRV_HEADER& h = list.pHeaders[i];
    if (h.cchName != 4 || strncasecmp(h.pszName, "Host", 4) != 0) continue;
    if (found != nullptr) return -1;
    found = &h;
  }
  if (found == nullptr || found->cchValue >= kHostHeaderBufferSize) return 0;
  *value = found->pszValue;
  return 1;
}

}  // namespace

int get_host_and_port(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, char* host, size_t hostSize,
                      char* port, size_t portSize, int* serverPortOut, bool* portSecureOut, int* logicalPortOut,
                      const QRV_HEADER_LIST* listed) {
  char secure[5];
  if (!filterReadVariable(pfc, "SERVER_PORT_SECURE", secure, sizeof(secure), nullptr)) {
    QX_LOG(DEBUG, "iis_plugin: get_host_and_port: Couldn't get SERVER_PORT_SECURE, defaulting to no.");
    copyBounded(secure, sizeof(secure), "0");
  }
  if (portSecureOut != nullptr) *portSecureOut = std::strcmp(secure, "1") == 0;
  const char* scheme = secure[0] == '0' ? "http" : "https";

  char serverPort[16];
  DWORD portSizeReported = 0;
  if (!filterReadVariable(pfc, "SERVER_PORT", serverPort, sizeof(serverPort), &portSizeReported)) {
    QX_LOG(WARNING, "iis_plugin: get_host_and_port: Server name or port too big (%d, %d)", 0,
           static_cast<int>(portSizeReported));
    return 0;
  }
  const int serverPortNumber = textToInt(serverPort);
  if (serverPortOut != nullptr) *serverPortOut = serverPortNumber > 0 ? serverPortNumber : 0;

  char hostHeader[kHostHeaderBufferSize];
  const char* hostValue = nullptr;
  const int found = listed != nullptr ? listedHostHeader(*listed, &hostValue) : -1;
  if (found < 0) {
    DWORD hostHeaderSize = sizeof(hostHeader);
    if (headers->GetHeader(pfc, const_cast<char*>("Host:"), hostHeader, &hostHeaderSize)) {
      hostHeader[sizeof(hostHeader) - 1] = '\0';
      hostValue = hostHeader;
    }
  }
  int portNumber = serverPortNumber;
  if (hostValue != nullptr) {
    // The header names the host itself: SERVER_NAME, the default for a
    // request without one, is not asked for.
    if (!parseHostHeader(hostValue, scheme, host, static_cast<int>(hostSize), &portNumber, "", serverPortNumber))
      return 0;
    // Digits by hand: a formatted print costs more than the rest of this.
    char digits[16];
    char* p = digits + sizeof digits;
    unsigned v = portNumber < 0 ? 0u - static_cast<unsigned>(portNumber) : static_cast<unsigned>(portNumber);
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (portNumber < 0) *--p = '-';
    const size_t length = static_cast<size_t>(digits + sizeof digits - p);
    if (length >= portSize) {
      QX_LOG(ERROR, "iis_plugin: get_host_and_port: Couldn't fit port in buffer.");
      return 0;
    }
    std::memcpy(port, p, length);
    port[length] = '\0';
  } else {
    char serverName[512];
    DWORD nameSize = 0;
    if (!filterReadVariable(pfc, "SERVER_NAME", serverName, sizeof(serverName), &nameSize)) {
      QX_LOG(WARNING, "iis_plugin: get_host_and_port: Server name or port too big (%d, %d)", static_cast<int>(nameSize),
             static_cast<int>(portSizeReported));
      return 0;
    }
    copyBounded(host, hostSize, serverName);
    copyBounded(port, portSize, serverPort);
  }
  if (logicalPortOut != nullptr) *logicalPortOut = portNumber;
  QX_LOG(DEBUG, "iis_plugin: get_host_and_port: Host '%s', port '%s'", host, port);
  return 1;
}

// The removal of the browser's copies when the web server lists the
// headers: their names ("Name:") are copied first, as each removal changes
// the list.
int removeListedForgedHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                              const QRV_HEADER_LIST& list) {
  size_t bytes = 0;
  for (DWORD i = 0; i < list.cHeaders; ++i) {
    const QRV_HEADER& h = list.pHeaders[i];
    if (isPrivateHeaderName(h.pszName, h.cchName)) bytes += h.cchName + 2;
  }
  if (bytes == 0) return 1;
  if (bytes > 0xFFFFFFFFu) return 0;
  char* names = static_cast<char*>(pfc->AllocMem(pfc, static_cast<DWORD>(bytes), 0));
  if (names == nullptr) return 0;
  char* end = names;
  for (DWORD i = 0; i < list.cHeaders; ++i) {
    const QRV_HEADER& h = list.pHeaders[i];
    if (!isPrivateHeaderName(h.pszName, h.cchName)) continue;
    std::memcpy(end, h.pszName, h.cchName);
    end += h.cchName;
    *end++ = ':';
    *end++ = '\0';
  }
  for (char* name = names; name < end; name += std::strlen(name) + 1)
    if (!headers->SetHeader(pfc, name, const_cast<char*>(""))) return 0;
  return 1;
}

bool filterListHeaders(HTTP_FILTER_CONTEXT* pfc, QRV_HEADER_LIST* list) {
  *list = QRV_HEADER_LIST{};
  return pfc->ServerSupportFunction(pfc, SF_REQ_QRV_GET_HEADERS, list, 0, 0) && list->pHeaders != nullptr;
}

int filterRemoveForgedHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                              const QRV_HEADER_LIST* listed) {
  if (listed != nullptr) return removeListedForgedHeaders(pfc, headers, *listed);
  QRV_HEADER_LIST list{};
  if (filterListHeaders(pfc, &list)) return removeListedForgedHeaders(pfc, headers, list);
  char small[4096];
  char* raw = small;
  DWORD size = sizeof(small);
  if (!pfc->GetServerVariable(pfc, const_cast<char*>("ALL_RAW"), raw, &size)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return 0;
    raw = static_cast<char*>(pfc->AllocMem(pfc, size + 1, 0));
    if (raw == nullptr) return 0;
    DWORD again = size + 1;
    if (!pfc->GetServerVariable(pfc, const_cast<char*>("ALL_RAW"), raw, &again)) return 0;
    size = again;
  }
  raw[size > 0 ? size - 1 : 0] = '\0';
  for (char* line = raw; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    char* colon = std::strchr(line, ':');
    if (colon != nullptr && (end == nullptr || colon < end) && isPrivateHeaderName(line, static_cast<size_t>(colon - line))) {
      char name[512];
      const size_t n = static_cast<size_t>(colon - line) + 1;  // the ':' included
      if (n < sizeof(name)) {
        std::memcpy(name, line, n);
        name[n] = '\0';
        if (!headers->SetHeader(pfc, name, const_cast<char*>(""))) return 0;
      } else {
        return 0;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return 1;
}

namespace {

// The filter's values for the extension, in the order of their record, with
// their lengths.
struct FilterValueTexts {
  const char* texts[6];
  size_t lengths[6];
};

size_t filterValuesBytes(const FilterValueTexts& values) {
  size_t bytes = sizeof(QRV_FILTER_VALUES);
  for (const size_t length : values.lengths) bytes += length + 1;
  return bytes;
}

// Hands the web server the filter's values for the extension, copied into
// memory (filterValuesBytes of it) that lasts as long as the request. False
// when it does not take them: the headers carry them then.
bool keepFilterValues(HTTP_FILTER_CONTEXT* pfc, char* memory, const FilterValueTexts& kept, int serverPort,
                      bool portSecure, const RouteDecision* decision) {
  auto* values = reinterpret_cast<QRV_FILTER_VALUES*>(memory);
  char* text = memory + sizeof(QRV_FILTER_VALUES);
  const CHAR** fields[] = {&values->pszUrl,  &values->pszEncodedUrl, &values->pszHost,
                           &values->pszPort, &values->pszToken,      &values->pszDecodedUrl};
  static_assert(std::size(fields) == std::size(FilterValueTexts{}.texts));
  for (size_t i = 0; i < std::size(fields); ++i) {
    std::memcpy(text, kept.texts[i], kept.lengths[i]);
    text[kept.lengths[i]] = '\0';
    *fields[i] = text;
    text += kept.lengths[i] + 1;
  }
  values->dwServerPort = serverPort > 0 ? static_cast<DWORD>(serverPort) : 0;
  values->fPortSecureRead = TRUE;
  values->fPortSecure = portSecure ? TRUE : FALSE;
  values->pvRouteDecision = decision;
  return pfc->ServerSupportFunction(pfc, SF_REQ_QRV_SET_FILTER_VALUES, values, 0, 0) != FALSE;
}

}  // namespace

// A request for the app servers whose path cannot be read one way only: the
// browser is told so, and the web server does not serve it either.
DWORD refuseRequest(HTTP_FILTER_CONTEXT* pfc) {
  static const char kAnswer[] =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 50\r\nConnection: close\r\n\r\n"
      "<html><body><h1>400 Bad Request</h1></body></html>";
  DWORD length = sizeof kAnswer - 1;
  pfc->WriteClient(pfc, const_cast<char*>(kAnswer), &length, 0);
  return SF_STATUS_REQ_FINISHED;
}

DWORD checkRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
  QX_LOG(DEBUG, "iis_plugin: checkRequest: In checkRequest");
  RequestInfo info{};
  info.dwlmStatus = kDwlmStatusInitial;
  MPool* poolA = mpoolCreate();
  if (poolA == nullptr) {
    SetLastError(500);
    return SF_STATUS_REQ_ERROR;
  }

  char* url = static_cast<char*>(mpoolAlloc(poolA, kUrlBufferSize + 3));
  DWORD size = kUrlBufferSize;
  if (url == nullptr || !headers->GetHeader(pfc, const_cast<char*>("url"), url, &size)) {
    const int code = static_cast<int>(GetLastError());
    if (url == nullptr || size <= kUrlBufferSize) {
      QX_LOG(WARNING, "iis_plugin: checkRequest: Couldn't get url error = %d", code);
      mpoolDestroy(poolA);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    QX_LOG(WARNING, "iis_plugin: checkRequest: URL size is %d. Allocating additional memory.", static_cast<int>(size));
    url = static_cast<char*>(mpoolAlloc(poolA, static_cast<size_t>(size) + 3));
    DWORD again = size;
    if (url == nullptr || !headers->GetHeader(pfc, const_cast<char*>("url"), url, &again)) {
      QX_LOG(WARNING, "iis_plugin: checkRequest: Couldn't get url.  error = %d", static_cast<int>(GetLastError()));
      mpoolDestroy(poolA);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    size = again;
  }
  url[size] = '\0';

  char host[512];
  char port[16];
  // The web server's list of the headers, where it offers one, serves the
  // Host header and the removal of forged private headers: no header of the
  // request changes before that removal.
  QRV_HEADER_LIST list;
  const QRV_HEADER_LIST* listed = filterListHeaders(pfc, &list) ? &list : nullptr;
  // SERVER_PORT is read once; only a port that is not a number is read
  // again, for the error that names it.
  bool portSecure = false;
  if (!get_host_and_port(pfc, headers, host, sizeof(host), port, sizeof(port), &info.physicalPort, &portSecure,
                         &info.logicalPort, listed) ||
      (info.physicalPort == 0 && !filterGetServerPort(pfc, &info.physicalPort))) {
    SetLastError(500);
    mpoolDestroy(poolA);
    return SF_STATUS_REQ_ERROR;
  }

  info.hostname = host;
  // One pool for the filter's texts and the engine's: the request's life
  // here is one call.
  info.pool = poolA;
  info.requestTime = static_cast<int64_t>(time(nullptr));
  char* question = std::strchr(url, '?');
  if (question != nullptr) {
    *question = '\0';
    info.queryString = question + 1;
  }
  // Routes are matched on the path as the app servers will resolve it, and
  // that same path is what they get. A path that cannot be made unambiguous
  // is still decoded plainly, only to tell whether it was meant for them.
  CanonicalPath canonical{};
  const int canonicalResult = canonicalPath(info.pool, url, &canonical);
  // A path whose escapes are broken is matched as it came, so that one meant
  // for the app servers is refused rather than served from the web server's
  // own files.
  if (canonicalResult == kPathCanonical)
    info.uri = canonical.decoded;
  else if (canonicalResult == kPathRefused)
    info.uri = decodeURI(info.pool, url);
  else if (url[0] == '/')
    info.uri = url;
  pfc->pFilterContext = nullptr;

  // The module's own status page is answered here and goes nowhere else.
  DWORD statusPageResult = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (info.uri != nullptr && filterAnswerStatusPage(pfc, info.uri, info.queryString, &statusPageResult)) {
    mpoolDestroy(poolA);
    return statusPageResult;
  }

  // The best route is chosen here, once: the extension takes it when its
  // request pins the same Config.
  RouteDecision decision;
  const bool taken = info.uri != nullptr && queltaShouldHandleRequest(&info, &decision) == kStatusOk;
  if (!taken) {
    mpoolDestroy(poolA);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (canonicalResult != kPathCanonical) {
    QX_LOG(WARNING, "iis_plugin: checkRequest: Refusing a path for the app servers (%s): %s", canonical.reason, url);
    mpoolDestroy(poolA);
    return refuseRequest(pfc);
  }
  // What goes on: the canonical path, escaped, with the query as it came.
  // The URL is measured once: the query is its tail.
  const size_t urlLength = question != nullptr ? static_cast<size_t>(question - url) + 1 + std::strlen(question + 1)
                                               : std::strlen(url);
  const size_t pathLength = canonical.encodedLength;
  const size_t queryLength = question != nullptr ? urlLength - static_cast<size_t>(question + 1 - url) : 0;
  char* forwarded = static_cast<char*>(mpoolAlloc(poolA, pathLength + queryLength + 2));
  if (question != nullptr) *question = '?';
  if (forwarded == nullptr) {
    mpoolDestroy(poolA);
    SetLastError(500);
    return SF_STATUS_REQ_ERROR;
  }
  std::memcpy(forwarded, canonical.encoded, pathLength + 1);
  if (question != nullptr) {
    forwarded[pathLength] = '?';
    std::memcpy(forwarded + pathLength + 1, question + 1, queryLength + 1);
  }

  QX_LOG(DEBUG, "iis_plugin: checkRequest: Quelta will handle: %s", url);
  bool ok = true;
  const size_t forwardedLength = question != nullptr ? pathLength + 1 + queryLength : pathLength;
  const FilterValueTexts keptTexts = {
      {canonical.encoded, forwarded, info.hostname, port, requestToken, canonical.decoded},
      {pathLength, forwardedLength, std::strlen(info.hostname), std::strlen(port), requestTokenLength,
       canonical.decodedLength}};
  // The block, the route decision, the values kept with the request and the
  // URL the block keeps, in one piece of the request's memory.
  static_assert(sizeof(IISReqBlock) % alignof(RouteDecision) == 0);
  static_assert(sizeof(RouteDecision) % alignof(QRV_FILTER_VALUES) == 0);
  const size_t valuesBytes = filterValuesBytes(keptTexts);
  const size_t blockBytes = sizeof(IISReqBlock) + sizeof(RouteDecision) + valuesBytes + urlLength + 1;
  char* memory =
      blockBytes <= 0xFFFFFFFFu ? static_cast<char*>(pfc->AllocMem(pfc, static_cast<DWORD>(blockBytes), 0)) : nullptr;
  IISReqBlock* block = reinterpret_cast<IISReqBlock*>(memory);
  char* valuesMemory = nullptr;
  RouteDecision* keptDecision = nullptr;
  if (block == nullptr) {
    ok = false;
  } else {
    keptDecision = new (memory + sizeof(IISReqBlock)) RouteDecision(decision);
    valuesMemory = memory + sizeof(IISReqBlock) + sizeof(RouteDecision);
    char* received = valuesMemory + valuesBytes;
    std::memcpy(received, url, urlLength + 1);
    block->receivedUrl = received;
    block->armRecord = nullptr;
    pfc->pFilterContext = block;
    QX_LOG(DEBUG, "iis: checkRequest: IISReqBlock = %08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)));
  }

  // A browser's own copies of the private headers would join the filter's
  // values in the server variables the extension reads, so they go first.
  ok = ok && filterRemoveForgedHeaders(pfc, headers, listed);
  ok = ok && headers->SetHeader(pfc, const_cast<char*>("url"), const_cast<char*>(kExtensionPath));
  const struct {
    const char* name;
    const char* value;
  } added[] = {{kHeaderEncUrl, forwarded}, {kHeaderUrl, canonical.encoded}, {kHeaderHost, info.hostname}, {kHeaderPort, port},
               {kHeaderToken, requestToken}};
  // A web server that keeps the values beside the request needs no headers
  // for them; any other gets them as headers.
  const bool kept = ok && keepFilterValues(pfc, valuesMemory, keptTexts, info.physicalPort, portSecure, keptDecision);
  for (const auto& h : added) {
    if (!ok) break;
    if (kept) {
      if (h.name != kHeaderToken) QX_LOG(DEBUG, "iis_plugin: checkRequest: Keeping with the request %s %s", h.name, h.value);
      continue;
    }
    if (h.name != kHeaderToken) QX_LOG(DEBUG, "iis_plugin: checkRequest: Adding header %s %s", h.name, h.value);
    ok = headers->AddHeader(pfc, const_cast<char*>(h.name), const_cast<char*>(h.value));
  }
  if (ok && info.armObject != nullptr) iis_armStart(pfc, headers, &info, &block->armRecord);
  mpoolDestroy(poolA);
  if (!ok) {
    QX_LOG(DEBUG, "iis_plugin: checkRequest: addheader/setheader failed : %d", static_cast<int>(GetLastError()));
    SetLastError(500);
    return SF_STATUS_REQ_ERROR;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

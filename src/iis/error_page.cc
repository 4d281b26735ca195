/*
 * Turns an engine status into an HTTP status and text, then answers the browser through the ECB by
 * the first route that applies. Without a configured directory only the status line goes out.
 * Otherwise SERVER_SOFTWARE decides: from major version 6 on, the web server is asked for its
 * custom error, and in the remaining cases a complete response is built by hand from
 * <directory>/<status>.htm.
 */
#include "iis/error_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/status.h"
#include "foundation/log.h"
#include "iis/filter.h"
#include "platform/process.h"

namespace {

constexpr const char kDefaultServerText[] = "Microsoft IIS/QRV Plugin";
constexpr size_t kPieceSize = 513;
// The first web-server version that sends custom errors for an extension.
constexpr int kCustomErrorMajorVersion = 6;

// Fixed tables rather than strftime, whose names follow the process locale.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void writeClient(EXTENSION_CONTROL_BLOCK* ecb, const void* data, size_t length) {
  DWORD n = static_cast<DWORD>(length);
  ecb->WriteClient(ecb->ConnID, const_cast<void*>(data), &n, HSE_IO_SYNC);
}

// The major version after the first '/', read as a whole number, so that
// "10.0" is ten and not one.
int majorVersion(const char* software) {
  // "Microsoft-IIS/10.0" gives 10. Six digits at most are read, so the int cannot overflow; no
  // slash or no digit after it gives -1, which is below every version compared with it.
  const char* slash = std::strchr(software, '/');
  if (slash == nullptr) return -1;
  int major = 0;
  int digits = 0;
  for (const char* p = slash + 1; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits) major = major * 10 + (*p - '0');
  return digits > 0 ? major : -1;
}

}  // namespace

// The texts are string literals, so the caller never frees them. Statuses not listed, such as
// kStatusNoMemory, become 500.
int errorPageStatusFor(int engineStatus, const char** text) {
  switch (engineStatus) {
    case kStatusBadRequest:
    case kStatusBrowserFailed: *text = "Invalid header error"; return 400;
    case kStatusServerBusy: *text = "Service unavailable"; return 503;
    case kStatusTooLarge: *text = "Request too large"; return 413;
    case kStatusUntrustedProxy: *text = "Use Proxy"; return 305;
    case kStatusIOTimeout:
    case kStatusIOTimeoutMarkDown: *text = "Gateway timeout"; return 504;
    case kStatusBadAnswer: *text = "Bad gateway"; return 502;
    default: *text = "Internal server error"; return 500;
  }
}

// For when = 0 the result is "Thu, 01 Jan 1970 00:00:00 GMT": 29 characters and the terminator.
void errorPageFormatDate(long long when, char* out, int size) {
  const time_t t = static_cast<time_t>(when);
  struct tm gmt {};
  osUtcTime(t, &gmt);
  std::snprintf(out, static_cast<size_t>(size), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[gmt.tm_wday % 7],
                gmt.tm_mday, kMonthNames[gmt.tm_mon % 12], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
}

int sendErrorMessage(EXTENSION_CONTROL_BLOCK* ecb, int status, const char* text) {
  return errorPageSend(ecb, filterGetErrorPageDirectory(), status, text);
}

int errorPageSend(EXTENSION_CONTROL_BLOCK* ecb, const char* directory, int status, const char* text) {
  char statusText[256];
  std::snprintf(statusText, sizeof(statusText), "%d %s", status, text);
  // This test comes before the version check, so without a directory the custom error is not
  // requested on newer web servers either.
  if (directory == nullptr || directory[0] == '\0') {
    QX_LOG(DEBUG,
           "iis_plugin: sendErrorMessage: customer error message location is not defined.  Sending default error "
           "page");
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, statusText, nullptr, nullptr);
    return 0;
  }

  char software[64];
  DWORD size = sizeof(software);
  const char* serverText = software;
  if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SERVER_SOFTWARE"), software, &size)) {
    // On success size counts the terminator: "Microsoft-IIS/10.0" reports 19, so index 18 is set.
    // A size outside the buffer ends the text at its last byte instead.
    software[size > 0 && size <= sizeof(software) ? size - 1 : sizeof(software) - 1] = '\0';
    if (std::strchr(software, '/') != nullptr) {
      QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: \"%s\"", software);
      if (majorVersion(software) >= kCustomErrorMajorVersion) {
        QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: use server support function sending error page.");
        HSE_CUSTOM_ERROR_INFO custom{};
        custom.pszStatus = statusText;
        custom.uHttpSubError = 0;
        custom.fAsync = FALSE;
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &custom, nullptr, nullptr);
        return 0;
      }
    }
  } else {
    // The buffer holds nothing usable after a failed read, so the Server header takes the fixed
    // text.
    serverText = kDefaultServerText;
    QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: \"%s\"", serverText);
  }

  char path[512];
  std::snprintf(path, sizeof(path), "%s/%d.htm", directory, status);
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: Could not locate the error message %s.", path);
    return 0;
  }
  // The length must be known before the head is written, because Content-Length precedes the body.
  // Seeking back to the start matters: otherwise the read loop would begin at the end of the file
  // and send no body.
  long fileSize = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) fileSize = std::ftell(file);
  if (fileSize < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: Could not get stat of the error message %s.", path);
    std::fclose(file);
    return 0;
  }

  char date[40];
  errorPageFormatDate(static_cast<long long>(time(nullptr)), date, sizeof(date));
  char head[1024];
  const int headLength =
      std::snprintf(head, sizeof(head),
                    "HTTP/1.1 %d %s\r\nDate: %s\r\nContent-Type: text/html\r\nServer: %s\r\nContent-Length: %ld\r\n"
                    "Connection: Close\r\n\r\n",
                    status, text, date, serverText, fileSize);
  // snprintf returns the length it needed, so 1024 or more means the head was cut; neither head
  // nor body is then sent.
  if (headLength > 0 && static_cast<size_t>(headLength) < sizeof(head)) {
    writeClient(ecb, head, static_cast<size_t>(headLength));
    // The status line stands for the head: a log line never holds a line end.
    QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: send headers: %.*s", static_cast<int>(std::strcspn(head, "\r\n")),
           head);
    char piece[kPieceSize];
    size_t n = 0;
    // A file of 1200 bytes leaves in pieces of 513, 513 and 174.
    while ((n = std::fread(piece, 1, sizeof(piece), file)) > 0) {
      writeClient(ecb, piece, n);
      QX_LOG(DEBUG, "iis_plugin: sendErrorMessage: send %d bytes response body", static_cast<int>(n));
    }
  }
  std::fclose(file);
  return 0;
}

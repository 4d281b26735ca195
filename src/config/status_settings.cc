/*
 * Checks the status path and client list once, at creation, then matches request URIs against the
 * stored path. Creation returns either complete settings or null, with the reason in error if the
 * caller passed one. The stored path begins with a slash and never ends in one, which the matching
 * relies on.
 */
#include "config/status_settings.h"

#include <new>

namespace {

constexpr std::string_view kMetricsSuffix = "/metrics";
constexpr std::string_view kLoopback = "127.0.0.0/8 ::1";

const char* pathProblem(std::string_view path) {
  if (path.empty() || path[0] != '/') return "it must begin with '/'";
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative control characters.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return "it holds a blank or a control character";
    if (c == '?' || c == '#') return "it holds '?' or '#'";
  }
  // Trimming a path of slashes alone would leave an empty prefix, which matches every URI.
  if (path.find_first_not_of('/') == std::string_view::npos) return "it would take every request of the site";
  return nullptr;
}

}  // namespace

StatusSettings* statusSettingsCreate(const char* path, const char* clients, std::string* error) {
  const std::string_view p = path != nullptr ? path : "";
  if (const char* problem = pathProblem(p)) {
    if (error != nullptr) *error = std::string("StatusPath \"") + std::string(p) + "\" is refused: " + problem;
    return nullptr;
  }
  auto* settings = new (std::nothrow) StatusSettings;
  if (settings == nullptr) {
    if (error != nullptr) *error = "no memory for the status settings";
    return nullptr;
  }
  // "/status//" is stored as "/status"; pathProblem has made sure that some character other than a
  // slash exists to be found.
  settings->path = std::string(p.substr(0, p.find_last_not_of('/') + 1));
  std::string bad;
  const std::string_view list = clients != nullptr ? std::string_view(clients) : kLoopback;
  if (!addressListParse(list, &settings->clients, &bad)) {
    if (error != nullptr) {
      if (list.find_first_not_of(", \t\r\n") == std::string_view::npos)
        *error = "StatusClients \"" + std::string(list) + "\" lists no address";
      else
        *error = "StatusClients entry \"" + bad + "\" is neither an address nor a CIDR range";
    }
    delete settings;
    return nullptr;
  }
  return settings;
}

void statusSettingsDestroy(StatusSettings* settings) { delete settings; }

int statusSettingsTarget(const StatusSettings* settings, std::string_view uri) {
  if (settings == nullptr) return kStatusPageNone;
  const std::string_view path = settings->path;
  // With the path "/status", "/status/metrics" leaves "/metrics", while "/statusx" passes this
  // test but leaves "x" and matches no page.
  if (uri.substr(0, path.size()) != path) return kStatusPageNone;
  const std::string_view rest = uri.substr(path.size());
  if (rest.empty() || rest == "/") return kStatusPagePage;
  if (rest == kMetricsSuffix) return kStatusPageMetrics;
  return kStatusPageNone;
}

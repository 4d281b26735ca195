// FakeEsiPlugin: the plug-in's side of the ESI callback table, in memory.
// A FakeEsiRequest stands for a browser's request (method, scheme, URL,
// query, headers, cookies); the log slots write to the plug-in's current
// Logger, which the FakeEsiPlugin's LogCapture captures. Making one
// initialises the ESI settings with its table (esiUtilInit) at the level
// given and empties the rules cache. One at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "esi/esi_callbacks.h"
#include "esi/esi_settings.h"
#include "support/log_capture.h"

struct FakeEsiRequest {
  std::string method = "GET";
  std::string scheme = "HTTP";
  std::string url = "/page";
  std::optional<std::string> query;
  std::map<std::string, std::string> headers;  // names compared without case
  std::map<std::string, std::string> cookies;
  int streamEnds = 0;                          // calls of requestStreamEnd

  QXRequest* handle() { return reinterpret_cast<QXRequest*>(this); }
};

class FakeEsiPlugin {
 public:
  explicit FakeEsiPlugin(int logLevel = ESI_LOG_TRACE, const char* deviceName = "QX-ESI");
  ~FakeEsiPlugin();
  FakeEsiPlugin(const FakeEsiPlugin&) = delete;
  FakeEsiPlugin& operator=(const FakeEsiPlugin&) = delete;

  static const EsiCallbacks* table();

  const std::vector<CapturedLine>& lines() const { return capture_.lines(); }
  // True when some line at `level` equals `text` exactly.
  bool has(int level, const std::string& text) const { return capture_.has(level, text); }
  // True when some line contains `fragment`.
  bool contains(const std::string& fragment) const { return capture_.contains(fragment); }
  void clear() { capture_.clear(); }

 private:
  LogCapture capture_;
};

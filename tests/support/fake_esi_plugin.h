// FakeEsiPlugin: the plug-in's side of the ESI callback table, in memory.
// A FakeEsiRequest stands for a browser's request (method, scheme, URL,
// query, headers, cookies); the log slots capture every ESI message. Making a
// FakeEsiPlugin initialises the ESI settings with its table (esiUtilInit) at
// the level given; destroying it clears the captured lines. One at a time;
// the capture itself is thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "esi/esi_callbacks.h"
#include "esi/esi_settings.h"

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

struct EsiLine {
  int level;
  std::string text;
};

class FakeEsiPlugin {
 public:
  explicit FakeEsiPlugin(int logLevel = ESI_LOG_TRACE, const char* deviceName = "QX-ESI");
  ~FakeEsiPlugin();
  FakeEsiPlugin(const FakeEsiPlugin&) = delete;
  FakeEsiPlugin& operator=(const FakeEsiPlugin&) = delete;

  static const EsiCallbacks* table();

  std::vector<EsiLine> lines() const;
  // True when some line at `level` equals `text` exactly.
  bool has(int level, const std::string& text) const;
  // True when some line contains `fragment`.
  bool contains(const std::string& fragment) const;
  void clear();
};

// StatusSettings: where the module answers its own status page and to whom,
// from the Config properties StatusPath and StatusClients. A Config without
// StatusPath has none, and every request goes its usual way.
#pragma once

#include <string>
#include <string_view>

#include "config/address_list.h"

struct StatusSettings {
  std::string path;     // begins with '/', no trailing '/'
  AddressList clients;  // loopback (127.0.0.0/8 and ::1) unless configured
};

// The settings for a StatusPath and a StatusClients value (null: not
// configured). Null with the reason in *error for a path that is not an
// absolute path of its own (no query, fragment, blank or control
// character, not "/" alone) or a client list that does not parse.
StatusSettings* statusSettingsCreate(const char* path, const char* clients, std::string* error);
void statusSettingsDestroy(StatusSettings* settings);

// What a request's decoded path asks of the page: kStatusPageNone when it
// is not the page; the page itself (path or path/), or its "/metrics" form,
// which is the Prometheus text whatever the query says.
enum StatusPageTarget { kStatusPageNone = 0, kStatusPagePage = 1, kStatusPageMetrics = 2 };
int statusSettingsTarget(const StatusSettings* settings, std::string_view uri);

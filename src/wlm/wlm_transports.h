// The process-wide cache of the Transports that workload-management
// libraries name: one per host (compared without case), port, protocol and,
// for HTTPS, TLS settings, so that an HTTPS entry never reuses a plain one
// and its idle Streams are shared by every request and every Config. Entries
// live until the process ends (requests of any Config may hold them). A new
// Transport's address is resolved and its TLS set up outside the cache's
// lock, which is held only for the list walk and the insertion.
#pragma once

#include "quelta/wlm.h"

struct Transport;

// Where HTTPS entries take their key database from (the Config's WLMKeyring,
// WLMStashfile and WLMCertLabel properties); null fields are not set.
struct WlmTlsSettings {
  const char* keyring;
  const char* stashfile;
  const char* certLabel;
};

// How many Transports the cache holds at most; an entry beyond is refused.
constexpr int kWlmMostCachedTransports = 1024;

// The Transport for the entry (which the caller checked: a host, a port of 1
// to 65535), created on first use; null with an ERROR line when its address
// does not resolve, TLS cannot be set up for an HTTPS entry (it is then never
// sent in the clear) or the cache is full.
Transport* wlmFindTransport(const QplServerEntry* entry, const WlmTlsSettings* tls);
// How many Transports the cache holds.
int wlmCachedTransportCount();

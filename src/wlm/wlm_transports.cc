/*
 * Finds the shared Transport for a server entry or makes it. wlmFindTransport searches the list
 * under the lock, on a miss lets build prepare a new Transport without it, and then takes the lock
 * again to repeat the search before inserting. The list and its count change only under that lock.
 * Since nothing is ever taken off the list, a Transport that was returned stays usable after the
 * lock is released.
 */
#include "wlm/wlm_transports.h"

#include <strings.h>

#include <cstring>

#include "config/property.h"
#include "config/transport.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "tls/security.h"
#include "tls/tlx_library.h"

namespace {

// lock guards both other fields. count follows the length of transports, so the limit can be
// tested without walking the list.
struct Cache {
  Mutex* lock = mutexCreate();
  List* transports = nullptr;  // of Transport, created on first use
  int count = 0;
};

// Never destroyed: its Transports are in use until the process ends.
Cache& cache() {
  static Cache* instance = new Cache;
  return *instance;
}

bool isSecure(const QplServerEntry* entry) { return entry->protocol == QPL_PROTOCOL_HTTPS; }

// Names are compared without case and the first match is returned. orEmpty covers a property
// without a name, as strcasecmp must not be given null.
const char* propertyOf(const Transport* t, const char* name) {
  ListCursor c;
  for (void* d = listGetFirst(transportGetProperties(t), &c); d != nullptr; d = listGetNext(transportGetProperties(t), &c)) {
    const auto* p = static_cast<const Property*>(d);
    if (strcasecmp(orEmpty(propertyGetName(p)), name) == 0) return propertyGetValue(p);
  }
  return nullptr;
}

// Null equals only null, so an unset value differs from one set to an empty text; the comparison
// minds case.
bool sameText(const char* a, const char* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Two HTTPS entries for the same host and port but with certLabel "a" and "b" get separate
// Transports. For a plain entry the TLS settings are ignored, so differing keyrings still share
// one.
bool matches(const Transport* t, const QplServerEntry* entry, const WlmTlsSettings* tls) {
  if (transportGetPort(t) != entry->port || strcasecmp(transportGetHostname(t), entry->host) != 0) return false;
  if (transportIsSecure(t) != (isSecure(entry) ? 1 : 0)) return false;
  if (!isSecure(entry)) return true;
  // These names must stay the ones build sets. A null setting is never added there, reads back as
  // null here and so matches again.
  return sameText(propertyOf(t, "Keyring"), tls->keyring) && sameText(propertyOf(t, "Stashfile"), tls->stashfile) &&
         sameText(propertyOf(t, "certLabel"), tls->certLabel);
}

// Under the cache lock.
Transport* lookup(const QplServerEntry* entry, const WlmTlsSettings* tls) {
  // The list must exist by now; wlmFindTransport creates it before its first lookup.
  ListCursor c;
  for (void* d = listGetFirst(cache().transports, &c); d != nullptr; d = listGetNext(cache().transports, &c)) {
    auto* t = static_cast<Transport*>(d);
    if (matches(t, entry, tls)) return t;
  }
  return nullptr;
}

// A null value counts as success and leaves the property out.
bool addProperty(Transport* t, const char* name, const char* value) {
  if (value == nullptr) return true;
  Property* p = propertyCreate();
  if (p == nullptr || !propertySetName(p, name) || !propertySetValue(p, value) || !transportAddProperty(t, p)) {
    // Until transportAddProperty succeeds the property belongs to this function; afterwards the
    // Transport keeps it.
    propertyDestroy(p);
    return false;
  }
  return true;
}

// A Transport for the entry, resolved and with TLS set up; null (logged)
// when it cannot be used. Runs without the cache lock.
Transport* build(const QplServerEntry* entry, const WlmTlsSettings* tls) {
  Transport* t = transportCreate();
  if (t == nullptr || !transportSetHostname(t, entry->host) || !transportSetPort(t, entry->port) ||
      !transportSetProtocol(t, isSecure(entry) ? "https" : "http")) {
    QX_LOG(ERROR, "qx_wlm: wlmFindTransport: Failed to create a transport for %s:%d", entry->host, entry->port);
    transportDestroy(t);
    return nullptr;
  }
  if (!transportSetServerAddress(t)) {
    QX_LOG(ERROR, "qx_wlm: wlmFindTransport: Failed to resolve %s:%d", entry->host, entry->port);
    transportDestroy(t);
    return nullptr;
  }
  if (isSecure(entry)) {
    // The toolkit is loaded while a configuration is read; loading it here
    // would change PATH under other request threads.
    if (securityLibrary() == nullptr) {
      QX_LOG(ERROR,
             "qx_wlm: wlmFindTransport: HTTPS server %s:%d refused: the TLS toolkit is not loaded (a configuration "
             "with WLMKeyring and PluginInstallRoot loads it)",
             entry->host, entry->port);
      transportDestroy(t);
      return nullptr;
    }
    // Its own environment, never one of a Config: the Transport outlives
    // every Config.
    if (!addProperty(t, "Keyring", tls->keyring) || !addProperty(t, "Stashfile", tls->stashfile) ||
        !addProperty(t, "certLabel", tls->certLabel) || !transportInitializeSecurity(t, nullptr)) {
      // The chain above stops at the first failure and sets up TLS last, when every property is on
      // the Transport.
      QX_LOG(ERROR, "qx_wlm: wlmFindTransport: HTTPS server %s:%d refused: TLS cannot be set up for it", entry->host,
             entry->port);
      transportDestroy(t);
      return nullptr;
    }
  }
  return t;
}

void logFull(const QplServerEntry* entry) {
  QX_LOG(ERROR, "qx_wlm: wlmFindTransport: Server %s:%d refused: the transport cache is full (%d transports)",
         entry->host, entry->port, kWlmMostCachedTransports);
}

}  // namespace

Transport* wlmFindTransport(const QplServerEntry* entry, const WlmTlsSettings* tls) {
  // A null tls is treated as three unset fields, so the helpers can read its members without a
  // test.
  const WlmTlsSettings none{nullptr, nullptr, nullptr};
  if (tls == nullptr) tls = &none;
  Cache& c = cache();
  {
    MutexHold hold(c.lock);
    if (c.transports == nullptr && (c.transports = listCreate()) == nullptr) {
      QX_LOG(ERROR, "qx_wlm: wlmFindTransport: Failed to create the transport cache");
      return nullptr;
    }
    if (Transport* t = lookup(entry, tls)) return t;
    // Tested after the lookup, so a full cache still serves the entries it holds, and before
    // build, so a refused entry costs no address resolution.
    if (c.count >= kWlmMostCachedTransports) {
      logFull(entry);
      return nullptr;
    }
  }
  // No lock is held here, so two threads may be building the same Transport at once.
  Transport* made = build(entry, tls);
  if (made == nullptr) return nullptr;
  Transport* winner = nullptr;
  {
    MutexHold hold(c.lock);
    // Another request may have made the same one meanwhile: the first stays.
    winner = lookup(entry, tls);
    // The limit is tested again because others may have inserted meanwhile: with 1023 cached, two
    // threads building different servers both pass the first test, but only one is let in.
    if (winner == nullptr && c.count < kWlmMostCachedTransports && listAddToTail(c.transports, made)) {
      ++c.count;
      QX_LOG(DEBUG, "qx_wlm: wlmFindTransport: New %s transport %s:%d", transportGetProtocol(made), entry->host,
             entry->port);
      return made;
    }
  }
  if (winner == nullptr) logFull(entry);
  // made never reached the list, so no other thread can hold it and it is destroyed outside the
  // lock. The caller gets the winner, or null if there is none.
  transportDestroy(made);
  return winner;
}

// A snapshot: another thread may add a Transport as soon as the lock is released.
int wlmCachedTransportCount() {
  MutexHold hold(cache().lock);
  return cache().count;
}

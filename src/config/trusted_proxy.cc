/*
 * Resolves the name of a trusted proxy to numeric address texts and answers whether a given
 * address is among them. tproxySetHostname does the work: it drops the old state, strips IPv6
 * brackets, resolves the host, and lets collectAddresses turn the result into a list of distinct
 * strings owned by the Tproxy. tproxyGetAddress and tproxyHasAddress then only read that list, so
 * they find nothing until a name has been resolved.
 */
#include "config/trusted_proxy.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "platform/socket.h"

namespace {

// Resets the fields as well as freeing them, so it can run on a Tproxy that was never resolved and
// again before the next lookup.
void clearAddresses(Tproxy* tproxy) {
  for (int i = 0; i < tproxy->addressCount; ++i) std::free(tproxy->addresses[i]);
  std::free(tproxy->addresses);
  tproxy->addresses = nullptr;
  tproxy->addressCount = 0;
}

// Numeric texts of the IPv4 and IPv6 entries of a resolver list, in its
// order; an address that comes again (once per socket type, or listed twice)
// is kept once. 0 with the resolver's code in *conversionError when one
// cannot be converted, -1 when memory runs out, else the number kept.
int collectAddresses(const SockAddress* list, char*** out, int* conversionError) {
  int capacity = 0;
  // Counts every entry, which is an upper bound: entries of other families and repeats are skipped
  // later. For A, A, B the array has room for 3 and 2 are kept.
  for (const SockAddress* a = list; a != nullptr; a = sockAddressNext(a)) ++capacity;
  *out = nullptr;
  if (capacity == 0) return 0;
  char** texts = static_cast<char**>(std::calloc(static_cast<size_t>(capacity), sizeof(char*)));
  if (texts == nullptr) return -1;
  int count = 0;
  // Frees only the texts stored so far. *out is still null on these paths, so the caller has
  // nothing to release.
  auto discard = [&] {
    for (int i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
  };
  for (const SockAddress* a = list; a != nullptr; a = sockAddressNext(a)) {
    const bool ipv4 = sockAddressIsIPv4(a) != 0;
    if (!ipv4 && !sockAddressIsIPv6(a)) continue;
    char text[65];
    const int rc = sockAddressToText(sockAddressData(a), sockAddressLength(a), 1, text, ipv4 ? 22 : 65);
    if (rc != 0) {
      discard();
      *conversionError = rc;
      return 0;
    }
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = std::strcmp(texts[i], text) == 0;
    if (seen) continue;
    texts[count] = strdup(text);
    if (texts[count] == nullptr) {
      discard();
      return -1;
    }
    ++count;
  }
  *out = texts;
  return count;
}

void logResolved(const char* name, const Tproxy* tproxy) {
  Logger* l = logFor(LOG_DEBUG);
  // No logger means debug output is off, so the joined text is not built.
  if (l == nullptr) return;
  // One byte for the terminator and two per address for the separator. Addresses of 8 and 3
  // characters give 16, of which 14 are used, as the first has no separator.
  size_t length = 1;
  for (int i = 0; i < tproxy->addressCount; ++i) length += std::strlen(tproxy->addresses[i]) + 2;
  char* joined = static_cast<char*>(std::malloc(length));
  if (joined != nullptr) {
    joined[0] = '\0';
    for (int i = 0; i < tproxy->addressCount; ++i) {
      if (i > 0) std::strcat(joined, ", ");
      std::strcat(joined, tproxy->addresses[i]);
    }
  }
  logDebug(l, "qx_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]", name,
           joined != nullptr ? joined : "");
  std::free(joined);
}

}  // namespace

Tproxy* tproxyCreate() {
  Tproxy* t = new (std::nothrow) Tproxy{};
  if (t == nullptr) {
    QX_LOG(ERROR, "qx_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
    return nullptr;
  }
  QX_LOG(TRACE, "qx_trusted_proxy: tproxyCreate: Created a new trusted proxy");
  return t;
}

// A null name changes nothing. Any other name discards the old host and addresses first, so after
// a failure the Tproxy matches no address instead of the former ones. `name` must not point to the
// Tproxy's own hostname, which is freed before it is read.
int tproxySetHostname(Tproxy* tproxy, const char* name) {
  if (name == nullptr) {
    QX_LOG(DEBUG, "qx_trusted_proxy: tproxySetHostname: hostname is NULL");
    return 0;
  }
  std::free(tproxy->hostname);
  tproxy->hostname = nullptr;
  clearAddresses(tproxy);

  const char* host = name;
  size_t hostLength = std::strlen(name);
  if (name[0] == '[') {
    const char* close = std::strchr(name, ']');
    if (close == nullptr) {
      QX_LOG(ERROR, "qx_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", name);
      return 0;
    }
    host = name + 1;
    // For "[::1]" the closing bracket is at index 4 and host starts at 1, giving the 3 characters
    // "::1". Anything after the bracket is ignored.
    hostLength = static_cast<size_t>(close - host);
  }
  tproxy->hostname = static_cast<char*>(std::malloc(hostLength + 1));
  if (tproxy->hostname == nullptr) return 0;
  std::memcpy(tproxy->hostname, host, hostLength);
  tproxy->hostname[hostLength] = '\0';

  SockAddress* resolved = nullptr;
  const int rc = sockResolve(tproxy->hostname, nullptr, &resolved);
  if (rc != 0) {
    QX_LOG(ERROR, "qx_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d", name, rc);
    return 0;
  }
  // A proxy behind one name may connect from any of its addresses, so all
  // of them are kept, not only the first.
  int conversionError = 0;
  char** addresses = nullptr;
  const int count = collectAddresses(resolved, &addresses, &conversionError);
  // The texts are copies, so the resolver's list can go before any result is checked.
  sockFreeAddresses(resolved);
  // Memory failure is tested by the count, because conversionError stays 0 in that case.
  if (count < 0) return 0;
  if (conversionError != 0) {
    // The caller still holds the Tproxy, so it is refused but left whole.
    QX_LOG(ERROR, "qx_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, error=%d", name,
           conversionError);
    return 0;
  }
  tproxy->addresses = addresses;
  // The count may be 0 when the name gave no IPv4 or IPv6 entry; the call still succeeds, but
  // tproxyGetAddress then returns null.
  tproxy->addressCount = count;
  logResolved(name, tproxy);
  return 1;
}

const char* tproxyGetHostname(const Tproxy* tproxy) { return tproxy->hostname; }

const char* tproxyGetAddress(const Tproxy* tproxy) {
  return tproxy->addressCount > 0 ? tproxy->addresses[0] : nullptr;
}

// Compares text, not binary addresses, so `address` must be written in the form that
// sockAddressToText produces; another spelling of the same IPv6 address does not match.
int tproxyHasAddress(const Tproxy* tproxy, const char* address) {
  if (address == nullptr) return 0;
  for (int i = 0; i < tproxy->addressCount; ++i)
    if (std::strcmp(tproxy->addresses[i], address) == 0) return 1;
  return 0;
}

void tproxyDestroy(Tproxy* tproxy) {
  if (tproxy == nullptr) return;
  // Logged first, since it reads the hostname that is freed next.
  QX_LOG(DEBUG, "qx_trusted_proxy: tproxyDestroy: Destroying trusted proxy %s",
         tproxy->hostname != nullptr ? tproxy->hostname : "");
  std::free(tproxy->hostname);
  clearAddresses(tproxy);
  delete tproxy;
}

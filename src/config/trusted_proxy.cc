#include "config/trusted_proxy.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "platform/socket.h"

Tproxy* tproxyCreate() {
  Tproxy* t = new (std::nothrow) Tproxy{};
  if (t == nullptr) {
    if (Logger* l = logFor(LOG_ERROR)) logError(l, "qx_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
    return nullptr;
  }
  if (Logger* l = logFor(LOG_TRACE)) logTrace(l, "qx_trusted_proxy: tproxyCreate: Created a new trusted proxy");
  return t;
}

int tproxySetHostname(Tproxy* tproxy, const char* name) {
  if (name == nullptr) {
    if (Logger* l = logFor(LOG_DEBUG)) logDebug(l, "qx_trusted_proxy: tproxySetHostname: hostname is NULL");
    return 0;
  }
  std::free(tproxy->hostname);
  tproxy->hostname = nullptr;
  std::free(tproxy->address);
  tproxy->address = nullptr;

  const char* host = name;
  size_t hostLength = std::strlen(name);
  if (name[0] == '[') {
    const char* close = std::strchr(name, ']');
    if (close == nullptr) {
      if (Logger* l = logFor(LOG_ERROR)) logError(l, "qx_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", name);
      return 0;
    }
    host = name + 1;
    hostLength = static_cast<size_t>(close - host);
  }
  tproxy->hostname = strndup(host, hostLength);
  if (tproxy->hostname == nullptr) return 0;

  SockAddress* addresses = nullptr;
  const int rc = sockResolve(tproxy->hostname, nullptr, &addresses);
  if (rc != 0) {
    if (Logger* l = logFor(LOG_ERROR))
      logError(l, "qx_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d", name, rc);
    return 0;
  }
  // Only the first address is compared with the connection's remote address.
  const bool ipv4 = sockAddressIsIPv4(addresses) != 0;
  if (ipv4 || sockAddressIsIPv6(addresses)) {
    char text[65];
    const int size = ipv4 ? 22 : 65;
    const int converted =
        sockAddressToText(sockAddressData(addresses), sockAddressLength(addresses), 1, text, size);
    if (converted != 0) {
      sockFreeAddresses(addresses);
      // The caller still holds the Tproxy, so it is refused but left whole.
      if (Logger* l = logFor(LOG_ERROR))
        logError(l, "qx_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, error=%d", name,
                 converted);
      return 0;
    }
    tproxy->address = strdup(text);
    if (tproxy->address == nullptr) {
      sockFreeAddresses(addresses);
      return 0;
    }
  }
  sockFreeAddresses(addresses);
  if (Logger* l = logFor(LOG_DEBUG))
    logDebug(l, "qx_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]", name,
             tproxy->address != nullptr ? tproxy->address : "");
  return 1;
}

const char* tproxyGetHostname(const Tproxy* tproxy) { return tproxy->hostname; }
const char* tproxyGetAddress(const Tproxy* tproxy) { return tproxy->address; }

void tproxyDestroy(Tproxy* tproxy) {
  if (tproxy == nullptr) return;
  if (Logger* l = logFor(LOG_DEBUG))
    logDebug(l, "qx_trusted_proxy: tproxyDestroy: Destroying trusted proxy %s",
             tproxy->hostname != nullptr ? tproxy->hostname : "");
  std::free(tproxy->hostname);
  std::free(tproxy->address);
  delete tproxy;
}

#include "config/trusted_proxy.h"

#include <cstdlib>
#include <new>

#include "foundation/log.h"

Tproxy* tproxyCreate() {
  Tproxy* t = new (std::nothrow) Tproxy{};
  if (t == nullptr) {
    if (Logger* l = logFor(LOG_ERROR)) logError(l, "qx_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
    return nullptr;
  }
  if (Logger* l = logFor(LOG_TRACE)) logTrace(l, "qx_trusted_proxy: tproxyCreate: Created a new trusted proxy");
  return t;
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

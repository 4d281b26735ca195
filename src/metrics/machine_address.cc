/*
 * Finds this machine's address by resolving its own host name and converting the results to
 * numeric text in turn. An entry that fails to convert is logged and passed over, not treated as
 * the end of the search.
 */
#include "metrics/machine_address.h"

#include <cstring>

#include "foundation/log.h"
#include "platform/socket.h"
#include "platform/system.h"

char* reqMetricsGetIP() {
  char host[256] = {};
  if (osComputerName(host, sizeof host) <= 0) host[0] = '\0';
  SockAddress* found = nullptr;
  const int rc = sockResolve(host, nullptr, &found);
  if (rc != 0) {
    QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get address for [%s], ret %d", host, rc);
    return nullptr;
  }
  char* ip = nullptr;
  for (const SockAddress* a = found; a != nullptr && ip == nullptr; a = sockAddressNext(a)) {
    char text[1025];
    if (sockAddressToText(sockAddressData(a), sockAddressLength(a), 1, text, sizeof text) != 0) {
      QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get IP");
      continue;
    }
    ip = strdup(text);
  }
  // ip is a separate copy, so the list can be released before it is returned.
  sockFreeAddresses(found);
  if (ip == nullptr) QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get IP for [%s]", host);
  return ip;
}

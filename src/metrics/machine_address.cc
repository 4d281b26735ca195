#include "metrics/machine_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "foundation/log.h"
#include "platform/system.h"

char* reqMetricsGetIP() {
  char host[256] = {};
  if (osComputerName(host, sizeof host) <= 0) host[0] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get address for [%s], ret %d", host, rc);
    return nullptr;
  }
  char* ip = nullptr;
  for (const addrinfo* a = found; a != nullptr && ip == nullptr; a = a->ai_next) {
    char text[1025];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get IP");
      continue;
    }
    ip = strdup(text);
  }
  freeaddrinfo(found);
  if (ip == nullptr) QX_LOG(ERROR, "qx_reqmetrics: getIP: Failed to get IP for [%s]", host);
  return ip;
}

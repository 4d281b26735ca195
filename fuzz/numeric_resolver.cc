// Stands in for the resolver in the configuration target: every lookup is
// numeric only, so host names in inputs fail at once instead of reaching DNS.
#include <netdb.h>

extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return __real_getaddrinfo(node, service, &numeric, res);
}

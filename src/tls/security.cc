#include "tls/security.h"

#include "foundation/log.h"

// Until the TLS toolkit is bound no SecurityConfig is ever made, so every
// HTTPS transport is refused here and skipped by its Server.
int transportInitializeSecurity(Transport*, const TransportSecuritySettings*) {
  if (Logger* l = logFor(LOG_ERROR))
    logError(l, "lib_security: transportInitializeSecurity: TLS support is not available in this build");
  return 0;
}

int securityConfigIsShared(const SecurityConfig*) { return 0; }

void securityConfigDestroy(SecurityConfig*) {}

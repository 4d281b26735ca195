// SecurityConfig: the TLS settings and environment of an HTTPS transport.
// A shared environment (SSLConsolidate) belongs to the Config's list of
// security environments; any other belongs to its Transport.
#pragma once

struct List;
struct SecurityConfig;
struct Transport;
struct TransportSecuritySettings;

// Sets up TLS for an HTTPS transport from its properties and the Config's
// settings. 0 when TLS cannot be set up; the transport is then skipped.
int transportInitializeSecurity(Transport* transport, const TransportSecuritySettings* settings);
// True when the SecurityConfig is a shared one kept in the Config's list.
int securityConfigIsShared(const SecurityConfig* security);
void securityConfigDestroy(SecurityConfig* security);

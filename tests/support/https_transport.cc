/*
 * Builds the Transport through its setters and then attaches one Property per pair in the given
 * order; the returned pointer owns it from its creation on.
 */
#include "support/https_transport.h"

#include "config/property.h"

TransportPtr httpsTransport(const std::string& host, int port, const Properties& properties) {
  TransportPtr t(transportCreate());
  transportSetHostname(t.get(), host.c_str());
  transportSetPort(t.get(), port);
  transportSetProtocol(t.get(), "https");
  for (const auto& [name, value] : properties) {
    Property* p = propertyCreate();
    propertySetValue(p, value.c_str());
    propertySetName(p, name.c_str());
    transportAddProperty(t.get(), p);
  }
  return t;
}

#include "config/transport.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "config/property.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/stream.h"
#include "platform/socket.h"

Transport* transportCreate() {
  Transport* t = new (std::nothrow) Transport{};
  if (t == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create transport");
    return nullptr;
  }
  t->properties = listCreate();
  if (t->properties == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create properties list");
    transportDestroy(t);
    return nullptr;
  }
  listSetDestroyFunc(t->properties, [](void* p) { propertyDestroy(static_cast<Property*>(p)); });
  t->idleStreams = listCreate();
  if (t->idleStreams == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create streams queue");
    transportDestroy(t);
    return nullptr;
  }
  listSetDestroyFunc(t->idleStreams, [](void* s) { destroyStream(static_cast<Stream*>(s)); });
  t->queueLock = mutexCreate();
  if (t->queueLock == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create streams queue mutex");
    transportDestroy(t);
    return nullptr;
  }
  QX_LOG(TRACE, "qx_transport: transportCreate: Created transport at %p", static_cast<void*>(t));
  return t;
}

int transportDestroy(Transport* t) {
  QX_LOG(DEBUG, "qx_transport: transportDestroy: Destroying transport");
  if (t == nullptr) return 1;
  std::free(t->hostname);
  std::free(t->protocol);
  listDestroy(t->properties);
  listDestroy(t->idleStreams);
  if (t->queueLock != nullptr) mutexDestroy(t->queueLock);
  if (t->securityConfig != nullptr && t->releaseSecurity != nullptr) t->releaseSecurity(t->securityConfig);
  if (t->addresses != nullptr) sockFreeAddresses(t->addresses);
  delete t;
  return 1;
}

int transportSetHostname(Transport* t, const char* hostname) {
  QX_LOG(TRACE, "qx_transport: transportSetHostname: Setting the hostname %s", orEmpty(hostname));
  return strReplaceCopy(&t->hostname, hostname);
}

int transportSetProtocol(Transport* t, const char* protocol) {
  QX_LOG(TRACE, "qx_transport: transportSetProtocol: Setting the protocol %s", orEmpty(protocol));
  return strReplaceCopy(&t->protocol, protocol);
}

int transportSetPort(Transport* t, int port) {
  QX_LOG(TRACE, "qx_transport: transportSetPort: Setting the port %d", port);
  t->port = port;
  return 1;
}

int transportSetConnectionTTL(Transport* t, int seconds) {
  QX_LOG(TRACE, "qx_transport: transportSetConnectionTTL: Setting the ConnectionTTL %d", seconds);
  t->connectionTTL = seconds;
  return 1;
}

int transportAddProperty(Transport* t, Property* property) {
  if (property == nullptr) return 0;
  QX_LOG(DEBUG, "qx_transport: transportAddProperty: Adding property %s", orEmpty(propertyGetName(property)));
  return listAdd(t->properties, property);
}

int transportSetServerAddress(Transport* t) {
  char portText[16];
  int size = sizeof portText;
  osSnprintf(portText, &size, "%d", t->port);
  SockAddress* addresses = nullptr;
  const int rc = sockResolve(t->hostname, portText, &addresses);
  if (rc != 0) {
    QX_LOG(ERROR, "qx_transport: transportSetServerAddress: Failed to resolve address [%s] and port [%s], error %d",
           orEmpty(t->hostname), portText, rc);
    return 0;
  }
  // Resolving again replaces the earlier result instead of leaking it.
  if (t->addresses != nullptr) sockFreeAddresses(t->addresses);
  t->addresses = addresses;
  return 1;
}

int transportSetSecurityConfig(Transport* t, SecurityConfig* security, void (*release)(SecurityConfig*)) {
  t->securityConfig = security;
  t->releaseSecurity = release;
  return 1;
}

const char* transportGetHostname(const Transport* t) { return t->hostname; }
int transportGetPort(const Transport* t) { return t->port; }
const char* transportGetProtocol(const Transport* t) { return t->protocol; }
const SockAddress* transportGetAddresses(const Transport* t) { return t->addresses; }
SecurityConfig* transportGetSecurityConfig(const Transport* t) { return t->securityConfig; }
List* transportGetProperties(const Transport* t) { return t->properties; }
int transportGetConnectionTTL(const Transport* t) { return t->connectionTTL; }

int transportIsSecure(const Transport* t) {
  return t != nullptr && t->protocol != nullptr && strcasecmp(t->protocol, "https") == 0 ? 1 : 0;
}

int transportStreamEnqueue(Transport* t, Stream* stream) {
  if (stream == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportStreamEnqueue: Tried to enqueue a NULL stream");
    return 0;
  }
  QX_LOG(DEBUG, "qx_transport: transportStreamEnqueue: Adding existing stream to the queue");
  // The Stream still belongs to the calling request here, so the flush (which
  // may write to the socket) stays outside the queue lock.
  flushStream(stream);
  streamSetQueuedAt(stream, static_cast<int64_t>(time(nullptr)));
  MutexHold hold(t->queueLock);
  return listAddToTail(t->idleStreams, stream);
}

Stream* transportStreamDequeue(Transport* t) {
  QX_LOG(DEBUG, "qx_transport: transportStreamDequeue: Checking for existing stream from the queue");
  MutexHold hold(t->queueLock);
  return static_cast<Stream*>(listRemoveHead(t->idleStreams));
}

/*
 * Builds and tears down a Transport and passes its idle Streams between threads. During
 * configuration the setters fill in host, port and protocol, and transportSetServerAddress then
 * resolves them, so it has to come after those. At run time transportStreamEnqueue and
 * transportStreamDequeue share the sharded queue, each shard's list being touched only under its
 * own lock. The shard counts are kept beside the lists so that empty shards can be skipped and
 * idle Streams counted without locking.
 */
#include "config/transport.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "config/property.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "platform/thread_shard.h"
#include "foundation/util.h"
#include "http/stream.h"
#include "platform/socket.h"

// Threads whose numbers differ by a multiple of 16 share a shard: 2 and 18 both give 2.
int transportIdleShardOfThisThread() { return threadShard() % kTransportIdleShards; }

Transport* transportCreate() {
  // Zeroed fields let transportDestroy clean up after any of the failures below.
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
  t->idleShards = new (std::nothrow) TransportIdleShard[kTransportIdleShards]{};
  for (int i = 0; t->idleShards != nullptr && i < kTransportIdleShards; ++i) {
    TransportIdleShard& shard = t->idleShards[i];
    shard.streams = listCreate();
    if (shard.streams == nullptr) break;
    // The list owns what is queued, so destroying it destroys the Streams left in it.
    listSetDestroyFunc(shard.streams, [](void* s) { destroyStream(static_cast<Stream*>(s)); });
    shard.lock = mutexCreate();
    if (shard.lock == nullptr) {
      QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create streams queue mutex");
      transportDestroy(t);
      return nullptr;
    }
  }
  // Shards are filled in order and the lock is set last in each, so a lock in the last shard
  // proves that the loop ran to its end. A break on a failed list leaves it null.
  if (t->idleShards == nullptr || t->idleShards[kTransportIdleShards - 1].lock == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportCreate: Failed to create streams queue");
    transportDestroy(t);
    return nullptr;
  }
  QX_LOG(TRACE, "qx_transport: transportCreate: Created transport at %p", static_cast<void*>(t));
  return t;
}

// Takes no shard lock, so no other thread may still be queuing or taking Streams. Idle Streams are
// destroyed before the security configuration is released.
int transportDestroy(Transport* t) {
  QX_LOG(DEBUG, "qx_transport: transportDestroy: Destroying transport");
  if (t == nullptr) return 1;
  std::free(t->hostname);
  std::free(t->protocol);
  listDestroy(t->properties);
  if (t->idleShards != nullptr) {
    // Every idle Stream is closed here, whichever thread queued it.
    for (int i = 0; i < kTransportIdleShards; ++i) {
      listDestroy(t->idleShards[i].streams);
      if (t->idleShards[i].lock != nullptr) mutexDestroy(t->idleShards[i].lock);
    }
    delete[] t->idleShards;
  }
  // Without a release function the configuration is left alone, as it belongs to someone else.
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

// Changes only the number. Addresses already resolved keep the old port until
// transportSetServerAddress runs again, and the same holds for a new hostname.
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

// On success the list owns the property and destroys it with the transport; on 0 it was not taken.
int transportAddProperty(Transport* t, Property* property) {
  if (property == nullptr) return 0;
  QX_LOG(DEBUG, "qx_transport: transportAddProperty: Adding property %s", orEmpty(propertyGetName(property)));
  return listAdd(t->properties, property);
}

int transportSetServerAddress(Transport* t) {
  // Room for any int: the longest, -2147483648, needs 11 characters and the terminator.
  char portText[16];
  int size = sizeof portText;
  osSnprintf(portText, &size, "%d", t->port);
  SockAddress* addresses = nullptr;
  const int rc = sockResolve(t->hostname, portText, &addresses);
  // Returning before the swap keeps an earlier result in place when a new lookup fails.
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
  // A transport whose protocol was never set counts as not secure.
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
  // Stamped before the Stream enters the list, because another thread may take it as soon as the
  // lock is released. For the same reason the caller must not touch it after a result of 1.
  streamSetQueuedAt(stream, static_cast<int64_t>(time(nullptr)));
  TransportIdleShard& shard = t->idleShards[transportIdleShardOfThisThread()];
  MutexHold hold(shard.lock);
  if (!listAddToTail(shard.streams, stream)) return 0;
  // Relaxed order is enough, since the count is only a hint; the lock is what orders access to the
  // list and its Streams.
  shard.count.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// The caller owns the Stream it gets. Its age is not compared with connectionTTL here, so that
// check is left to the caller.
Stream* transportStreamDequeue(Transport* t) {
  QX_LOG(DEBUG, "qx_transport: transportStreamDequeue: Checking for existing stream from the queue");
  const int own = transportIdleShardOfThisThread();
  for (int i = 0; i < kTransportIdleShards; ++i) {
    // Starts at the thread's own shard and wraps around: from 14 the order is 14, 15, 0 and so on
    // to 13.
    TransportIdleShard& shard = t->idleShards[(own + i) % kTransportIdleShards];
    // A Stream queued into an empty shard just now may be passed over, as if
    // it had come a moment later.
    if (shard.count.load(std::memory_order_relaxed) == 0) continue;
    MutexHold hold(shard.lock);
    // The count may have been read just before another thread took the last Stream, so an empty
    // list is normal here and the search goes on. The lock is released before the next shard is
    // tried, so no two are held together.
    if (Stream* stream = static_cast<Stream*>(listRemoveHead(shard.streams))) {
      shard.count.fetch_sub(1, std::memory_order_relaxed);
      return stream;
    }
  }
  return nullptr;
}

int transportIdleCount(const Transport* t) {
  if (t == nullptr || t->idleShards == nullptr) return 0;
  int n = 0;
  // The shards are read one after another, so the sum may be slightly off while other threads
  // queue and take Streams.
  for (int i = 0; i < kTransportIdleShards; ++i) n += t->idleShards[i].count.load(std::memory_order_relaxed);
  return n;
}

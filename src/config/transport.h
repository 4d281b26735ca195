// Transport: one way of reaching an app server (host, port, protocol), with
// the addresses it resolved once at configuration time, the properties of its
// element (TLS settings for HTTPS) and the queue of idle keep-alive Streams.
// Owned by its Server. Every field but the queue is written only while the
// configuration is read.
//
// The queue is kept in shards, each with its own lock, held only for the
// list operation. A thread puts its Streams into the shard it is given once
// (threads take the shards in turn) and takes from that shard first, then
// from the others in turn, so that each worker mostly reuses its own
// connections without contending with the others, while none is stranded
// in the shard of a thread that has gone idle or exited. The shards belong
// to the Transport, not to the threads: its destruction closes every idle
// Stream, whichever thread queued it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/list.h"

struct Mutex;
struct Property;
struct SecurityConfig;
struct SockAddress;
struct Stream;

inline constexpr int kTransportIdleShards = 16;

// One shard of a Transport's idle queue, on a cache line of its own.
struct alignas(64) TransportIdleShard {
  Mutex* lock;             // guards streams
  List* streams;           // of Stream, owning; oldest first
  std::atomic<int> count;  // written under lock; read without it to pass over an empty shard
};

struct Transport {
  char* hostname;
  int port;
  char* protocol;                  // "http" or "https", compared without case
  SockAddress* addresses;          // owned; null until resolved
  SecurityConfig* securityConfig;  // HTTPS only; a shared one belongs to the Config
  // Given by tls/ with the SecurityConfig; ends it with the transport.
  void (*releaseSecurity)(SecurityConfig* security);
  List* properties;                // of Property, owning; reverse file order
  TransportIdleShard* idleShards;  // kTransportIdleShards of them
  int connectionTTL;               // seconds; above 0 an older idle Stream is not reused
};

Transport* transportCreate();
int transportDestroy(Transport* t);
int transportSetHostname(Transport* t, const char* hostname);
int transportSetProtocol(Transport* t, const char* protocol);
int transportSetPort(Transport* t, int port);
int transportSetConnectionTTL(Transport* t, int seconds);
int transportAddProperty(Transport* t, Property* property);
// Resolves hostname and port; 0 with an ERROR line when they do not resolve.
int transportSetServerAddress(Transport* t);
// `release` (or null) ends `security` when the transport is destroyed.
int transportSetSecurityConfig(Transport* t, SecurityConfig* security, void (*release)(SecurityConfig*));

const char* transportGetHostname(const Transport* t);
int transportGetPort(const Transport* t);
const char* transportGetProtocol(const Transport* t);
const SockAddress* transportGetAddresses(const Transport* t);
SecurityConfig* transportGetSecurityConfig(const Transport* t);
List* transportGetProperties(const Transport* t);
int transportGetConnectionTTL(const Transport* t);
// True when the protocol is "https" without regard to case.
int transportIsSecure(const Transport* t);

// Flushes the Stream, stamps its queued time and appends it to the calling
// thread's shard. 0 for a null Stream, or when no list element could be
// made; the Stream then stays with the caller.
int transportStreamEnqueue(Transport* t, Stream* stream);
// The Stream queued longest ago in the calling thread's shard, else in the
// next shard that has one; null when every shard is empty.
Stream* transportStreamDequeue(Transport* t);
// Idle Streams in all shards at this moment, read without the shard locks.
int transportIdleCount(const Transport* t);
// The shard of the calling thread, 0 to kTransportIdleShards - 1.
int transportIdleShardOfThisThread();

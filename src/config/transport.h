// Transport: one way of reaching an app server (host, port, protocol), with
// the addresses it resolved once at configuration time, the properties of its
// element (TLS settings for HTTPS) and the queue of idle keep-alive Streams.
// Owned by its Server. Every field but the queue is written only while the
// configuration is read; the queue is guarded by its own lock, held only for
// the list operation.
#pragma once

#include <cstdint>

#include "foundation/list.h"

struct Mutex;
struct Property;
struct SecurityConfig;
struct SockAddress;
struct Stream;

struct Transport {
  char* hostname;
  int port;
  char* protocol;                  // "http" or "https", compared without case
  SockAddress* addresses;          // owned; null until resolved
  SecurityConfig* securityConfig;  // HTTPS only; a shared one belongs to the Config
  // Given by tls/ with the SecurityConfig; ends it with the transport.
  void (*releaseSecurity)(SecurityConfig* security);
  List* properties;                // of Property, owning; reverse file order
  Mutex* queueLock;                // guards idleStreams
  List* idleStreams;               // of Stream, owning; oldest first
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

// Flushes the Stream, stamps its queued time and appends it to the queue.
// 0 for a null Stream, or when no list element could be made; the Stream
// then stays with the caller.
int transportStreamEnqueue(Transport* t, Stream* stream);
// The Stream queued longest ago, or null.
Stream* transportStreamDequeue(Transport* t);

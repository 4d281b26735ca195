// Vhost: one host:port entry of a virtual-host group, with its compiled host
// pattern and score. Owns its hostname and pattern; built while a
// configuration file is read and read-only (lock-free) afterwards.
#pragma once

struct Wildcard;

struct Vhost {
  char* hostname;     // null: any host
  int port;           // -1: any port
  Wildcard* pattern;  // null for any host
  int score;
  int exactMatch;
};

Vhost* vhostCreate();
// "host", "host:port", "host:*", "[v6]" or "[v6]:port"; a host of "*" means
// any host. False for an unclosed '[', an empty host or no memory.
int vhostSetHostname(Vhost* vhost, const char* text);
int vhostSetPort(Vhost* vhost, int port);
const char* vhostGetHostname(const Vhost* vhost);
int vhostGetPort(const Vhost* vhost);
int vhostGetScore(const Vhost* vhost);
int vhostGetExactMatch(const Vhost* vhost);
const Wildcard* vhostGetPattern(const Vhost* vhost);
void vhostDestroy(Vhost* vhost);

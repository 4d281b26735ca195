// Tproxy: one trusted proxy of the configuration, by host name and every
// numeric address that name resolves to. Owns its strings; destroyed with its
// TproxyGroup. Built by the one thread reading the file, read-only after.
#pragma once

struct Tproxy {
  char* hostname;    // IPv6 brackets removed
  char** addresses;  // numeric texts of the resolved addresses, resolver order, no repeats
  int addressCount;  // 0 until resolved
};

Tproxy* tproxyCreate();
// Keeps the host of `name` (IPv6 brackets removed) and the numeric text of
// every address it resolves to: a proxy with several addresses may connect
// from any of them. 0 with an ERROR line when it does not resolve.
int tproxySetHostname(Tproxy* tproxy, const char* name);
const char* tproxyGetHostname(const Tproxy* tproxy);
// The first resolved address, or null.
const char* tproxyGetAddress(const Tproxy* tproxy);
// 1 when `address` (numeric text) is one of the resolved addresses; 0 for a null one.
int tproxyHasAddress(const Tproxy* tproxy, const char* address);
void tproxyDestroy(Tproxy* tproxy);

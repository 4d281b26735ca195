// Tproxy: one trusted proxy of the configuration, by host name and the
// numeric address it resolves to. Owns both strings; destroyed with its
// TproxyGroup. Built by the one thread reading the file, read-only after.
#pragma once

struct Tproxy {
  char* hostname;  // IPv6 brackets removed
  char* address;   // numeric text of the first resolved address; null until resolved
};

Tproxy* tproxyCreate();
// Keeps the host of `name` (IPv6 brackets removed) and the numeric text of the
// first address it resolves to. 0 with an ERROR line when it does not resolve.
int tproxySetHostname(Tproxy* tproxy, const char* name);
const char* tproxyGetHostname(const Tproxy* tproxy);
const char* tproxyGetAddress(const Tproxy* tproxy);
void tproxyDestroy(Tproxy* tproxy);

/*
 * Defines getaddrinfo and freeaddrinfo over the C library's own, answering names in the FakeHosts
 * table and passing other calls on. Lists made here are allocated differently from the library's,
 * so their heads are remembered in g_lists and freeaddrinfo picks the matching way to free. One
 * mutex guards both the table and that set.
 */
#include "support/fake_hosts.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfo = void (*)(addrinfo*);

std::mutex g_lock;
FakeHosts::Table g_hosts;       // guarded by g_lock
std::set<addrinfo*> g_lists;    // heads of the lists made here; guarded by g_lock

GetAddrInfo realGetAddrInfo() {
  // RTLD_NEXT finds the definition after this one; calling getaddrinfo by name would come back to
  // the replacement below. The lookup is done once.
  static const GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

FreeAddrInfo realFreeAddrInfo() {
  static const FreeAddrInfo real = reinterpret_cast<FreeAddrInfo>(dlsym(RTLD_NEXT, "freeaddrinfo"));
  return real;
}

void freeOwnList(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list);  // the address lives in the same allocation
    list = next;
  }
}

// Copies of the real resolver's entries for each numeric address, chained
// in the table's order, each entry and its address in one allocation.
int fakeList(const std::vector<std::string>& addresses, const char* service, const addrinfo* hints, addrinfo** out) {
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  // Keeps the real resolver from asking a name server, while the caller's family and socket type
  // still apply.
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* head = nullptr;
  // Points at the link to fill next, first head and then the last entry's ai_next, so the order is
  // kept without a special first case.
  addrinfo** tail = &head;
  for (const std::string& address : addresses) {
    addrinfo* found = nullptr;
    const int rc = realGetAddrInfo()(address.c_str(), service, &numeric, &found);
    // One address the resolver rejects under these hints fails the whole lookup, and the entries
    // copied so far are released.
    if (rc != 0) {
      freeOwnList(head);
      return rc;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      auto* copy = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + a->ai_addrlen));
      if (copy == nullptr) {
        realFreeAddrInfo()(found);
        freeOwnList(head);
        return EAI_MEMORY;
      }
      *copy = *a;
      copy->ai_canonname = nullptr;
      copy->ai_next = nullptr;
      // The struct copy still points into found, which is freed below, so the address is moved
      // behind the entry and the canonical name dropped.
      copy->ai_addr = reinterpret_cast<sockaddr*>(copy + 1);
      std::memcpy(copy->ai_addr, a->ai_addr, a->ai_addrlen);
      *tail = copy;
      tail = &copy->ai_next;
    }
    realFreeAddrInfo()(found);
  }
  *out = head;
  // A name listed without addresses answers like an unknown host.
  return head != nullptr ? 0 : EAI_NONAME;
}

}  // namespace

FakeHosts::FakeHosts(Table hosts) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_hosts = std::move(hosts);
}

FakeHosts::~FakeHosts() {
  std::lock_guard<std::mutex> hold(g_lock);
  // g_lists is left alone, so a list still held by a caller can be freed correctly after the table
  // is gone.
  g_hosts.clear();
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node != nullptr) {
    std::unique_lock<std::mutex> hold(g_lock);
    for (const auto& [name, addresses] : g_hosts) {
      if (name != node) continue;
      // Copied because the lock is released during the resolver calls, when the table may be
      // replaced.
      const std::vector<std::string> listed = addresses;
      hold.unlock();
      addrinfo* list = nullptr;
      const int rc = fakeList(listed, service, hints, &list);
      if (rc != 0) return rc;
      hold.lock();
      g_lists.insert(list);
      *res = list;
      return 0;
    }
  }
  return realGetAddrInfo()(node, service, hints, res);
}

extern "C" void freeaddrinfo(addrinfo* list) noexcept {
  bool own;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    own = g_lists.erase(list) != 0;
  }
  if (own)
    freeOwnList(list);
  else
    realFreeAddrInfo()(list);
}

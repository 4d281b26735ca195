#include "support/loopback_addresses.h"

#include <netdb.h>

#include <string>

#include "config/transport.h"
#include "platform/socket.h"

namespace {

// The platform layer's address list is the resolver's own addrinfo chain.
addrinfo* entryOf(SockAddress* address) { return reinterpret_cast<addrinfo*>(address); }

addrinfo* lastOf(SockAddress* list) {
  addrinfo* last = entryOf(list);
  while (last->ai_next != nullptr) last = last->ai_next;
  return last;
}

}  // namespace

LoopbackAddresses::LoopbackAddresses(Transport* transport, const std::vector<int>& ports)
    : transport_(transport), own_(transport->addresses) {
  for (int port : ports) {
    SockAddress* entry = nullptr;
    if (sockResolve("127.0.0.1", std::to_string(port).c_str(), &entry) != 0) return;
    entries_.push_back(entry);
  }
  for (size_t i = 0; i + 1 < entries_.size(); ++i) lastOf(entries_[i])->ai_next = entryOf(entries_[i + 1]);
  transport_->addresses = entries_.empty() ? nullptr : entries_.front();
  ok_ = true;
}

LoopbackAddresses::~LoopbackAddresses() {
  if (ok_) {
    transport_->addresses = own_;
    // Each list goes back to the resolver as it came, cut from the next one.
    for (size_t i = 0; i + 1 < entries_.size(); ++i) {
      addrinfo* last = entryOf(entries_[i]);
      while (last->ai_next != entryOf(entries_[i + 1])) last = last->ai_next;
      last->ai_next = nullptr;
    }
  }
  for (SockAddress* list : entries_) sockFreeAddresses(list);
}

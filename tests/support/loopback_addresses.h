// LoopbackAddresses: an address list of 127.0.0.1 endpoints in the order
// given, in place of a Transport's own resolved list for the life of the
// object, so that a test can stand in for a host name that resolves to
// several addresses (none does on a plain loopback set-up). The Transport's
// own list is put back by the destructor.
#pragma once

#include <vector>

struct SockAddress;
struct Transport;

class LoopbackAddresses {
 public:
  LoopbackAddresses(Transport* transport, const std::vector<int>& ports);
  ~LoopbackAddresses();
  LoopbackAddresses(const LoopbackAddresses&) = delete;
  LoopbackAddresses& operator=(const LoopbackAddresses&) = delete;

  // False when a port did not resolve; the Transport then keeps its own list.
  bool ok() const { return ok_; }

 private:
  Transport* transport_;
  SockAddress* own_;
  std::vector<SockAddress*> entries_;
  bool ok_ = false;
};

// PeerStream: a Stream connected to a scripted LoopbackPeer on 127.0.0.1, for
// the HTTP writer and reader tests. Script the peer, then open(); the Stream
// is destroyed before the peer is joined.
#pragma once

#include "http/stream.h"
#include "support/loopback_peer.h"

class PeerStream {
 public:
  PeerStream() = default;
  ~PeerStream() { close(); }
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  LoopbackPeer& peer() { return peer_; }
  // Starts the peer and opens a non-blocking Stream with a 2-second time-out.
  Stream* open() {
    if (!peer_.start()) return nullptr;
    const QxSocket s = peer_.connectClient();
    if (s == kInvalidSocket) return nullptr;
    rsetnonblocking(s);
    int result = -1;
    stream_ = openStream(s, 2, nullptr, &result);
    return stream_;
  }
  Stream* stream() { return stream_; }
  // Closes the client side and waits for the peer's script; what it read.
  const std::string& finish() {
    close();
    peer_.finish();
    return peer_.received();
  }

 private:
  void close() {
    if (stream_ != nullptr) destroyStream(stream_);
    stream_ = nullptr;
  }
  LoopbackPeer peer_;
  Stream* stream_ = nullptr;
};

/*
 * Keeps a connection's unread bytes: fill appends what the socket gives, and consume moves an
 * offset past what was used.
 */
#include "connection.h"

namespace qrvwin {

void Connection::consume(size_t n) {
  // Clamped so that available() cannot wrap below zero.
  consumed += n < available() ? n : available();
  // Compact now and then rather than after every request.
  if (consumed == pending.size()) {
    pending.clear();
    consumed = 0;
  } else if (consumed > 64 * 1024) {
    pending.erase(0, consumed);
    consumed = 0;
  }
}

long Connection::fill() {
  char buffer[16 * 1024];
  const long n = netReceive(socket, buffer, sizeof buffer, timeoutMs);
  if (n > 0) pending.append(buffer, static_cast<size_t>(n));
  return n;
}

bool Connection::send(const char* bytes, size_t size) { return size == 0 || netSendAll(socket, bytes, size); }

}  // namespace qrvwin

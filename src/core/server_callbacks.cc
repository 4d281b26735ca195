/*
 * Keeps one process-wide pointer to the web server's callback table, stored with release and
 * loaded with acquire, so that a thread that sees the pointer also sees the filled table.
 */
#include "core/server_callbacks.h"

#include <atomic>

namespace {

// Borrowed, not copied: the table must outlive every request.
std::atomic<const ServerCallbacks*> installed{nullptr};

int readBrowserBody(void* context, char* buffer, int size, int* length) {
  const ServerCallbacks* callbacks = installed.load(std::memory_order_acquire);
  RequestInfo* info = static_cast<RequestInfo*>(context);
  if (callbacks == nullptr || callbacks->readBody == nullptr || info == nullptr) return 500;
  return callbacks->readBody(info, buffer, size, length);
}

}  // namespace

void queltaSetServerCallbacks(const ServerCallbacks* callbacks) { installed.store(callbacks, std::memory_order_release); }

const ServerCallbacks* queltaGetServerCallbacks() { return installed.load(std::memory_order_acquire); }

RequestBodySource queltaBrowserBodySource(RequestInfo* info) { return RequestBodySource{readBrowserBody, info}; }

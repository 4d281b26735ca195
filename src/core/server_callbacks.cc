#include "core/server_callbacks.h"

#include <atomic>

namespace {
std::atomic<const ServerCallbacks*> installed{nullptr};
}

void queltaSetServerCallbacks(const ServerCallbacks* callbacks) { installed.store(callbacks, std::memory_order_release); }

const ServerCallbacks* queltaGetServerCallbacks() { return installed.load(std::memory_order_acquire); }

// Threads of the ESI processor (the invalidation monitors), with the default
// stack size. A thread ends when its function returns.
#pragma once

#include <cstdint>
#include <thread>

using EsiThreadFunc = void (*)(void* argument);

// A non-zero handle once the thread runs function(argument), detached; 0 when
// it cannot be started (nothing runs then).
uintptr_t esiThreadCreate(EsiThreadFunc function, void* argument);
// The same, joinable, into *thread: true once it runs.
bool esiThreadStart(std::thread* thread, EsiThreadFunc function, void* argument);

// Threads of the ESI processor (the invalidation monitors): detached, with
// the default stack size. A thread ends when its function returns.
#pragma once

#include <cstdint>

using EsiThreadFunc = void (*)(void* argument);

// A non-zero handle once the thread runs function(argument); 0 when it cannot
// be started (nothing runs then).
uintptr_t esiThreadCreate(EsiThreadFunc function, void* argument);

/*
 * Starts threads through std::thread and turns the exception of a failed start into a logged error
 * and a plain failure result.
 */
#include "esi/esi_thread.h"

#include <system_error>

#include "esi/esi_settings.h"

uintptr_t esiThreadCreate(EsiThreadFunc function, void* argument) {
  std::thread thread;
  if (!esiThreadStart(&thread, function, argument)) return 0;
  // Read before detach, after which the object no longer stands for the thread.
  const uintptr_t handle = static_cast<uintptr_t>(thread.native_handle());
  thread.detach();
  // 0 means that nothing started, so a handle of 0 goes out as 1.
  return handle != 0 ? handle : 1;
}

bool esiThreadStart(std::thread* thread, EsiThreadFunc function, void* argument) {
  try {
    *thread = std::thread(function, argument);
    return true;
  } catch (const std::system_error& e) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
      cb->logError("ESI: esiThreadCreate: unable to start a thread: %s", e.what());
    return false;
  }
}

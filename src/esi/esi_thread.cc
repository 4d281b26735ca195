#include "esi/esi_thread.h"

#include <system_error>

#include "esi/esi_settings.h"

namespace {

void logStartFailure(const std::system_error& e) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
    cb->logError("ESI: esiThreadCreate: unable to start a thread: %s", e.what());
}

}  // namespace

uintptr_t esiThreadCreate(EsiThreadFunc function, void* argument) {
  try {
    std::thread thread(function, argument);
    const uintptr_t handle = static_cast<uintptr_t>(thread.native_handle());
    thread.detach();
    return handle != 0 ? handle : 1;
  } catch (const std::system_error& e) {
    logStartFailure(e);
    return 0;
  }
}

bool esiThreadStart(std::thread* thread, EsiThreadFunc function, void* argument) {
  try {
    *thread = std::thread(function, argument);
    return true;
  } catch (const std::system_error& e) {
    logStartFailure(e);
    return false;
  }
}

#include "metrics/arm_library.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/log.h"
#include "platform/loader.h"

namespace {

struct Binding {
  std::mutex lock;
  std::string path;  // empty: the absolute directories of PATH
  ArmLibrary library{};
  LoadedLibrary* handle = nullptr;
  // Set under lock once the library is bound, and never cleared: request
  // threads read the bound library without the lock.
  std::atomic<bool> loaded{false};
};

Binding& binding() {
  static auto* b = new Binding;  // lives for the process, as the library stays loaded
  return *b;
}

// Every entry point binds, or the library is not used.
template <typename T>
bool bindOne(LoadedLibrary* handle, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(loaderBind(handle, name));
  if (*slot != nullptr) return true;
  // The agent's own wording keeps two blanks in this one message.
  const char* gap = std::strcmp(name, "arm_get_correlator_flags") == 0 ? "  " : " ";
  QX_LOG(ERROR, "qx_arm: loadArmLibrary: r_%s%sfunction undefined", name, gap);
  return false;
}

bool bindAll(LoadedLibrary* h, ArmLibrary* a) {
  bool ok = true;
  ok &= bindOne(h, "arm_register_application", &a->registerApplication);
  ok &= bindOne(h, "arm_destroy_application", &a->destroyApplication);
  ok &= bindOne(h, "arm_start_application", &a->startApplication);
  ok &= bindOne(h, "arm_register_transaction", &a->registerTransaction);
  ok &= bindOne(h, "arm_start_transaction", &a->startTransaction);
  ok &= bindOne(h, "arm_stop_transaction", &a->stopTransaction);
  ok &= bindOne(h, "arm_update_transaction", &a->updateTransaction);
  ok &= bindOne(h, "arm_discard_transaction", &a->discardTransaction);
  ok &= bindOne(h, "arm_block_transaction", &a->blockTransaction);
  ok &= bindOne(h, "arm_unblock_transaction", &a->unblockTransaction);
  ok &= bindOne(h, "arm_bind_thread", &a->bindThread);
  ok &= bindOne(h, "arm_unbind_thread", &a->unbindThread);
  ok &= bindOne(h, "arm_report_transaction", &a->reportTransaction);
  ok &= bindOne(h, "arm_generate_correlator", &a->generateCorrelator);
  ok &= bindOne(h, "arm_get_correlator_length", &a->getCorrelatorLength);
  ok &= bindOne(h, "arm_get_correlator_flags", &a->getCorrelatorFlags);
  ok &= bindOne(h, "arm_get_arrival_time", &a->getArrivalTime);
  ok &= bindOne(h, "arm_get_error_message", &a->getErrorMessage);
  ok &= bindOne(h, "arm_is_charset_supported", &a->isCharsetSupported);
  return ok;
}

}  // namespace

int armLibrarySetPath(const char* path) {
  if (path != nullptr && path[0] != '/') {
    QX_LOG(ERROR, "qx_arm: armLibrarySetPath: the ARM library path must be absolute: %s", path);
    return 0;
  }
  Binding& b = binding();
  std::lock_guard<std::mutex> hold(b.lock);
  b.path = path != nullptr ? path : "";
  return 1;
}

const ArmLibrary* armLibraryLoad() {
  Binding& b = binding();
  std::lock_guard<std::mutex> hold(b.lock);
  if (b.loaded) return &b.library;
  // A bare name goes through the absolute PATH entries only: a library
  // planted in the working directory or under a relative entry never loads.
  LoadedLibrary* handle = loaderLoadFromPath(b.path.empty() ? "libarm4.dll" : b.path.c_str());
  if (handle == nullptr) {
    QX_LOG(ERROR, "lib_arm: loadArmLibrary: Failed to load arm library");
    return nullptr;
  }
  ArmLibrary library{};
  if (!bindAll(handle, &library)) {
    loaderUnload(handle);
    return nullptr;
  }
  b.library = library;
  b.handle = handle;
  b.loaded.store(true, std::memory_order_release);
  QX_LOG(DEBUG, "lib_arm: loadArmLibrary: arm library loaded successfully");
  return &b.library;
}

const ArmLibrary* armLibraryGet() {
  Binding& b = binding();
  return b.loaded.load(std::memory_order_acquire) ? &b.library : nullptr;
}

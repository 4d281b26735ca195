/*
 * Binds workload-management libraries by name and starts them, keeping one record per loaded
 * library on a process-wide list. wlmInit loads and binds through loadLocked and then runs the
 * library's own init, all under one lock, so that the list and the initialised flag cannot be
 * changed by two threads at once; loadWLMLibrary stops after the binding. Requests then call
 * through the record they were given without that lock, and a library's messages come back through
 * wlmLogCallback. wlmProbeLibrary stands apart and touches neither the list nor the lock.
 */
#include "wlm/wlm.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/log.h"
#include "foundation/os.h"
#include "platform/loader.h"

// In a record on the list all four function pointers are set, because loadLocked links it in only
// after checking them; callers need no null test.
struct WlmLibrary {
  char* name;
  LoadedLibrary* handle;
  QplInitFunc init;
  QplGetServerListFunc getServerList;
  QplTermFunc term;
  QplHelloWorldFunc helloWorld;
  int initialised;
  WlmLibrary* next;
};

namespace {

// Every library bound in this process, by loader handle: a file named twice
// (by a bare name and by its path, or by two configurations) is one library.
// Guarded by bindingLock(); entries are never removed.
WlmLibrary* boundLibraries = nullptr;

Mutex* bindingLock() {
  static Mutex* lock = mutexCreate();
  return lock;
}

WlmLibrary* findBound(LoadedLibrary* handle) {
  for (WlmLibrary* l = boundLibraries; l != nullptr; l = l->next)
    if (l->handle == handle) return l;
  return nullptr;
}

// The caller holds bindingLock(). *libraryOut is written only when 1 is returned.
int loadLocked(const char* libraryName, WlmLibrary** libraryOut) {
  QX_LOG(DEBUG, "qx_wlm: loadWLMLibrary: In load wlm library");
  LoadedLibrary* handle = loaderLoadFromPath(libraryName);
  if (handle == nullptr) {
    if (Logger* l = logFor(LOG_ERROR)) {
      logError(l, "qx_wlm: loadWLMLibrary: Failed to load wlm library");
      logError(l, "qx_wlm: loadWLMLibrary: %s", loaderErrorText());
    }
    return 0;
  }
  // The known record keeps the name it was first bound by, so wlmLibraryGetName may give another
  // name than the libraryName asked for here.
  if (WlmLibrary* known = findBound(handle)) {
    QX_LOG(DEBUG, "qx_wlm: loadWLMLibrary: %s is bound already (as %s)", libraryName, known->name);
    *libraryOut = known;
    return 1;
  }
  // The zeroed record starts with initialised at 0, which is how wlmInit knows that the library
  // still has to be started.
  auto* library = static_cast<WlmLibrary*>(std::calloc(1, sizeof(WlmLibrary)));
  if (library == nullptr || (library->name = strdup(libraryName)) == nullptr) {
    std::free(library);
    QX_LOG(ERROR, "qx_wlm: loadWLMLibrary: Failed to load wlm library");
    return 0;
  }
  library->handle = handle;
  library->init = reinterpret_cast<QplInitFunc>(loaderBind(handle, "qplInit"));
  library->getServerList = reinterpret_cast<QplGetServerListFunc>(loaderBind(handle, "qplGetServerList"));
  library->term = reinterpret_cast<QplTermFunc>(loaderBind(handle, "qplTerm"));
  library->helloWorld = reinterpret_cast<QplHelloWorldFunc>(loaderBind(handle, "qplHelloWorld"));
  if (library->init == nullptr || library->getServerList == nullptr || library->term == nullptr ||
      library->helloWorld == nullptr) {
    if (Logger* l = logFor(LOG_ERROR)) {
      logError(l, "qx_wlm: loadWLMLibrary: Failed to resolve the wlm library functions");
      logError(l, "qx_wlm: loadWLMLibrary: %s", loaderErrorText());
    }
    std::free(library->name);
    std::free(library);
    return 0;
  }
  // helloWorld is called only when debug logging is on, and before init; its result is logged and
  // decides nothing.
  if (Logger* l = logFor(LOG_DEBUG)) {
    const int32_t hello = library->helloWorld(logGetCurrent());
    logDebug(l, "qx_wlm: loadWLMLibrary: HelloWorld returns %d", hello);
  }
  // From here on findBound can return the record to other callers, so it must not be freed any
  // more.
  library->next = boundLibraries;
  boundLibraries = library;
  *libraryOut = library;
  return 1;
}

}  // namespace

int loadWLMLibrary(const char* libraryName, WlmLibrary** libraryOut) {
  MutexHold hold(bindingLock());
  return loadLocked(libraryName, libraryOut);
}

int wlmInit(const char* libraryName, const char* parserValue, WlmLibrary** libraryOut) {
  QX_LOG(DEBUG, "qx_wlm: wlmInit: In wlmInit");
  *libraryOut = nullptr;
  // Held across init too: a second thread naming the same library waits here and then finds it
  // started. loadLocked is called directly because loadWLMLibrary would take this lock again.
  MutexHold hold(bindingLock());
  WlmLibrary* library = nullptr;
  if (!loadLocked(libraryName, &library)) {
    QX_LOG(ERROR, "qx_wlm: wlmInit: Failed to load the wlm library");
    return 5;
  }
  // Initialised once: requests of older Configs may be inside the library.
  // One whose start failed was never used and may try again.
  if (!library->initialised) {
    QplInitRecord record{};
    record.configFile = parserValue;
    record.result = 0;
    record.log = wlmLogCallback;
    library->init(&record);
    if (record.result != 0) {
      QX_LOG(ERROR, "qx_wlm: wlmInit: Failed to initialize the wlm library rc = %d", record.result);
      // The record stays on the list with initialised still 0, and the caller's pointer stays
      // null.
      return 4;
    }
    library->initialised = 1;
  }
  *libraryOut = library;
  return 0;
}

int wlmProbeLibrary(const char* libraryName, char* reason, int size) {
  LoadedLibrary* handle = loaderLoadFromPath(libraryName);
  const char* missing = nullptr;
  if (handle != nullptr) {
    // The search ends at the first missing name in this order: a library without qplTerm and
    // qplHelloWorld is reported as lacking qplTerm.
    for (const char* entry : {"qplInit", "qplGetServerList", "qplTerm", "qplHelloWorld"}) {
      if (loaderBind(handle, entry) == nullptr) {
        missing = entry;
        break;
      }
    }
  }
  if (handle != nullptr && missing == nullptr) return 1;
  int n = size;
  if (handle == nullptr)
    osSnprintf(reason, &n, "%s", loaderErrorText());
  else
    osSnprintf(reason, &n, "it lacks the entry point %s", missing);
  return 0;
}

void wlmLibraryGetServerList(const WlmLibrary* library, QplRequestRecord* record) {
  library->getServerList(record);
}

const char* wlmLibraryGetName(const WlmLibrary* library) { return library->name; }

void wlmLogCallback(int32_t level, const char* format, ...) {
  if (format == nullptr) return;
  Logger* logger = logGetCurrent();
  // Only messages of level QPL_LOG_TRACE are dropped here; other levels go on to logWrite.
  if (level == QPL_LOG_TRACE && logger->level < LOG_TRACE) return;
  va_list args;
  va_start(args, format);
  logWrite(logger, LOG_TRACE, format, args);
  va_end(args);
}

int wlmDestroy() {
  QX_LOG(DEBUG, "qx_wlm: wlmDestroy: The wlm libraries stay loaded until the process ends");
  return 0;
}

// QrvModuleControl: the operator's requests to the running module. A reload
// is the engine's own, forced; reopening applies to the current Logger, the
// one every request writes through.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/status.h"
#include "engine/engine.h"
#include "foundation/log.h"
#include "platform/isapi/module_control.h"

extern "C" BOOL WINAPI QrvModuleControl(DWORD request) {
  switch (request) {
    case QRV_CONTROL_RELOAD_CONFIGURATION:
      // The reasons of a failure are in the module's log. (A check, which
      // would print them here, makes its own Logger current, which requests
      // that run meanwhile would write through.)
      return queltaReloadNow() == kStatusOk ? TRUE : FALSE;
    case QRV_CONTROL_REOPEN_LOGS: {
      Logger* l = logGetCurrent();
      if (l->file == nullptr) return TRUE;  // no log is open: nothing to reopen
      if (!logReopen(l)) {
        const int err = errno;
        QX_LOG(ERROR,
               "iis_plugin: QrvModuleControl: Failed to reopen the log file %s: %s; writing on to the file as it was",
               l->name, std::strerror(err));
        std::fprintf(stderr, "iis_plugin: QrvModuleControl: Failed to reopen the log file %s: %s\n", l->name,
                     std::strerror(err));
        return FALSE;
      }
      logAtLevel(LOG_PLUGIN, l, "iis_plugin: QrvModuleControl: Log file %s reopened", l->name);
      return TRUE;
    }
    default:
      QX_LOG(ERROR, "iis_plugin: QrvModuleControl: Unknown request %u", static_cast<unsigned>(request));
      return FALSE;
  }
}

/*
 * Carries out the reload and log-reopening requests through the module's optional control function
 * and reports the outcome on standard error.
 */
#include "control.h"

#include <cstdio>
#include <string>

#include "host_context.h"
#include "notify.h"
#include "say.h"

namespace qrvhost {

void controlReload(HostContext* host) {
  if (host->module.control == nullptr) {
    hostSay(host->module.handle != nullptr ? "SIGHUP: the module takes no reload requests; nothing reloaded"
                                       : "SIGHUP: no module loaded; nothing reloaded");
    return;
  }
  // The module's log and the lines it writes on standard error say what
  // changed, or what failed.
  notifyReloading();
  const bool reloaded = host->module.control(QRV_CONTROL_RELOAD_CONFIGURATION);
  // Ready is announced whether or not the reload worked, because the server goes on serving either
  // way and must not stay marked as reloading.
  notifyReady();
  if (reloaded) {
    hostSay("SIGHUP: the module read its configuration again");
  } else {
    hostSay("SIGHUP: the module could not read its configuration again and serves on with the one it had; its log "
        "says why, and --check prints the reasons with their lines");
  }
}

void controlReopenLogs(HostContext* host) {
  bool reopened = true;
  if (host->accessLog != nullptr) {
    std::string error;
    if (!accessLogReopen(host->accessLog, &error)) {
      hostSay("SIGUSR1: " + error + "; the access log goes on in the file it had");
      reopened = false;
    }
  }
  // The module is asked even when the access log failed to reopen, so one failure does not hold up
  // the other log. Either failure suppresses the success line.
  if (host->module.control != nullptr && !host->module.control(QRV_CONTROL_REOPEN_LOGS)) reopened = false;
  if (reopened) hostSay("SIGUSR1: logs reopened");
}

}  // namespace qrvhost

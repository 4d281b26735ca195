// The loaded module: its entry points and what its filter registered for.
// Loaded and started once before the listeners open, stopped once after the
// last request; between the two it is only read, by every worker thread.
#pragma once

#include <string>

#include "platform/isapi/httpext.h"
#include "platform/isapi/module_control.h"

namespace qrvhost {

struct IsapiModule {
  void* handle = nullptr;
  PFN_HTTPFILTERPROC filterProc = nullptr;  // null: the module has no filter
  PFN_TERMINATEFILTER terminateFilter = nullptr;
  PFN_HTTPEXTENSIONPROC extensionProc = nullptr;  // null: the module has no extension
  PFN_TERMINATEEXTENSION terminateExtension = nullptr;
  DWORD filterFlags = 0;  // the notifications GetFilterVersion asked for
  PFN_QRVMODULECONTROL control = nullptr;  // null: the module takes no reload or reopen requests
};

// Loads the module and starts it as the web server does: DllMain with
// DLL_PROCESS_ATTACH, GetFilterVersion, GetExtensionVersion. 1 on success;
// 0 with error saying why (the module is then left loaded but unused).
int moduleStart(const std::string& path, IsapiModule* module, std::string* error);
// TerminateFilter, then TerminateExtension when the module exports it. The
// module stays loaded: its threads and process-lifetime objects may outlive this.
void moduleStop(IsapiModule* module);
// True when the filter asked for the notification on this kind of port:
// secure for a TLS listener, non-secure for a plain one.
bool moduleFilterWants(const IsapiModule& module, DWORD notification, bool securePort);

}  // namespace qrvhost

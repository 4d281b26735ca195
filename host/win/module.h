// The module DLL as the web server holds it: loaded by its full path, its
// entry points looked up by name, started as filter and extension, and
// stopped in that order's reverse.
#pragma once

#include <string>

#include "platform/isapi/httpext.h"

namespace qrvwin {

struct Module {
  void* library = nullptr;
  PFN_GETFILTERVERSION getFilterVersion = nullptr;
  PFN_HTTPFILTERPROC httpFilterProc = nullptr;
  PFN_TERMINATEFILTER terminateFilter = nullptr;
  PFN_GETEXTENSIONVERSION getExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION terminateExtension = nullptr;
  DWORD filterFlags = 0;  // the notifications the filter asked for
  bool filterStarted = false;
  bool extensionStarted = false;
};

// Loads the DLL and starts its filter and extension; false with the reason.
bool moduleStart(const std::string& path, Module* module, std::string* error);
// TerminateFilter and TerminateExtension for what was started.
void moduleStop(Module* module);

}  // namespace qrvwin

/*
 * Loads an ISAPI DLL, binds its entry points and makes the filter's and extension's start-up
 * calls. moduleStart fills the caller's Module step by step and sets a flag after each start-up
 * call that succeeds. moduleStop goes by those flags, so it suits a start that failed halfway as
 * well as a complete one.
 */
#include "module.h"

#include "system.h"

namespace qrvwin {

namespace {

// A name that is not found is added to missing and the caller carries on, so one error can list
// several, such as "TerminateFilter, HttpExtensionProc".
template <typename Entry>
bool bind(void* library, const char* name, Entry* entry, std::string* missing) {
  *entry = reinterpret_cast<Entry>(systemSymbol(library, name));
  if (*entry == nullptr) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
  }
  return *entry != nullptr;
}

}  // namespace

bool moduleStart(const std::string& path, Module* module, std::string* error) {
  const std::string fullPath = systemFullPath(path);
  module->library = systemLoadLibrary(fullPath, error);
  if (module->library == nullptr) {
    *error = "cannot load " + fullPath + ": " + *error;
    return false;
  }
  std::string missing;
  bind(module->library, "GetFilterVersion", &module->getFilterVersion, &missing);
  bind(module->library, "HttpFilterProc", &module->httpFilterProc, &missing);
  bind(module->library, "TerminateFilter", &module->terminateFilter, &missing);
  bind(module->library, "GetExtensionVersion", &module->getExtensionVersion, &missing);
  bind(module->library, "HttpExtensionProc", &module->httpExtensionProc, &missing);
  bind(module->library, "TerminateExtension", &module->terminateExtension, &missing);
  if (!missing.empty()) {
    *error = fullPath + " does not export " + missing;
    return false;
  }

  HTTP_FILTER_VERSION filterVersion{};
  filterVersion.dwServerFilterVersion = HTTP_FILTER_REVISION;
  if (!module->getFilterVersion(&filterVersion)) {
    *error = "GetFilterVersion failed (last error " + std::to_string(GetLastError()) +
             "); the module's log or standard error says why";
    return false;
  }
  // Set before the extension is started: if GetExtensionVersion then fails, moduleStop still calls
  // TerminateFilter.
  module->filterStarted = true;
  module->filterFlags = filterVersion.dwFlags;

  HSE_VERSION_INFO extensionVersion{};
  if (!module->getExtensionVersion(&extensionVersion)) {
    *error = "GetExtensionVersion failed (last error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  module->extensionStarted = true;
  return true;
}

// Clearing the flags makes a second call do nothing. After a failed load or lookup both are still
// false, so null entry points are not called.
void moduleStop(Module* module) {
  if (module->filterStarted) module->terminateFilter(0);
  if (module->extensionStarted) module->terminateExtension(HSE_TERM_MUST_UNLOAD);
  module->filterStarted = false;
  module->extensionStarted = false;
  // The module's threads, if any are left, still run its code: it stays
  // loaded until the process ends, as a web server's worker process does.
}

}  // namespace qrvwin

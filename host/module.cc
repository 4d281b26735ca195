/*
 * Loads a shared library, checks its exports in pairs, starts it and keeps the entry points that
 * later calls go through. The filter half and the extension half are each filled in only after
 * their version call has succeeded, so a null filterProc or extensionProc means that half is not
 * to be called. moduleStart needs a freshly initialised IsapiModule, because it does not reset the
 * fields of a half the library lacks.
 */
#include "module.h"

#include <dlfcn.h>

#include <cstring>

namespace qrvhost {

namespace {

// Gives null for a name the library does not export. The cast is unchecked, so T must match the
// function's real signature.
template <typename T>
T bind(void* handle, const char* name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

}  // namespace

int moduleStart(const std::string& path, IsapiModule* module, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call during a request.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
    return 0;
  }
  module->handle = handle;
  auto dllMain = bind<PFN_DLLMAIN>(handle, "DllMain");
  auto getFilterVersion = bind<PFN_GETFILTERVERSION>(handle, "GetFilterVersion");
  auto filterProc = bind<PFN_HTTPFILTERPROC>(handle, "HttpFilterProc");
  auto getExtensionVersion = bind<PFN_GETEXTENSIONVERSION>(handle, "GetExtensionVersion");
  auto extensionProc = bind<PFN_HTTPEXTENSIONPROC>(handle, "HttpExtensionProc");
  // True when exactly one of the two is missing; both missing only means that the module has no
  // filter.
  if ((getFilterVersion == nullptr) != (filterProc == nullptr)) {
    *error = "module " + path + " exports only one of GetFilterVersion and HttpFilterProc";
    return 0;
  }
  if ((getExtensionVersion == nullptr) != (extensionProc == nullptr)) {
    *error = "module " + path + " exports only one of GetExtensionVersion and HttpExtensionProc";
    return 0;
  }
  if (getFilterVersion == nullptr && getExtensionVersion == nullptr) {
    *error = "module " + path + " exports neither a filter (GetFilterVersion) nor an extension (GetExtensionVersion)";
    return 0;
  }

  if (dllMain != nullptr && !dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) {
    *error = "DllMain of module " + path + " refused DLL_PROCESS_ATTACH";
    return 0;
  }
  if (getFilterVersion != nullptr) {
    HTTP_FILTER_VERSION version;
    std::memset(&version, 0, sizeof version);
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    // Cleared first, so that the code in the message below is not left over from an earlier call.
    SetLastError(ERROR_SUCCESS);
    if (!getFilterVersion(&version)) {
      *error = "GetFilterVersion of module " + path +
               " returned FALSE: the filter refused to start (last error " + std::to_string(GetLastError()) +
               "); the lines above and the module's own log say why";
      return 0;
    }
    version.lpszFilterDesc[sizeof version.lpszFilterDesc - 1] = '\0';
    module->filterFlags = version.dwFlags;
    // A filter that names neither kind of port is meant for both.
    if ((module->filterFlags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT)) == 0) {
      module->filterFlags |= SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;
    }
    module->filterProc = filterProc;
    module->terminateFilter = bind<PFN_TERMINATEFILTER>(handle, "TerminateFilter");
  }
  if (getExtensionVersion != nullptr) {
    HSE_VERSION_INFO version;
    std::memset(&version, 0, sizeof version);
    SetLastError(ERROR_SUCCESS);
    if (!getExtensionVersion(&version)) {
      *error = "GetExtensionVersion of module " + path + " returned FALSE (last error " +
               std::to_string(GetLastError()) + ")";
      return 0;
    }
    module->extensionProc = extensionProc;
    module->terminateExtension = bind<PFN_TERMINATEEXTENSION>(handle, "TerminateExtension");
  }
  module->control = bind<PFN_QRVMODULECONTROL>(handle, QRV_MODULE_CONTROL_ENTRY);
  return 1;
}

void moduleStop(IsapiModule* module) {
  // The pointers stay set, so a second moduleStop would run the module's terminators again.
  if (module->filterProc != nullptr && module->terminateFilter != nullptr) module->terminateFilter(0);
  if (module->extensionProc != nullptr && module->terminateExtension != nullptr) {
    module->terminateExtension(HSE_TERM_MUST_UNLOAD);
  }
}

// A filter registered for the secure port alone gets false for every notification on a plain
// listener. If notification holds several bits, one match is enough.
bool moduleFilterWants(const IsapiModule& module, DWORD notification, bool securePort) {
  const DWORD port = securePort ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  return module.filterProc != nullptr && (module.filterFlags & port) != 0 && (module.filterFlags & notification) != 0;
}

}  // namespace qrvhost

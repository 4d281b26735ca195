#include "wlm/wlm.h"

#include "foundation/log.h"

int wlmLoadLibrary(const char* libraryName, const char*) {
  if (Logger* l = logFor(LOG_ERROR))
    logError(l,
             "qx_config_parser: handleConfigEnd: WLM library support is not available in this build; ignoring "
             "WLMLibrary %s",
             libraryName != nullptr ? libraryName : "");
  return 0;
}

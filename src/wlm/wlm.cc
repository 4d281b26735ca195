#include "wlm/wlm.h"

#include "foundation/log.h"

int wlmLoadLibrary(const char* libraryName, const char*) {
  QX_LOG(ERROR,
         "qx_config_parser: handleConfigEnd: WLM library support is not available in this build; ignoring "
         "WLMLibrary %s",
         libraryName != nullptr ? libraryName : "");
  return 0;
}

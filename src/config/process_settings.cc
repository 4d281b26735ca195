/*
 * Holds both settings in file-local variables; the getter hands out the stored root itself, so its
 * pointer must not be kept past the next set or clear.
 */
#include "config/process_settings.h"

#include <cstdlib>

#include "foundation/util.h"

namespace {

int fipsEnable = 0;
char* pluginInstallRoot = nullptr;

}  // namespace

void configSetFipsEnable(int on) { fipsEnable = on; }
int configGetFipsEnable() { return fipsEnable; }

int configSetPluginInstallRoot(const char* root) { return strReplaceCopy(&pluginInstallRoot, root); }
void configClearPluginInstallRoot() {
  std::free(pluginInstallRoot);
  pluginInstallRoot = nullptr;
}
const char* configGetPluginInstallRoot() { return pluginInstallRoot; }

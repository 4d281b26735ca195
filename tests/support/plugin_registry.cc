/*
 * Writes the export to a scratch file and points QUELTA_REGISTRY at it; the destructor unsets the
 * variable and restores no earlier value.
 */
#include "support/plugin_registry.h"

#include <cstdlib>

PluginRegistry::~PluginRegistry() { unsetenv("QUELTA_REGISTRY"); }

void PluginRegistry::set(const std::string& values) {
  const std::string text = "Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0]\n" + values;
  setenv("QUELTA_REGISTRY", dir_.write("plugin.reg", text).c_str(), 1);
}

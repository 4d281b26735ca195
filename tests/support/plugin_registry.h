// PluginRegistry: a registry-export file holding the plug-in's key with the
// given values, installed as the process's registry (QUELTA_REGISTRY) until
// the object goes.
#pragma once

#include <string>

#include "support/scratch_dir.h"

class PluginRegistry {
 public:
  PluginRegistry() = default;
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Replaces the registry with one whose plug-in key holds `values`, lines
  // in the export format ("\"Name\"=\"value\"\n").
  void set(const std::string& values);

 private:
  ScratchDir dir_;
};

// The binding of the external workload-management library named by the
// WLMLibrary property. Called while a configuration file is read, under the
// engine's configuration lock. This build carries no binding yet.
#pragma once

// 1 when the library was loaded for the configuration file configFile; 0
// otherwise (logged). The caller sets the Config's wlmEnabled from it.
int wlmLoadLibrary(const char* libraryName, const char* configFile);

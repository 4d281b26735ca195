// The binding of external workload-management libraries (the interface of
// include/quelta/wlm.h). A library file is loaded, bound and initialised once
// per process and never unloaded: each Config keeps the WlmLibrary it was read
// with, so requests of an old Config go on calling their library while a
// reload binds another, and nothing they use is cleared or re-initialised
// under them. Binding runs on the thread that reads a configuration, under
// the binding's own lock; a WlmLibrary is immutable afterwards and used by
// request threads without a lock.
#pragma once

#include <cstdint>

#include "quelta/wlm.h"

struct WlmLibrary;

// Loads (once), binds and initialises the library libraryName, handing
// parserValue (the configuration file) to its qplInit. 0 with the library
// in *libraryOut; 5 when it cannot be loaded or bound; 4 when qplInit
// reported a failure. Each failure is logged.
int wlmInit(const char* libraryName, const char* parserValue, WlmLibrary** libraryOut);
// Loads and binds the four entry points: 1 with the library in *libraryOut,
// 0 otherwise (logged; a library that loaded stays loaded). An absolute path
// is used as given, a bare name is looked for in the absolute directories of
// PATH only.
int loadWLMLibrary(const char* libraryName, WlmLibrary** libraryOut);
// For a configuration check: whether the library loads and has the four
// entry points, without starting it or logging. 1, or 0 with the reason in
// reason (always terminated).
int wlmProbeLibrary(const char* libraryName, char* reason, int size);
// The library's answer for one request: calls its qplGetServerList.
void wlmLibraryGetServerList(const WlmLibrary* library, QplRequestRecord* record);
// The file the library was named by.
const char* wlmLibraryGetName(const WlmLibrary* library);
// The log callback handed to libraries.
void wlmLogCallback(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 0; logs. Libraries stay loaded and initialised until the process ends.
int wlmDestroy();

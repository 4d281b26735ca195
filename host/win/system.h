// The host's other system calls: loading the module as the web server does
// and the console's stop request. Kept apart from the ISAPI files, like net.h.
#pragma once

#include <string>

namespace qrvwin {

// The absolute form of a path, as the loader is given it.
std::string systemFullPath(const std::string& path);

// The library at an absolute path, resolving what it imports from its own
// directory and System32 only (never the working directory); null with the
// loader's reason.
void* systemLoadLibrary(const std::string& fullPath, std::string* error);
void* systemSymbol(void* library, const char* name);
void systemFreeLibrary(void* library);

// Ctrl-C, Ctrl-Break and closing the console ask the host to stop: the flag
// becomes true, and the handler returns so that the host ends in order.
void systemWatchConsoleStop();
bool systemStopRequested();

}  // namespace qrvwin

// Run-time libraries: loading a library by name, binding its entry points by
// name, and the file name of this module. A handle is owned by whoever loaded
// it. Every call may be made from any thread.
#pragma once

struct LoadedLibrary;

// Loads a library. On Linux a trailing ".dll" (any case) is replaced by
// ".so"; Windows keeps it and loads by full path, with the library's own
// directory and System32 searched for what it depends on. A bare name is
// looked for in the directories of PATH first, in order, then through the
// system's own library search (System32 alone on Windows); a name with a
// directory part is used as it is. Null when it cannot be loaded
// (loaderErrorText says why).
LoadedLibrary* loaderLoad(const char* name);
// Loads a library named by a configuration, where the current directory or a
// directory the administrator did not choose must never supply it: an
// absolute path is used as it is; a bare name (".dll" becomes ".so") is
// looked for only in the absolute directories of PATH, in order, and nowhere
// else; a relative path with a directory part is refused. Null when it cannot
// be loaded (loaderErrorText says why).
LoadedLibrary* loaderLoadFromPath(const char* name);
// The entry point `symbol` of the library, or null.
void* loaderBind(LoadedLibrary* library, const char* symbol);
// 1 when unloaded, 0 on failure; a null library is refused.
int loaderUnload(LoadedLibrary* library);
// Why the calling thread's last load or bind failed; empty text when unknown.
const char* loaderErrorText();
// The path of the file this code was loaded from (the module, or the program
// it is linked into) in buffer. Returns its length, or 0 when it cannot be
// found or does not fit.
int loaderModuleFileName(char* buffer, int size);

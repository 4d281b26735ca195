#include "platform/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/host_fiber.h"

namespace {

constexpr int kPathMax = 4096;

thread_local char lastErrorText[512] = "";

// Only the text is copied at a fiber switch, not the whole buffer.
void saveErrorText(void* to) {
  const size_t length = strnlen(lastErrorText, sizeof lastErrorText - 1);
  std::memcpy(to, lastErrorText, length);
  static_cast<char*>(to)[length] = '\0';
}
void restoreErrorText(const void* from) {
  const size_t length = strnlen(static_cast<const char*>(from), sizeof lastErrorText - 1);
  std::memcpy(lastErrorText, from, length);
  lastErrorText[length] = '\0';
}
[[maybe_unused]] const int errorTextFollowsFibers = hostFiberLocal(saveErrorText, restoreErrorText, sizeof lastErrorText);

void keepError(const char* text) {
  std::snprintf(lastErrorText, sizeof lastErrorText, "%s", text != nullptr ? text : "");
}

void* openFile(const char* file) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) keepError(dlerror());
  return handle;
}

// The name with a trailing ".dll" turned into ".so"; 0 when it does not fit.
int mapName(const char* name, char* out, int size) {
  const size_t len = std::strlen(name);
  if (len >= 4 && strcasecmp(name + len - 4, ".dll") == 0) {
    const int n = std::snprintf(out, static_cast<size_t>(size), "%.*s.so", static_cast<int>(len - 4), name);
    return n > 0 && n < size;
  }
  const int n = std::snprintf(out, static_cast<size_t>(size), "%s", name);
  return n > 0 && n < size;
}

struct ProgramSearch {
  uintptr_t address;
  int inProgram;
};

// The first object dl_iterate_phdr reports is the program itself.
int findInProgram(dl_phdr_info* object, size_t, void* data) {
  auto* search = static_cast<ProgramSearch*>(data);
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address < start + segment.p_memsz) search->inProgram = 1;
  }
  return 1;
}

// Opens the first file named `file` in a directory of PATH that loads, in
// PATH's order; relative entries only when relativeToo (an empty one never:
// it would mean the current directory). Null when none loads; *found says
// whether a file was there that would not.
void* openFromPath(const char* file, bool relativeToo, int* found) {
  *found = 0;
  const char* path = std::getenv("PATH");
  for (const char* dir = path; dir != nullptr && *dir != '\0';) {
    const char* end = std::strchr(dir, ':');
    const size_t dirLen = end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir);
    if (dirLen > 0 && (relativeToo || dir[0] == '/')) {
      char candidate[kPathMax];
      const int n = std::snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(dirLen), dir, file);
      if (n > 0 && n < static_cast<int>(sizeof candidate) && access(candidate, F_OK) == 0) {
        if (void* handle = openFile(candidate)) return handle;
        *found = 1;
      }
    }
    dir = end != nullptr ? end + 1 : nullptr;
  }
  return nullptr;
}

// The platform's file name for a library name, into file (kPathMax bytes);
// false with the error text kept when there is none.
bool fileNameOf(const char* name, char* file) {
  if (name == nullptr || name[0] == '\0') {
    keepError("no library name");
    return false;
  }
  if (!mapName(name, file, kPathMax)) {
    keepError("library name too long");
    return false;
  }
  return true;
}

}  // namespace

LoadedLibrary* loaderLoad(const char* name) {
  char file[kPathMax];
  if (!fileNameOf(name, file)) return nullptr;
  if (std::strchr(file, '/') != nullptr) return static_cast<LoadedLibrary*>(openFile(file));

  // PATH is searched as the module's platform searches it for libraries, so
  // that a directory put in front of PATH wins.
  int candidateFailed = 0;
  if (void* found = openFromPath(file, true, &candidateFailed)) return static_cast<LoadedLibrary*>(found);
  char candidateError[sizeof lastErrorText];
  std::memcpy(candidateError, lastErrorText, sizeof candidateError);
  void* handle = openFile(file);
  // A file found on PATH that would not load says more than "not found".
  if (handle == nullptr && candidateFailed) std::memcpy(lastErrorText, candidateError, sizeof candidateError);
  return static_cast<LoadedLibrary*>(handle);
}

LoadedLibrary* loaderLoadFromPath(const char* name) {
  char file[kPathMax];
  if (!fileNameOf(name, file)) return nullptr;
  if (file[0] == '/') return static_cast<LoadedLibrary*>(openFile(file));
  if (std::strchr(file, '/') != nullptr) {
    std::snprintf(lastErrorText, sizeof lastErrorText, "%.400s: a relative path is not searched; give an absolute path "
                  "or a bare name found on PATH", file);
    return nullptr;
  }
  // Relative entries (".", "lib") would mean the current directory.
  int candidateFailed = 0;
  if (void* found = openFromPath(file, false, &candidateFailed)) return static_cast<LoadedLibrary*>(found);
  if (!candidateFailed)
    std::snprintf(lastErrorText, sizeof lastErrorText, "%.400s: not found in an absolute directory of PATH", file);
  return nullptr;
}

void* loaderBind(LoadedLibrary* library, const char* symbol) {
  if (library == nullptr || symbol == nullptr) {
    keepError("no library or entry point name");
    return nullptr;
  }
  dlerror();
  void* entry = dlsym(library, symbol);
  if (entry == nullptr) keepError(dlerror());
  return entry;
}

int loaderUnload(LoadedLibrary* library) {
  if (library == nullptr) return 0;
  if (dlclose(library) != 0) {
    keepError(dlerror());
    return 0;
  }
  return 1;
}

const char* loaderErrorText() { return lastErrorText; }

int loaderModuleFileName(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  const void* self = reinterpret_cast<const void*>(&loaderModuleFileName);
  Dl_info where{};
  if (dladdr(self, &where) == 0 || where.dli_fname == nullptr) return 0;
  // For code linked into the program itself the loader only knows the name it
  // was started by, which may be relative to a directory long left.
  ProgramSearch search{reinterpret_cast<uintptr_t>(self), 0};
  dl_iterate_phdr(findInProgram, &search);
  if (search.inProgram) {
    const ssize_t n = readlink("/proc/self/exe", buffer, static_cast<size_t>(size));
    if (n <= 0 || n >= size) {
      buffer[0] = '\0';
      return 0;
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
  }
  const size_t len = std::strlen(where.dli_fname);
  if (len == 0 || len >= static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, where.dli_fname, len + 1);
  return static_cast<int>(len);
}

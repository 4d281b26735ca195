/*
 * Builds and cuts up strings over malloc and free. The routines that make something new hand back
 * a single block for the caller to release, while esiSplitAt allocates nothing and edits the
 * caller's text in place. Failed allocations are logged and come back as null.
 */
#include "esi/esi_string.h"

#include <cstdlib>
#include <cstring>

#include "esi/esi_settings.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void reportFailure() {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
}

}  // namespace

void* esiMalloc(size_t size) {
  // malloc(0) may return null, which would pass for a failure, so a size of 0 asks for one byte.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) reportFailure();
  return p;
}

char* esiStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  // Calls malloc directly rather than esiMalloc, so a failure logs one message, under this
  // routine's own name.
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiStrdup: strdup failure");
    return nullptr;
  }
  std::memcpy(copy, text, n);
  return copy;
}

void esiFree(void* pointer) { std::free(pointer); }

char* esiStrcat3(const char* a, char separator, const char* b) {
  if (a == nullptr && b == nullptr) return nullptr;
  if (b == nullptr || *b == '\0') return esiStrdup(a != nullptr ? a : "");
  if (a == nullptr || *a == '\0') return esiStrdup(b);
  const size_t la = std::strlen(a), lb = std::strlen(b);
  char* joined = static_cast<char*>(esiMalloc(la + 1 + lb + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, a, la);
  joined[la] = separator;
  std::memcpy(joined + la + 1, b, lb + 1);
  return joined;
}

char* esiSplitAt(char* text, char c) {
  if (text == nullptr) return nullptr;
  char* at = std::strchr(text, c);
  // For c == '\0' strchr finds the terminator itself, and at + 1 would point past the string, so
  // that case counts as not found.
  if (at == nullptr || c == '\0') return nullptr;
  *at = '\0';
  return at + 1;
}

char** esiSplitWords(const char* text) {
  if (text == nullptr) text = "";
  // This pass measures and the second copies, with the same scan so that the sizes agree. " ab c"
  // gives words 2 and chars 3: three pointers, then 3 + 2 bytes for the words and their
  // terminators.
  size_t words = 0, chars = 0;
  for (const char* p = text; *p != '\0';) {
    while (isSpace(*p)) ++p;
    if (*p == '\0') break;
    ++words;
    while (*p != '\0' && !isSpace(*p)) {
      ++chars;
      ++p;
    }
  }
  // The pointer array, then each word with its terminator.
  const size_t bytes = (words + 1) * sizeof(char*) + chars + words;
  char** array = static_cast<char**>(esiMalloc(bytes));
  if (array == nullptr) return nullptr;
  char* out = reinterpret_cast<char*>(array + words + 1);
  size_t n = 0;
  for (const char* p = text; *p != '\0';) {
    while (isSpace(*p)) ++p;
    if (*p == '\0') break;
    array[n++] = out;
    while (*p != '\0' && !isSpace(*p)) *out++ = *p++;
    *out++ = '\0';
  }
  array[n] = nullptr;
  return array;
}

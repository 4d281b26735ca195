#include "http/htheader.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/util.h"

namespace {

constexpr const char* kMasked = "*****";

}  // namespace

const char* htheaderLogValue(const char* name, const char* value) {
  if (name != nullptr && (equalsNoCase(name, "Authorization") || equalsNoCase(name, "Proxy-Authorization") ||
                          equalsNoCase(name, "Cookie") || equalsNoCase(name, "Set-Cookie")))
    return kMasked;
  return value;
}

void htheaderLogLine(const char* line) {
  if (logFor(LOG_DETAIL) == nullptr) return;
  const char* colon = std::strchr(line, ':');
  char name[128];
  const size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - line) : 0;
  if (colon != nullptr && nameLength < sizeof name) {
    std::memcpy(name, line, nameLength);
    name[nameLength] = '\0';
    if (htheaderLogValue(name, colon + 1) == kMasked) {
      QX_LOG(DETAIL, "   %s: %s", name, kMasked);
      return;
    }
  }
  QX_LOG(DETAIL, "   %s", line);
}

HTHeader* htheaderCreate(MPool* pool, const char* name, const char* value) {
  HTHeader* header = static_cast<HTHeader*>(mpoolAlloc(pool, sizeof(HTHeader)));
  if (header == nullptr) return nullptr;
  header->name = mpoolStrdup(pool, name);
  header->value = mpoolStrdup(pool, value);
  if (header->name == nullptr || header->value == nullptr) return nullptr;
  return header;
}

HTHeader** htheaderSlotsCreate(MPool* pool, int capacity) {
  const size_t bytes = (static_cast<size_t>(capacity) + 1) * sizeof(HTHeader*);
  HTHeader** slots = static_cast<HTHeader**>(mpoolAlloc(pool, bytes));
  if (slots != nullptr) std::memset(slots, 0, bytes);
  return slots;
}

int htheaderSlotsMakeRoom(MPool* pool, HTHeader*** slots, int* capacity, int count, int limit) {
  if (count < *capacity) return 1;
  if (*capacity >= limit) return 0;
  const int larger = *capacity > limit / 2 ? limit : (*capacity > 0 ? 2 * *capacity : 1);
  HTHeader** grown = htheaderSlotsCreate(pool, larger);
  if (grown == nullptr) return 0;
  std::memcpy(grown, *slots, static_cast<size_t>(count) * sizeof(HTHeader*));
  *slots = grown;
  *capacity = larger;
  return 1;
}

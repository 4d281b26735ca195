/*
 * Builds header records and the slot arrays that hold them, and masks secret values in logs. A
 * record and its texts share one pool block. Slot arrays grow by replacement, with the old array
 * left to the pool.
 */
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
    // Compares pointers, not texts: htheaderLogValue returns kMasked itself when it masks, so a
    // header whose real value is "*****" is not confused with a masked one.
    if (htheaderLogValue(name, colon + 1) == kMasked) {
      QX_LOG(DETAIL, "   %s: %s", name, kMasked);
      return;
    }
  }
  QX_LOG(DETAIL, "   %s", line);
}

HTHeader* htheaderCreate(MPool* pool, const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return nullptr;
  return htheaderCreateN(pool, name, std::strlen(name), value, std::strlen(value));
}

HTHeader* htheaderCreateN(MPool* pool, const char* name, size_t nameLength, const char* value, size_t valueLength) {
  // The record and both texts in one piece of the pool: a header costs one
  // allocation instead of three.
  char* memory = static_cast<char*>(mpoolAlloc(pool, sizeof(HTHeader) + nameLength + valueLength + 2));
  if (memory == nullptr) return nullptr;
  HTHeader* header = reinterpret_cast<HTHeader*>(memory);
  header->name = memory + sizeof(HTHeader);
  std::memcpy(header->name, name, nameLength);
  header->name[nameLength] = '\0';
  header->value = header->name + nameLength + 1;
  std::memcpy(header->value, value, valueLength);
  header->value[valueLength] = '\0';
  header->nameLength = nameLength;
  header->valueLength = valueLength;
  return header;
}

HTHeader** htheaderSlotsCreate(MPool* pool, int capacity) {
  const size_t bytes = (static_cast<size_t>(capacity) + 1) * sizeof(HTHeader*);
  HTHeader** slots = static_cast<HTHeader**>(mpoolAlloc(pool, bytes));
  if (slots != nullptr) std::memset(slots, 0, bytes);
  return slots;
}

int htheaderSlotsGrow(MPool* pool, HTHeader*** slots, int* capacity, int count, int limit) {
  if (*capacity >= limit) return 0;
  // Doubles up to the limit, without overflow: with limit 124, a capacity of 32 becomes 64, and
  // then 124 because 64 is more than half. A capacity of 0 becomes 1.
  const int larger = *capacity > limit / 2 ? limit : (*capacity > 0 ? 2 * *capacity : 1);
  HTHeader** grown = htheaderSlotsCreate(pool, larger);
  if (grown == nullptr) return 0;
  // Copies only the used slots; the rest stay null from htheaderSlotsCreate. The caller's pointer
  // and capacity change only after this succeeds.
  std::memcpy(grown, *slots, static_cast<size_t>(count) * sizeof(HTHeader*));
  *slots = grown;
  *capacity = larger;
  return 1;
}

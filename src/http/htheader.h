// HTHeader: one header of a request to or an answer from an app server, the
// slot arrays both records keep them in, the error codes both records set,
// and how header values are logged. Pool memory; no lock.
#pragma once

#include <cstddef>
#include <cstring>

#include "foundation/mpool.h"

// A name/value pair, both terminated, with their lengths kept beside them so
// that the head is passed on without a strlen of each text; whoever changes
// a text sets its length with it. Both are copies in the pool, except that
// the engine's own request headers may point at texts that last as long as
// the pool (htrequestAddHeaderInPlace).
struct HTHeader {
  char* name;
  char* value;
  size_t nameLength;
  size_t valueLength;
};

inline constexpr int kHTMaxHeaderSlots = 4000;
// Slots beyond maxHeaders kept for the plug-in's own headers (Host, the
// private headers, affinity and partition-table headers): a browser that
// fills every slot it may use cannot push them out.
inline constexpr int kHTReservedHeaderSlots = 24;

// Error codes of HTRequest and HTResponse.
inline constexpr int kHTReadFailed = 1;
inline constexpr int kHTWriteFailed = 2;
inline constexpr int kHTInvalidFormat = 3;
inline constexpr int kHTAllocationFailure = 4;

// The value to log for a header: "*****" for credentials and cookies.
const char* htheaderLogValue(const char* name, const char* value);
// Logs a header line as read ("   %s" at DETAIL), its value masked as above.
void htheaderLogLine(const char* line);
HTHeader* htheaderCreate(MPool* pool, const char* name, const char* value);
// The same from texts of known lengths (not necessarily terminated).
HTHeader* htheaderCreateN(MPool* pool, const char* name, size_t nameLength, const char* value, size_t valueLength);
// The same from a header line as read: the name is its first nameLength
// bytes and the value lies after it in the line. Inline: the answer reader
// makes one a header.
inline HTHeader* htheaderCreateFromLine(MPool* pool, const char* line, size_t nameLength, const char* value,
                                        size_t valueLength) {
  // The record and one copy of the line up to the value's end; the separator
  // between name and value becomes the name's terminator.
  const size_t valueAt = static_cast<size_t>(value - line);
  char* memory = static_cast<char*>(mpoolAlloc(pool, sizeof(HTHeader) + valueAt + valueLength + 1));
  if (memory == nullptr) return nullptr;
  HTHeader* header = reinterpret_cast<HTHeader*>(memory);
  char* text = memory + sizeof(HTHeader);
  std::memcpy(text, line, valueAt + valueLength);
  header->name = text;
  header->name[nameLength] = '\0';
  header->value = text + valueAt;
  header->value[valueLength] = '\0';
  header->nameLength = nameLength;
  header->valueLength = valueLength;
  return header;
}
// Slots a record starts with; they grow on demand up to its limit.
inline constexpr int kHTInitialHeaderSlots = 32;
// Empty header slots for capacity headers: one more than that, the last one
// a sentinel that stays empty. Null when the pool has no room.
HTHeader** htheaderSlotsCreate(MPool* pool, int capacity);
// A full array copied into one twice as large (at most limit); slots past
// count stay empty. 0 when the pool has no room or the array is at limit.
int htheaderSlotsGrow(MPool* pool, HTHeader*** slots, int* capacity, int count, int limit);
// Room for one more header after count in *slots (of *capacity), grown when
// full; 0 when it cannot be.
inline int htheaderSlotsMakeRoom(MPool* pool, HTHeader*** slots, int* capacity, int count, int limit) {
  return count < *capacity ? 1 : htheaderSlotsGrow(pool, slots, capacity, count, limit);
}

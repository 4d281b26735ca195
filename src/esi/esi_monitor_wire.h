// The byte format of an invalidator connection and the messages spoken over
// it: big-endian Int (4 bytes) and Short (2 bytes), a String as a Short
// length and its bytes. EsiMonitorWire reads from a source of pieces (the
// servlet's response body) and buffers replies for a sink (the monitor's
// request body); it does no I/O of its own and touches no cache, so a test or
// a fuzz target drives exactly what a monitor runs. One wire belongs to one
// thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The next piece of input and its length (valid until the next call); null
// or a length below 1 when there is no more.
using EsiWireSource = const char* (*)(void* context, int* length);
// 0 when the bytes were written, else non-zero.
using EsiWireSink = int (*)(void* context, const char* data, int length);

inline constexpr int kEsiMonitorOutputSize = 4196;
inline constexpr int kEsiWireMaxString = 32767;  // the largest Short length

struct EsiMonitorWire {
  EsiWireSource source = nullptr;
  EsiWireSink sink = nullptr;
  void* context = nullptr;
  // Set when the wire failed or the monitor must stop; others may set it.
  std::atomic<bool>* down = nullptr;
  const char* input = nullptr;  // current piece
  int inputLength = 0;
  int inputPos = 0;
  std::vector<char> stringBuffer;  // the longest string read plus 1
  char output[kEsiMonitorOutputSize];
  int outputCount = 0;
};

// The counters a gather reports, read when the gather is answered.
struct EsiGatherCounts {
  uint32_t hits = 0;
  uint32_t missesByUrl = 0;
  uint32_t missesById = 0;
  uint32_t expirations = 0;
  uint32_t evictions = 0;
  uint32_t invalidations = 0;
  uint32_t invalidatedObjs = 0;
};

// What the messages act on. The entries are copied out of the cache before
// they are written, so no cache lock is held while the servlet is slow.
struct EsiMonitorActions {
  void* context = nullptr;
  unsigned (*processId)(void* context) = nullptr;
  void (*resetCounters)(void* context) = nullptr;
  void (*invalidateCache)(void* context) = nullptr;
  void (*invalidateId)(void* context, const char* id) = nullptr;
  EsiGatherCounts (*counts)(void* context) = nullptr;
  // Cache ids of the entries with an expiration time, soonest first.
  std::vector<std::string> (*entries)(void* context) = nullptr;
};

// Message types.
inline constexpr int kEsiMsgGetPid = 1;
inline constexpr int kEsiMsgGather = 2;
inline constexpr int kEsiMsgResetCounters = 3;
inline constexpr int kEsiMsgInvalidateCache = 4;
inline constexpr int kEsiMsgInvalidateId = 5;

void esiMonitorWireInit(EsiMonitorWire* wire, EsiWireSource source, EsiWireSink sink, void* context,
                        std::atomic<bool>* down);
bool esiMonitorWireDown(const EsiMonitorWire* wire);

// Reading: 0 on success, -1 when the input ended (the wire goes down) or a
// String length is negative.
int esiMonitorReadChar(EsiMonitorWire* wire, char* out);
int esiMonitorFillBuf(EsiMonitorWire* wire, char* buffer, int length);
int esiMonitorReadShort(EsiMonitorWire* wire, int16_t* out);
int esiMonitorReadInt(EsiMonitorWire* wire, int32_t* out);
// The string stays valid until the next read; *length is its byte count
// (it may hold NUL bytes; it is NUL-terminated after them).
int esiMonitorReadStr(EsiMonitorWire* wire, const char** out, int* length);

// Writing: 0 on success, -1 when the sink failed (the wire goes down).
int esiMonitorWriteOut(EsiMonitorWire* wire, const char* data, int length);
int esiMonitorFlushOut(EsiMonitorWire* wire);
int esiMonitorWriteShort(EsiMonitorWire* wire, int16_t value);
int esiMonitorWriteInt(EsiMonitorWire* wire, int32_t value);
// A string longer than a Short length can tell is not written: 1, and
// nothing went out.
int esiMonitorWriteStr(EsiMonitorWire* wire, const char* data, int length);
// One gather entry (Int 12, String id, Int 6): kEsiScanContinue (2) to go
// on, 0 once the wire is down.
int esiMonitorWriteEntry(EsiMonitorWire* wire, const std::string& id);

// Reads one message and acts on it. 1: go on with the next; 0: the monitor
// ends (the input ended, a write failed, the wire was marked down, or the
// type is unknown, which is logged as an ERROR).
int esiMonitorServeMessage(EsiMonitorWire* wire, const EsiMonitorActions& actions);

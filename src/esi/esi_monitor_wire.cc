/*
 * Decodes the invalidator servlet's messages from a byte stream and encodes the answers.
 * esiMonitorServeMessage reads a four-byte type, runs the matching action and, where the type
 * calls for one, writes an answer. Reads drain the current input piece before asking the source
 * for another; writes gather in a buffer that esiMonitorFlushOut passes to the sink. Both
 * directions share one EsiMonitorWire, which esiMonitorWireInit must set up first. A failing
 * source or sink raises the down flag, and the resulting 0 from esiMonitorServeMessage ends the
 * caller's loop.
 */
#include "esi/esi_monitor_wire.h"

#include <algorithm>
#include <cstring>

#include "esi/esi_cache.h"
#include "esi/esi_settings.h"

namespace {

void markDown(EsiMonitorWire* wire) {
  ESI_LOG(DEBUG, "ESI: esiMonitorMarkDown");
  // Release pairs with the acquire in esiMonitorWireDown. Nothing here lowers the flag again; with
  // a null pointer, a failure shows only in the return values.
  if (wire->down != nullptr) wire->down->store(true, std::memory_order_release);
}

// The next piece of input; false when there is none.
bool fetchPiece(EsiMonitorWire* wire) {
  int length = 0;
  const char* piece = wire->source != nullptr ? wire->source(wire->context, &length) : nullptr;
  // A missing source, a null piece and a length below 1 all count as the end of input.
  if (piece == nullptr || length < 1) {
    ESI_LOG(DEBUG, "ESI: esiMonitorReadChar: no input read");
    markDown(wire);
    wire->input = nullptr;
    wire->inputLength = wire->inputPos = 0;
    return false;
  }
  ESI_LOG(DEBUG, "ESI: esiMonitorReadChar: read %d chars", length);
  // The piece is borrowed, not copied. Callers fetch the next one only once inputPos has reached
  // inputLength, so no unread byte is dropped.
  wire->input = piece;
  wire->inputLength = length;
  wire->inputPos = 0;
  return true;
}

int writeSink(EsiMonitorWire* wire, const char* data, int length, const char* failure) {
  if (wire->sink == nullptr || wire->sink(wire->context, data, length) != 0) {
    ESI_LOG(DEBUG, "%s", failure);
    markDown(wire);
    return -1;
  }
  return 0;
}

// One counter takes eight bytes: tag, then value. The cast keeps the bit pattern, so 4294967295
// goes out as four 0xFF bytes.
int writeCount(EsiMonitorWire* wire, int tag, uint32_t value, const char* item) {
  ESI_LOG(DEBUG, "%s", item);
  if (esiMonitorWriteInt(wire, tag) != 0) return -1;
  return esiMonitorWriteInt(wire, static_cast<int32_t>(value));
}

// The answer is the gather type, a tag and value for each requested counter, the entries if
// requested, then a closing 6. For what = 0x180 that is gather, 7, hits, 8, missesByUrl, 6: six
// integers, 24 bytes.
int answerGather(EsiMonitorWire* wire, const EsiMonitorActions& actions, int32_t what) {
  ESI_LOG(DEBUG, "ESI: esiMonitorRun: gatherWhat = 0x%x", static_cast<unsigned>(what));
  const EsiGatherCounts c = actions.counts != nullptr ? actions.counts(actions.context) : EsiGatherCounts{};
  struct Item {
    int32_t bit;
    int tag;
    uint32_t value;
    const char* message;
  };
  // Each tag is the position of its bit: 0x80 is 1 << 7 and has tag 7. The entries follow suit
  // with 0x1000 and tag 12. Table order is the order on the wire.
  const Item items[] = {
      {0x80, 7, c.hits, "ESI: esiMonitorRun: cache hits"},
      {0x100, 8, c.missesByUrl, "ESI: esiMonitorRun: misses by url"},
      {0x200, 9, c.missesById, "ESI: esiMonitorRun: misses by id"},
      {0x400, 10, c.expirations, "ESI: esiMonitorRun: expires"},
      {0x800, 11, c.evictions, "ESI: esiMonitorRun: evictions"},
      {0x4000, 14, c.invalidations, "ESI: esiMonitorRun: invalidate requests"},
      {0x8000, 15, c.invalidatedObjs, "ESI: esiMonitorRun: invalidated elements"},
  };
  if (esiMonitorWriteInt(wire, kEsiMsgGather) != 0) return -1;
  for (const Item& item : items) {
    if ((what & item.bit) != 0 && writeCount(wire, item.tag, item.value, item.message) != 0) return -1;
  }
  if ((what & 0x1000) != 0) {
    ESI_LOG(DEBUG, "ESI: esiMonitorRun: begin cache entries");
    const std::vector<std::string> ids =
        actions.entries != nullptr ? actions.entries(actions.context) : std::vector<std::string>{};
    for (const std::string& id : ids) {
      if (esiMonitorWriteEntry(wire, id) != kEsiScanContinue) return -1;
    }
    ESI_LOG(DEBUG, "ESI: esiMonitorRun: end cache entries");
  }
  // The flush must come before returning: esiMonitorServeMessage sets outputCount to 0 for the
  // next message, which would discard whatever is still buffered.
  if (esiMonitorWriteInt(wire, 6) != 0 || esiMonitorFlushOut(wire) != 0) return -1;
  ESI_LOG(DEBUG, "ESI: esiMonitorRun: gather end");
  return 0;
}

}  // namespace

void esiMonitorWireInit(EsiMonitorWire* wire, EsiWireSource source, EsiWireSink sink, void* context,
                        std::atomic<bool>* down) {
  wire->source = source;
  wire->sink = sink;
  wire->context = context;
  wire->down = down;
  wire->input = nullptr;
  wire->inputLength = wire->inputPos = 0;
  wire->stringBuffer.clear();
  wire->outputCount = 0;
}

bool esiMonitorWireDown(const EsiMonitorWire* wire) {
  return wire->down != nullptr && wire->down->load(std::memory_order_acquire);
}

int esiMonitorReadChar(EsiMonitorWire* wire, char* out) {
  if (wire->inputPos >= wire->inputLength && !fetchPiece(wire)) return -1;
  *out = wire->input[wire->inputPos++];
  return 0;
}

// Joins pieces as needed: for an integer split 3 + 1, the first pass copies three bytes, then a
// fetch supplies the last. A length of 0 succeeds without touching the source. On failure, bytes
// already copied are consumed.
int esiMonitorFillBuf(EsiMonitorWire* wire, char* buffer, int length) {
  ESI_LOG(DEBUG, "ESI: esiMonitorFillBuf: len = %d", length);
  int filled = 0;
  while (filled < length) {
    if (wire->inputPos >= wire->inputLength && !fetchPiece(wire)) return -1;
    const int take = std::min(length - filled, wire->inputLength - wire->inputPos);
    std::memcpy(buffer + filled, wire->input + wire->inputPos, static_cast<size_t>(take));
    wire->inputPos += take;
    filled += take;
  }
  return 0;
}

int esiMonitorReadShort(EsiMonitorWire* wire, int16_t* out) {
  // Unsigned, so that bytes from 0x80 up are not sign-extended in the shift. High byte first: 01
  // 02 gives 258, FF FE gives -2.
  unsigned char b[2];
  if (esiMonitorFillBuf(wire, reinterpret_cast<char*>(b), 2) != 0) return -1;
  *out = static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
  ESI_LOG(DEBUG, "ESI: esiMonitorReadShort: %d", *out);
  return 0;
}

int esiMonitorReadInt(EsiMonitorWire* wire, int32_t* out) {
  unsigned char b[4];
  if (esiMonitorFillBuf(wire, reinterpret_cast<char*>(b), 4) != 0) return -1;
  *out = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  ESI_LOG(DEBUG, "ESI: esiMonitorReadInt: %d", *out);
  return 0;
}

// The result points into stringBuffer and holds until the next string is read. A negative length
// fails without raising the down flag.
int esiMonitorReadStr(EsiMonitorWire* wire, const char** out, int* length) {
  int16_t n;
  if (esiMonitorReadShort(wire, &n) != 0) return -1;
  if (n < 0) {
    ESI_LOG(DEBUG, "ESI: esiMonitorReadStr: negative length %d", n);
    return -1;
  }
  // One byte more for the terminator, which the wire does not carry. The data pointer is taken
  // after the resize, since growing may move the buffer.
  if (wire->stringBuffer.size() < static_cast<size_t>(n) + 1) wire->stringBuffer.resize(static_cast<size_t>(n) + 1);
  char* buffer = wire->stringBuffer.data();
  if (esiMonitorFillBuf(wire, buffer, n) != 0) return -1;
  buffer[n] = '\0';
  ESI_LOG(DEBUG, "ESI: esiMonitorReadStr: '%s'", buffer);
  *out = buffer;
  *length = n;
  return 0;
}

int esiMonitorWriteOut(EsiMonitorWire* wire, const char* data, int length) {
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteOut: len = %d; cur buf size = %d (mon=%p)", length, wire->outputCount,
          static_cast<void*>(wire));
  if (length < 0) return -1;
  // Flushing first keeps the byte order. A block larger than the whole buffer then goes straight
  // to the sink; one of exactly the buffer's size is still buffered.
  if (wire->outputCount + length > kEsiMonitorOutputSize) {
    if (esiMonitorFlushOut(wire) != 0) return -1;
    if (length > kEsiMonitorOutputSize)
      return writeSink(wire, data, length, "ESI: esiMonitorWriteOut: failed to write");
  }
  std::memcpy(wire->output + wire->outputCount, data, static_cast<size_t>(length));
  wire->outputCount += length;
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteOut: cur buf size = %d", wire->outputCount);
  return 0;
}

int esiMonitorFlushOut(EsiMonitorWire* wire) {
  ESI_LOG(DEBUG, "ESI: esiMonitorFlushOut: %d bytes (mon=%p)", wire->outputCount, static_cast<void*>(wire));
  // A chunk of length 0 would end the request body.
  if (wire->outputCount == 0) return 0;
  const int count = wire->outputCount;
  // Reset before the write, so a failed chunk is not sent a second time.
  wire->outputCount = 0;
  return writeSink(wire, wire->output, count, "ESI: esiMonitorFlushOut: failed to write");
}

int esiMonitorWriteShort(EsiMonitorWire* wire, int16_t value) {
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteShort: %d", value);
  const uint16_t v = static_cast<uint16_t>(value);
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  return esiMonitorWriteOut(wire, b, 2);
}

int esiMonitorWriteInt(EsiMonitorWire* wire, int32_t value) {
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteInt: %d", value);
  const uint32_t v = static_cast<uint32_t>(value);
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>(v & 0xFF)};
  return esiMonitorWriteOut(wire, b, 4);
}

// Returns 1 for a skipped string, with nothing written, as opposed to -1 for a failed write.
int esiMonitorWriteStr(EsiMonitorWire* wire, const char* data, int length) {
  if (length < 0 || length > kEsiWireMaxString) {
    ESI_LOG(WARNING, "ESI: esiMonitorWriteStr: a string of %d bytes does not fit the wire; skipped", length);
    return 1;
  }
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteStr: '%.*s'", length, data);
  if (esiMonitorWriteShort(wire, static_cast<int16_t>(length)) != 0) return -1;
  return esiMonitorWriteOut(wire, data, length);
}

// An entry is 12, the id as a string, then 6: a five-byte id takes 4 + 2 + 5 + 4 = 15 bytes. A
// return of 0 stops the caller; a skipped id lets it go on.
int esiMonitorWriteEntry(EsiMonitorWire* wire, const std::string& id) {
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteEntry: entry");
  if (esiMonitorWireDown(wire)) return 0;
  // An entry whose id cannot be told on the wire is left out whole, so the
  // servlet never reads half an entry.
  if (id.size() <= static_cast<size_t>(kEsiWireMaxString)) {
    if (esiMonitorWriteInt(wire, 12) != 0 ||
        esiMonitorWriteStr(wire, id.data(), static_cast<int>(id.size())) != 0 || esiMonitorWriteInt(wire, 6) != 0)
      return 0;
  } else {
    ESI_LOG(WARNING, "ESI: esiMonitorWriteEntry: cache id of %llu bytes does not fit the wire; skipped",
            static_cast<unsigned long long>(id.size()));
  }
  ESI_LOG(DEBUG, "ESI: esiMonitorWriteEntry: exit");
  // Checked again because another thread can raise the flag while the entry is being written.
  return esiMonitorWireDown(wire) ? 0 : kEsiScanContinue;
}

// Returns 1 to go on with the next message, 0 to end the monitor's loop.
int esiMonitorServeMessage(EsiMonitorWire* wire, const EsiMonitorActions& actions) {
  int32_t type = 0;
  const int read = esiMonitorReadInt(wire, &type);
  ESI_LOG(DEBUG, "ESI:  esiMonitor: show the msgtype =%d= and monstopped=%d= at the start of the while.", type,
          esiMonitorWireDown(wire) ? 1 : 0);
  // The read may block for long, so the flag is tested after it: a message arriving once the
  // monitor is down is not acted on.
  if (read != 0 || esiMonitorWireDown(wire)) return 0;
  ESI_LOG(DEBUG, "ESI: esiMonitorRun: msg type %d", type);
  wire->outputCount = 0;
  switch (type) {
    case kEsiMsgGetPid: {
      ESI_LOG(DEBUG, "ESI: esiMonitorRun: get PID");
      const unsigned pid = actions.processId != nullptr ? actions.processId(actions.context) : 0;
      return esiMonitorWriteInt(wire, static_cast<int32_t>(pid)) == 0 && esiMonitorFlushOut(wire) == 0 ? 1 : 0;
    }
    case kEsiMsgGather: {
      ESI_LOG(DEBUG, "ESI: esiMonitorRun: gather begin");
      int32_t what = 0;
      if (esiMonitorReadInt(wire, &what) != 0) return 0;
      return answerGather(wire, actions, what) == 0 ? 1 : 0;
    }
    case kEsiMsgResetCounters:
      ESI_LOG(DEBUG, "ESI: esiMonitorRun: reset counters");
      if (actions.resetCounters != nullptr) actions.resetCounters(actions.context);
      return 1;
    case kEsiMsgInvalidateCache:
      ESI_LOG(DEBUG, "ESI: esiMonitorRun: invalidate cache");
      if (actions.invalidateCache != nullptr) actions.invalidateCache(actions.context);
      return 1;
    case kEsiMsgInvalidateId: {
      ESI_LOG(DEBUG, "ESI: esiMonitorRun: invalidate id");
      const char* id = nullptr;
      int length = 0;
      if (esiMonitorReadStr(wire, &id, &length) != 0) return 0;
      // Cache ids never hold a NUL byte; the part before one would name
      // another id.
      if (std::memchr(id, '\0', static_cast<size_t>(length)) != nullptr) {
        ESI_LOG(WARNING, "ESI: esiMonitorRun: an id with a NUL byte names no cache entry; ignored");
        // The id has been read in full, so the stream stands at the next message and serving can
        // go on.
        return 1;
      }
      if (actions.invalidateId != nullptr) actions.invalidateId(actions.context, id);
      return 1;
    }
    default:
      // The length of an unknown message cannot be told, so the start of the next one cannot be
      // found; the loop ends.
      ESI_LOG(ERROR, "ESI: esiMonitorRun: invalid message type: %d", type);
      return 0;
  }
}

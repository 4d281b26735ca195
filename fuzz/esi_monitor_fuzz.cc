// Invalidator message reader: any bytes from a servlet, cut into pieces of
// the size the first byte gives, are read message by message until the
// monitor ends. Every message consumes input, so the loop ends; ids acted on
// are strings of the input; the replies, however they were cut into writes,
// parse as whole PID answers and gather replies, without the entry too long
// for the wire.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "esi/esi_monitor_wire.h"
#include "esi_fuzz_plugin.h"
#include "fuzz_input.h"

namespace {

struct FuzzWire {
  const unsigned char* data;
  size_t size;
  size_t pos;
  size_t pieceSize;
  std::vector<std::string> written;
  std::vector<std::string> ids;
};

const char* source(void* c, int* length) {
  FuzzWire* w = static_cast<FuzzWire*>(c);
  if (w->pos >= w->size) {
    *length = 0;
    return nullptr;
  }
  const size_t n = std::min(w->pieceSize, w->size - w->pos);
  const char* piece = reinterpret_cast<const char*>(w->data + w->pos);
  w->pos += n;
  *length = static_cast<int>(n);
  return piece;
}

int sink(void* c, const char* data, int length) {
  static_cast<FuzzWire*>(c)->written.emplace_back(data, static_cast<size_t>(length));
  return 0;
}

uint32_t be32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whole replies in order: Int 77 (the PID), or a gather reply.
void checkReplies(const std::string& replies) {
  size_t at = 0;
  auto readInt = [&](uint32_t* v) {
    if (replies.size() - at < 4) return false;
    *v = be32(replies, at);
    at += 4;
    return true;
  };
  while (at < replies.size()) {
    uint32_t kind = 0;
    FUZZ_CHECK(readInt(&kind));
    if (kind == 77u) continue;
    FUZZ_CHECK(kind == 2u);
    for (int items = 0; items < 16; ++items) {
      uint32_t tag = 0, value = 0;
      FUZZ_CHECK(readInt(&tag));
      if (tag == 6u) break;
      if (tag == 12u) {
        FUZZ_CHECK(replies.size() - at >= 2);
        const size_t n = (size_t{static_cast<unsigned char>(replies[at])} << 8) |
                         static_cast<unsigned char>(replies[at + 1]);
        at += 2;
        FUZZ_CHECK(n == 5 && replies.size() - at >= n && replies.compare(at, n, "entry") == 0);
        at += n;
        FUZZ_CHECK(readInt(&value) && value == 6u);
        continue;
      }
      FUZZ_CHECK((tag >= 7u && tag <= 11u) || tag == 14u || tag == 15u);
      FUZZ_CHECK(readInt(&value) && value == (tag <= 11u ? tag - 6u : tag - 8u));
      FUZZ_CHECK(items < 15);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzzEsiInstall();
  if (size < 1) return 0;
  FuzzWire w{data + 1, size - 1, 0, static_cast<size_t>(data[0] % 16) + 1, {}, {}};
  std::atomic<bool> down{false};
  EsiMonitorWire wire;
  esiMonitorWireInit(&wire, source, sink, &w, &down);
  EsiMonitorActions actions;
  actions.context = &w;
  actions.processId = [](void*) { return 77u; };
  actions.invalidateId = [](void* c, const char* id) { static_cast<FuzzWire*>(c)->ids.emplace_back(id); };
  actions.counts = [](void*) { return EsiGatherCounts{1, 2, 3, 4, 5, 6, 7}; };
  actions.entries = [](void*) { return std::vector<std::string>{"entry", std::string(40000, 'L')}; };
  size_t served = 0;
  while (esiMonitorServeMessage(&wire, actions) == 1) {
    ++served;
    FUZZ_CHECK(served <= w.size / 4);
  }
  const std::string input(reinterpret_cast<const char*>(w.data), w.size);
  for (const std::string& id : w.ids) {
    FUZZ_CHECK(id.size() <= static_cast<size_t>(kEsiWireMaxString));
    FUZZ_CHECK(input.find(id) != std::string::npos);
  }
  std::string replies;
  for (const std::string& piece : w.written) replies += piece;
  FUZZ_CHECK(replies.find(std::string(100, 'L')) == std::string::npos);
  checkReplies(replies);
  return 0;
}

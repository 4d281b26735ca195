/*
 * Feeds scripted bytes to the monitor's message reader and checks both the actions it takes and
 * the exact bytes it answers. The harness plays the servlet: its source hands out one piece per
 * call, its sink keeps every flush as a separate chunk, and its action callbacks record what they
 * were asked to do. A message is a four-byte big-endian type, followed for type 5 by an id with a
 * two-byte length and for type 2 by a four-byte mask. Serving goes on until a call returns 0, at
 * the latest when the pieces run out.
 */
#include "esi/esi_monitor_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_esi_plugin.h"

namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// "news" becomes 00 04 and the four letters. The length is cut to 16 bits, so longer text than
// 65535 bytes would get a wrong prefix.
std::string str(const std::string& s) { return be16(static_cast<uint16_t>(s.size())) + s; }

// A servlet's body in pieces, and what the monitor replied, chunk by chunk.
struct Harness {
  std::vector<std::string> pieces;
  size_t next = 0;
  // One entry for each call of the sink, so tests can check where the flushes fall as well as the
  // bytes.
  std::vector<std::string> written;
  bool failWrites = false;
  std::atomic<bool> down{false};
  EsiMonitorWire wire;

  std::vector<std::string> invalidated;
  int resets = 0;
  int cacheClears = 0;
  EsiGatherCounts counts;
  std::vector<std::string> entries;

  explicit Harness(std::vector<std::string> input) : pieces(std::move(input)) {
    // The wire keeps pointers to this object and its flag, so a Harness has to stay where it was
    // built; the atomic member already rules out copying it.
    esiMonitorWireInit(&wire, source, sink, this, &down);
  }
  static const char* source(void* c, int* length) {
    Harness* h = static_cast<Harness*>(c);
    if (h->next >= h->pieces.size()) {
      *length = 0;
      return nullptr;
    }
    // The pointer handed out stays valid because the pieces are not changed after construction.
    const std::string& p = h->pieces[h->next++];
    *length = static_cast<int>(p.size());
    return p.data();
  }
  static int sink(void* c, const char* data, int length) {
    Harness* h = static_cast<Harness*>(c);
    if (h->failWrites) return 1;
    h->written.emplace_back(data, static_cast<size_t>(length));
    return 0;
  }
  EsiMonitorActions actions() {
    EsiMonitorActions a;
    a.context = this;
    a.processId = [](void*) { return 4242u; };
    a.resetCounters = [](void* c) { ++static_cast<Harness*>(c)->resets; };
    a.invalidateCache = [](void* c) { ++static_cast<Harness*>(c)->cacheClears; };
    a.invalidateId = [](void* c, const char* id) { static_cast<Harness*>(c)->invalidated.emplace_back(id); };
    a.counts = [](void* c) { return static_cast<Harness*>(c)->counts; };
    a.entries = [](void* c) { return static_cast<Harness*>(c)->entries; };
    return a;
  }
  // Serves messages until one ends the monitor; the results of each call.
  std::vector<int> serveAll(int limit = 16) {
    std::vector<int> results;
    EsiMonitorActions a = actions();
    for (int i = 0; i < limit; ++i) {
      results.push_back(esiMonitorServeMessage(&wire, a));
      if (results.back() == 0) break;
    }
    return results;
  }
  std::string allWritten() const {
    std::string all;
    for (const std::string& w : written) all += w;
    return all;
  }
};

// Appends byte by byte, so zeros are kept, which a C string literal would lose at its first NUL.
std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

struct ReadCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> invalidated;  // ids acted on, in order
  size_t messagesServed;                 // calls that returned 1
};

class EsiMonitorWireReadTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  FakeEsiPlugin plugin_{ESI_LOG_TRACE};
};

TEST_P(EsiMonitorWireReadTest, ReadsWhatTheServletSent) {
  const ReadCase& c = GetParam();
  Harness h(c.pieces);
  const std::vector<int> results = h.serveAll();
  EXPECT_EQ(h.invalidated, c.invalidated);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), 0) << "every input here ends the monitor at last";
  // The last result is the 0 that ended the loop, so one is taken off: results 1, 0 mean one
  // message served.
  EXPECT_EQ(results.size() - 1, c.messagesServed);
  EXPECT_TRUE(h.written.empty()) << "invalidations are never answered";
}

// Its length is sent as 00 FF. A low byte read as a signed char would turn 255 into -1.
const std::string k255(255, 'x');
const std::string kHigh = bytesOf({0xFF, 'a', 0xFF, 0xFE, 0x80});

// Lengths are signed 16-bit numbers: 80 00 and FF FF are negative and end the monitor, while 7F FF
// is a valid 32767 that fails only because its bytes never come. An id with a NUL inside is read
// to its end and counts as served, but nothing is invalidated, so the message behind it is still
// understood.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsiMonitorWireReadTest,
    ::testing::Values(
        ReadCase{"EmptyId", {be32(5) + be16(0)}, {""}, 1},
        ReadCase{"Length255IsZeroFF", {be32(5) + bytesOf({0x00, 0xFF}) + k255}, {k255}, 1},
        ReadCase{"HighBytesInId", {be32(5) + str(kHigh)}, {kHigh}, 1},
        ReadCase{"NulInIdNamesNothing", {be32(5) + str(std::string("news\0x", 6)) + be32(5) + str("b")}, {"b"}, 2},
        ReadCase{"SplitIntoBytes",
                 [] {
                   std::vector<std::string> v;
                   // Two messages of 10 and 11 bytes give 21 pieces, so each field has to be put
                   // together across several reads.
                   for (char ch : be32(5) + str("news") + be32(5) + str("sport")) v.emplace_back(1, ch);
                   return v;
                 }(),
                 {"news", "sport"},
                 2},
        ReadCase{"NegativeLength", {be32(5) + bytesOf({0x80, 0x00}) + "abc"}, {}, 0},
        ReadCase{"MinusOneLength", {be32(5) + bytesOf({0xFF, 0xFF})}, {}, 0},
        ReadCase{"TruncatedInt", {bytesOf({0x00, 0x00, 0x00})}, {}, 0},
        ReadCase{"TruncatedShort", {be32(5) + bytesOf({0x00})}, {}, 0},
        ReadCase{"TruncatedString", {be32(5) + be16(10) + "abc"}, {}, 0},
        ReadCase{"HugeLengthWithoutBytes", {be32(5) + be16(0x7FFF) + "short"}, {}, 0},
        ReadCase{"TruncatedGatherMask", {be32(2) + bytesOf({0x00, 0x10})}, {}, 0},
        ReadCase{"UnknownTypeEndsAfterValidOnes", {be32(5) + str("a") + be32(9) + be32(5) + str("b")}, {"a"}, 1},
        ReadCase{"NegativeType", {be32(0xFFFFFFFF)}, {}, 0},
        ReadCase{"NoInput", {}, {}, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

class EsiMonitorWireTest : public ::testing::Test {
 protected:
  FakeEsiPlugin plugin_{ESI_LOG_TRACE};
};

TEST_F(EsiMonitorWireTest, EndOfInputMarksTheMonitorDown) {
  Harness h({be32(4)});
  EXPECT_EQ(h.serveAll(), (std::vector<int>{1, 0}));
  EXPECT_EQ(h.cacheClears, 1);
  EXPECT_TRUE(h.down.load());
  EXPECT_TRUE(plugin_.has(LOG_DEBUG, "ESI: esiMonitorReadChar: no input read"));
}

TEST_F(EsiMonitorWireTest, UnknownTypeIsAnError) {
  Harness h({be32(9)});
  EXPECT_EQ(h.serveAll(), (std::vector<int>{0}));
  EXPECT_TRUE(plugin_.has(LOG_ERROR, "ESI: esiMonitorRun: invalid message type: 9"));
}

TEST_F(EsiMonitorWireTest, AMarkDownIsNoticedAfterTheNextType) {
  Harness h({be32(4) + be32(4)});
  EsiMonitorActions a = h.actions();
  EXPECT_EQ(esiMonitorServeMessage(&h.wire, a), 1);
  // Set between two messages: the second type is still read, but its clear is not carried out,
  // which leaves the count at 1.
  h.down = true;
  EXPECT_EQ(esiMonitorServeMessage(&h.wire, a), 0);
  EXPECT_EQ(h.cacheClears, 1);
}

TEST_F(EsiMonitorWireTest, PidResetAndClearAreActedOn) {
  Harness h({be32(1) + be32(3) + be32(4)});
  h.serveAll();
  EXPECT_EQ(h.written, (std::vector<std::string>{be32(4242)}));
  EXPECT_EQ(h.resets, 1);
  EXPECT_EQ(h.cacheClears, 1);
}

TEST_F(EsiMonitorWireTest, GatherHitsAndEntriesByteForByte) {
  // In the mask, 0x80 asks for the hits, answered under tag 7, and 0x1000 for the entries under
  // tag 12: the tag is the position of the bit. Each entry is closed by a 6 of its own, and one
  // more 6 closes the reply.
  Harness h({be32(2) + be32(0x1080)});
  h.counts.hits = 3;
  h.counts.evictions = 99;  // not asked for
  h.entries = {"a", "bc"};
  h.serveAll();
  const std::string expected = be32(2) + be32(7) + be32(3) + be32(12) + str("a") + be32(6) + be32(12) + str("bc") +
                               be32(6) + be32(6);
  ASSERT_EQ(h.written.size(), 1u) << "the whole reply goes out as one flush";
  EXPECT_EQ(h.written[0], expected);
}

TEST_F(EsiMonitorWireTest, GatherEveryBitInTableOrder) {
  Harness h({be32(2) + be32(0xFFFFFFFF)});
  // Seven different values, so that two counters swapped in the reply would show. The entries come
  // last although tags 14 and 15 are higher.
  h.counts = EsiGatherCounts{1, 2, 3, 4, 5, 6, 7};
  h.entries = {"id"};
  h.serveAll();
  const std::string expected = be32(2) + be32(7) + be32(1) + be32(8) + be32(2) + be32(9) + be32(3) + be32(10) +
                               be32(4) + be32(11) + be32(5) + be32(14) + be32(6) + be32(15) + be32(7) + be32(12) +
                               str("id") + be32(6) + be32(6);
  EXPECT_EQ(h.allWritten(), expected);
}

TEST_F(EsiMonitorWireTest, GatherWithoutBitsIsTwoAndSix) {
  // Bit 4 stands for none of the tags in the reply, so only the opening 2 and the closing 6
  // remain.
  Harness h({be32(2) + be32(0x10)});
  h.entries = {"never"};
  h.serveAll();
  EXPECT_EQ(h.allWritten(), be32(2) + be32(6));
}

TEST_F(EsiMonitorWireTest, AnEntryTooLongForTheWireIsSkippedWhole) {
  Harness h({be32(2) + be32(0x1000)});
  // 32767 is the largest length a signed short holds. The entry one byte longer must lose its tag
  // and its closing 6 too, or the reader would lose its place; the entry after it is still sent.
  h.entries = {"a", std::string(32768, 'z'), std::string(32767, 'y')};
  h.serveAll();
  const std::string expected =
      be32(2) + be32(12) + str("a") + be32(6) + be32(12) + str(std::string(32767, 'y')) + be32(6) + be32(6);
  EXPECT_EQ(h.allWritten(), expected);
}

TEST_F(EsiMonitorWireTest, LargeRepliesAreFlushedAndWrittenDirectly) {
  Harness h({});
  ASSERT_EQ(esiMonitorWriteOut(&h.wire, "abc", 3), 0);
  // One byte more than the buffer holds: the waiting "abc" has to go out first to keep the order,
  // then the large block goes straight to the sink.
  const std::string big(kEsiMonitorOutputSize + 1, 'B');
  ASSERT_EQ(esiMonitorWriteOut(&h.wire, big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(h.written, (std::vector<std::string>{"abc", big}));
  // Together with the "x" this fills the buffer to the last byte. Only the next byte, "y", forces
  // it out.
  const std::string fits(kEsiMonitorOutputSize - 1, 'f');
  ASSERT_EQ(esiMonitorWriteOut(&h.wire, "x", 1), 0);
  ASSERT_EQ(esiMonitorWriteOut(&h.wire, fits.data(), static_cast<int>(fits.size())), 0);
  EXPECT_EQ(h.written.size(), 2u) << "exactly full is not flushed yet";
  ASSERT_EQ(esiMonitorWriteOut(&h.wire, "y", 1), 0);
  ASSERT_EQ(h.written.size(), 3u);
  EXPECT_EQ(h.written[2], "x" + fits);
  ASSERT_EQ(esiMonitorFlushOut(&h.wire), 0);
  EXPECT_EQ(h.written.back(), "y");
  ASSERT_EQ(esiMonitorFlushOut(&h.wire), 0);
  EXPECT_EQ(h.written.size(), 4u) << "an empty flush would end the chunked body";
}

TEST_F(EsiMonitorWireTest, AFailedWriteEndsTheMonitor) {
  Harness h({be32(1) + be32(4)});
  h.failWrites = true;
  // The answer to type 1 cannot be written, so the first call already ends the monitor and the
  // clear behind it is never carried out.
  EXPECT_EQ(h.serveAll(), (std::vector<int>{0}));
  EXPECT_TRUE(h.down.load());
  EXPECT_EQ(h.cacheClears, 0);
}

TEST_F(EsiMonitorWireTest, StringsBeyondAShortAreRefused) {
  Harness h({});
  const std::string tooLong(32768, 's');
  EXPECT_EQ(esiMonitorWriteStr(&h.wire, tooLong.data(), static_cast<int>(tooLong.size())), 1);
  // Shows that the refused string left nothing in the buffer, not even its length.
  EXPECT_EQ(esiMonitorFlushOut(&h.wire), 0);
  EXPECT_TRUE(h.written.empty());
  // Negative numbers go out in two's complement: -2 is FF FE as a short and FF FF FF FE as an int.
  ASSERT_EQ(esiMonitorWriteShort(&h.wire, -2), 0);
  ASSERT_EQ(esiMonitorWriteInt(&h.wire, -2), 0);
  ASSERT_EQ(esiMonitorFlushOut(&h.wire), 0);
  EXPECT_EQ(h.allWritten(), bytesOf({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE}));
}

}  // namespace

/*
 * Feeds Surrogate-Control header values to esiControlCreate and checks either the control that
 * comes back or the null and the error line of a refusal. One table lists headers that must be
 * accepted and another those that must be refused, each run by its own loop; two further tests
 * change the device name and pass very long or odd input. A FakeEsiPlugin lives for the length of
 * each test, and the log lines it captures are part of what the tables check. Controls are
 * destroyed by the test that made them, and the clock is replaced only while the first table runs.
 */
#include "esi/esi_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi/esi_cache.h"
#include "esi/esi_clock.h"
#include "support/fake_esi_plugin.h"

namespace {

// Returned by the fake clock on each call, so created can be compared exactly and the table can
// hold lifetimes instead of absolute times.
constexpr int64_t kNow = 1'000'000;
int64_t fixedNow() { return kNow; }

// A null rules means the getter must return null, while a null line means the log is not checked
// for that row. The depids are in header order with repeats kept.
struct ControlCase {
  const char* header;
  bool content;
  bool cacheable;
  // Signed, because a negative age is kept: "max-age=-5" puts the expiration 5 below created. Rows
  // without a max-age that applies to us expect 86400.
  int64_t lifetime;  // expiration - created
  const char* rules; // null: none
  std::vector<std::string> depids;
  const char* line;  // a line the parse must log (any level), or null
};

// Copies each id into a string, so the result stays valid after the control is destroyed and
// vector equality checks order and repeats too.
std::vector<std::string> depids(EsiControl* c) {
  std::vector<std::string> ids;
  for (EsiListEle* e = esiListFirst(esiControlGetDependencyIds(c)); e != nullptr; e = esiListNext(e))
    ids.push_back(static_cast<EsiGroupRef*>(esiListData(e))->id);
  return ids;
}

// An empty header shows the starting state: no content, not cacheable, 86400. A cacheid makes the
// control cacheable, but after a no-store it only leaves its rules behind. Ages are clamped to 32
// bits signed, so 99999999999 becomes 2147483647. A second cacheid replaces the first, whereas
// each depid adds an entry.
const ControlCase kMade[] = {
    {"content=ESI/1.0, max-age=300, cacheid=URL, depid=news", true, true, 300, "URL", {"news"}, nullptr},
    {"no-store, content=ESI/1.0", true, false, 86400, nullptr, {}, "ESI: esiControlCreate: no store"},
    {"no-store, cacheid=URL", false, false, 86400, "URL", {}, "ESI: esiControlCreate: don't cache it"},
    {"cacheid=()", false, true, 86400, "()", {}, "ESI: esiControlCreate: do cache it"},
    {"content=x", true, false, 86400, nullptr, {}, "ESI: esiControlCreate: content: x"},
    // max-age: a freshness extension after '+' is not part of the age.
    {"max-age=300+600, cacheid=URL", false, true, 300, "URL", {}, nullptr},
    {"max-age=+300, cacheid=URL", false, true, 300, "URL", {}, nullptr},
    {"max-age=0, cacheid=URL", false, true, 0, "URL", {}, nullptr},
    {"max-age=-5, cacheid=URL", false, true, -5, "URL", {}, nullptr},
    {"max-age=abc, cacheid=URL", false, true, 0, "URL", {}, nullptr},
    {"max-age=99999999999, cacheid=URL", false, true, 2147483647, "URL", {}, nullptr},
    {"max-age=-99999999999, cacheid=URL", false, true, -2147483648LL, "URL", {}, nullptr},
    // Targeting: our device, another device, untargeted.
    {"max-age=60;QX-ESI, cacheid=URL", false, true, 60, "URL", {}, nullptr},
    {"max-age=60;other-device, cacheid=URL", false, true, 86400, "URL", {},
     "ESI: esiControlCreate: skipping 'max-age'; targetted for 'other-device'"},
    {"max-age = 60 ; QX-ESI , cacheid = URL", false, true, 60, "URL", {}, nullptr},
    {"no-store;other-device, cacheid=URL", false, true, 86400, "URL", {}, nullptr},
    {"no-store;QX-ESI, cacheid=URL", false, false, 86400, "URL", {}, nullptr},
    {"cacheid=URL;other-device, content=ESI/1.0", true, false, 86400, nullptr, {}, nullptr},
    {"content=ESI/1.0;qx-esi", false, false, 86400, nullptr, {}, nullptr},  // the device name is exact
    {"max-age;other-device", false, false, 86400, nullptr, {}, nullptr},     // skipped before its value is needed
    // Quoted values keep blanks, commas and escaped quotes.
    {"content=\"ESI/1.0\", cacheid=\"(region [lang] , [<visitor>])\"", true, true, 86400,
     "(region [lang] , [<visitor>])", {}, nullptr},
    {"cacheid=\"a\\\"b\"", false, true, 86400, "a\\\"b", {}, nullptr},
    {"depid=a, depid=\"b c\",depid=a", false, false, 86400, nullptr, {"a", "b c", "a"}, nullptr},
    {"max-age=30 cacheid=URL", false, true, 30, "URL", {}, nullptr},  // a blank also ends a directive
    {"serial, cacheid=URL", false, true, 86400, "URL", {}, "ESI: esiControlCreate: serial"},
    {"Max-Age=30, cacheid=URL", false, true, 86400, "URL", {}, "ESI: esiControlCreate: unknown directive: Max-Age"},
    {"", false, false, 86400, nullptr, {}, "ESI: esiControlCreate: success"},
    {",, ;;; == ,", false, false, 86400, nullptr, {}, "ESI: esiControlCreate: unknown directive: "},
    {"cacheid=URL, cacheid=()", false, true, 86400, "()", {}, nullptr},
};

TEST(EsiControl, ReadsTheDirectivesAndTheirTargets) {
  FakeEsiPlugin plugin;
  // Must precede the first parse, since created is compared with kNow for equality.
  esiClockSetSource(fixedNow);
  for (const ControlCase& c : kMade) {
    // Without this, a line logged for an earlier header could satisfy the check of a later one.
    plugin.clear();
    EsiControl* control = esiControlCreate(nullptr, c.header);
    ASSERT_NE(control, nullptr) << c.header;
    EXPECT_EQ(control->created, kNow) << c.header;
    EXPECT_EQ(esiControlGetContent(control), c.content) << c.header;
    EXPECT_EQ(esiControlGetCacheable(control), c.cacheable) << c.header;
    EXPECT_EQ(esiControlGetExpiration(control) - control->created, c.lifetime) << c.header;
    if (c.rules == nullptr) {
      EXPECT_EQ(esiControlGetCacheIdRules(control), nullptr) << c.header;
    } else {
      EXPECT_STREQ(esiControlGetCacheIdRules(control), c.rules) << c.header;
    }
    EXPECT_EQ(depids(control), c.depids) << c.header;
    if (c.line != nullptr) {
      EXPECT_TRUE(plugin.contains(c.line)) << c.header << "\n  wanted: " << c.line;
    }
    esiControlDestroy(control);
  }
  // Withdraws fixedNow, which would otherwise stay in force for later tests in the same process.
  esiClockSetSource(nullptr);
}

struct RefusedCase {
  const char* header;
  const char* error;
};

// One bad directive refuses the whole header: "content=ESI/1.0, depid" yields null although its
// content was valid. In the last row the final quote is escaped, so it does not close the value.
// "content;QX-ESI" is refused because it is aimed at us, unlike "max-age;other-device" in kMade.
TEST(EsiControl, RefusesAMissingValueOrAnOpenQuote) {
  FakeEsiPlugin plugin(ESI_LOG_ERROR);
  const RefusedCase cases[] = {
      {"cacheid", "ESI: esiControlCreate: no value for 'cacheid'"},
      {"content=ESI/1.0, depid", "ESI: esiControlCreate: no value for 'depid'"},
      {"max-age, cacheid=URL", "ESI: esiControlCreate: no value for 'max-age'"},
      {"content;QX-ESI", "ESI: esiControlCreate: no value for 'content'"},
      {"cacheid=\"URL", "ESI: esiControlCreate: no closing \" in Surrogate-Control header value"},
      {"cacheid=\"URL\\\"", "ESI: esiControlCreate: no closing \" in Surrogate-Control header value"},
  };
  for (const RefusedCase& c : cases) {
    plugin.clear();
    EXPECT_EQ(esiControlCreate(nullptr, c.header), nullptr) << c.header;
    EXPECT_TRUE(plugin.has(ESI_LOG_ERROR, c.error)) << c.header;
  }
  EXPECT_EQ(esiControlCreate(nullptr, nullptr), nullptr);
}

TEST(EsiControl, TargetsTheConfiguredDeviceName) {
  // With this device name the ";edge-1" directive applies and the ";QX-ESI" one is skipped, the
  // reverse of how kMade treats QX-ESI.
  FakeEsiPlugin plugin(ESI_LOG_NONE, "edge-1");
  EsiControl* ours = esiControlCreate(nullptr, "cacheid=URL;edge-1, no-store;QX-ESI");
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(esiControlGetCacheable(ours));  // the no-store was meant for another device
  esiControlDestroy(ours);
}

// A hostile or broken app server: long and odd values end in a control or a
// refusal, never in a crash or a hang.
TEST(EsiControl, SurvivesLongAndOddValues) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  // Builds "depid=d0," up to "depid=d4999,". The count below must be exactly 5000, so the comma at
  // the end may not add an empty entry.
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "depid=d" + std::to_string(i) + ",";
    return s;
  }();
  EsiControl* c = esiControlCreate(nullptr, many.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(esiListCount(esiControlGetDependencyIds(c)), 5000);
  esiControlDestroy(c);
  // Only the long cacheid makes a control cacheable. In the last row the quotes all stand before
  // the first '=', and they do not cause the refusal that an open quote in a value does.
  const struct {
    std::string header;
    bool cacheable;
  } odd[] = {{std::string(100000, 'a'), false}, {std::string(100000, ';'), false},
             {std::string(100000, '='), false}, {std::string(100000, ','), false},
             {"cacheid=" + std::string(100000, 'x'), true}, {"\"\"\"\\\"=;=;,", false}};
  for (const auto& o : odd) {
    EsiControl* control = esiControlCreate(nullptr, o.header.c_str());
    ASSERT_NE(control, nullptr) << o.header.substr(0, 20);
    EXPECT_EQ(esiControlGetCacheable(control), o.cacheable) << o.header.substr(0, 20);
    esiControlDestroy(control);
  }
}

}  // namespace

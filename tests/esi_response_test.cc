// The ESI body parser (text and include elements, refused mark-up, checked
// include URLs) and the reading of the ESI settings from a configuration.
#include "esi/esi_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "esi/esi_setup.h"
#include "foundation/log.h"
#include "support/fake_esi_plugin.h"
#include "support/log_capture.h"

namespace {

// The elements of a parsed body: text as it is, includes as {src|alt|c}.
std::string describe(const EsiResponse* r) {
  std::string out;
  for (const EsiElement& e : r->elements) {
    if (e.kind == ESI_ELE_DATA) {
      // The text is appended by its stored length, so nothing here relies on a null byte after it.
      out.append(e.data, static_cast<size_t>(e.length));
    } else {
      // The URL is printed as the parser left it, after encoding: /caf followed by the bytes c3 a9
      // comes out as {/caf%C3%A9}.
      out += "{" + std::string(e.src->full);
      if (e.alt != nullptr) out += "|" + std::string(e.alt->full);
      if (e.continueOnError) out += "|c";
      out += "}";
    }
  }
  return out;
}

// One body and the string describe must give once it has been processed.
struct BodyCase {
  const char* body;
  const char* parsed;  // null: refused
};

// The second row splits into the text a, an include of /f and the text b, hence a{/f}b. Without
// quotes, the value in src=/u/> ends before the slash that closes the tag, giving /u. An include
// inside an HTML comment stays text, while the one after the comment is parsed. Bytes outside
// ASCII are encoded, but a space in the same URL gets the body refused, as do a URL naming another
// host and one that does not start with a slash.
const BodyCase kBodies[] = {
    {"plain text", "plain text"},
    {"a<esi:include src=\"/f\"/>b", "a{/f}b"},
    {"<esi:include src=\"/f?x=1\" alt=\"/g\" onerror=\"continue\" />", "{/f?x=1|/g|c}"},
    {"<esi:include src=/u />t", "{/u}t"},
    {"<esi:include src=/u/>", "{/u}"},
    {"<esi:include  src = \"/f\" unknown=\"x\"/>", "{/f}"},
    {"<!-- <esi:include src=\"/x\"/> -->|<esi:include src=\"/y\"/>", "<!-- <esi:include src=\"/x\"/> -->|{/y}"},
    {"<esi:include src=\"/caf\xc3\xa9 \"/>", nullptr},
    {"<esi:include src=\"/caf\xc3\xa9\"/>", "{/caf%C3%A9}"},
    {"<esi:include src=\"/q\\\"x\"/>", "{/q%5C%22x}"},
    // Refused: the page fails rather than sending it on.
    {"<esi:include src=\"/f\"", nullptr},
    {"<!-- <esi:include src=\"/f\"/>", nullptr},
    {"<esi:remove>x</esi:remove>/>", nullptr},
    {"<esi:include alt=\"/g\"/>", nullptr},
    {"<esi:include src=\"/f\" onerror=\"stop\"/>", nullptr},
    {"<esi:include src=\"/f/>", nullptr},
    {"<esi:include src/>", nullptr},
    {"<esi:include src=\"/f\r\nX-Smuggled: 1\"/>", nullptr},
    {"<esi:include src=\"http://other/f\"/>", nullptr},
    {"<esi:include src=\"//other/f\"/>", nullptr},
    {"<esi:include src=\"f.html\"/>", nullptr},
};

TEST(EsiResponse, BodiesSplitIntoTextAndIncludesOrAreRefused) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  for (const BodyCase& c : kBodies) {
    // Each case makes its own control and hands it to the response; the test itself frees only the
    // response.
    EsiControl* control = esiControlCreate(nullptr, "content=\"ESI/1.0\"");
    ASSERT_NE(control, nullptr);
    const std::string body(c.body);
    EsiResponse* r = esiResponseCreateFromText(body.data(), static_cast<int64_t>(body.size()), control);
    ASSERT_NE(r, nullptr);
    const int rc = esiResponseProcessBody(r);
    if (c.parsed == nullptr) {
      EXPECT_EQ(rc, -1) << c.body << " gave " << describe(r);
      // A refusal must leave no elements behind, so that no part of the body can be sent on by
      // mistake.
      EXPECT_TRUE(r->elements.empty()) << c.body;
    } else {
      EXPECT_EQ(rc, 0) << c.body;
      EXPECT_EQ(describe(r), c.parsed);
      // No text in the table holds a brace, so a brace in the expected string can only come from
      // an include: a{/f}b must set hasIncludes, plain text must not.
      EXPECT_EQ(r->hasIncludes, std::string(c.parsed).find('{') != std::string::npos) << c.body;
    }
    esiResponseDestroy(r);
  }
}

TEST(EsiResponse, WithoutContentProcessingTheBodyIsOneText) {
  FakeEsiPlugin plugin(ESI_LOG_NONE);
  const std::string body = "a<esi:include src=\"/f\"/>b";
  EsiResponse* r = esiResponseCreateFromText(body.data(), static_cast<int64_t>(body.size()),
                                             esiControlCreate(nullptr, "cacheid=\"URL\""));
  // The control carries a cacheid but no content directive, so processing succeeds and leaves the
  // mark-up alone. Had the include been parsed, describe would print a{/f}b instead of the body.
  ASSERT_EQ(esiResponseProcessBody(r), 0);
  EXPECT_EQ(describe(r), body);
  EXPECT_EQ(r->size, body.size());
  esiResponseDestroy(r);
}

class EsiSettingsFromConfig : public ::testing::Test {
 protected:
  // Properties in file order; the Config lists them last read first.
  const Config* configWith(const std::vector<std::pair<const char*, const char*>>& properties) {
    // The old pointer is overwritten without being freed, so a test that calls this twice must
    // destroy the first Config in between. TearDown destroys the last one.
    config_ = configCreate();
    for (const auto& [name, value] : properties) {
      Property* p = propertyCreate();
      propertySetName(p, name);
      propertySetValue(p, value);
      configAddProperty(config_, p);
    }
    return config_;
  }
  void TearDown() override { configDestroy(config_); }
  Config* config_ = nullptr;
};

TEST_F(EsiSettingsFromConfig, DefaultsValuesAndWarnings) {
  LogCapture cap(LOG_WARNING);
  const EsiConfigSettings none = esiReadSettings(configWith({}));
  EXPECT_TRUE(none.enable);
  EXPECT_EQ(none.maxCacheSizeKb, 1024);
  EXPECT_EQ(none.maxIncludeDepth, 10);
  EXPECT_FALSE(none.invalidationMonitor || none.passCookies || none.cacheidFull);
  EXPECT_STREQ(none.deviceName, "QX-ESI");
  EXPECT_TRUE(cap.lines().empty());
  // The checks on none come before this line, so its deviceName, a bare pointer, is not read once
  // the Config is gone.
  configDestroy(config_);

  const EsiConfigSettings s = esiReadSettings(configWith({{"esiEnable", "TRUE"},
                                                          {"ESIMAXCACHESIZE", "64"},
                                                          {"esiMaxIncludeDepth", "3"},
                                                          {"esiEnableToPassCookies", "true"},
                                                          {"esiCacheidFull", "maybe"},
                                                          {"esiDeviceName", "edge1"},
                                                          {"esiDeviceName", "edge2"}}));
  // TRUE in capitals counts as true: a value that is not recognised would have turned ESI off, as
  // the last case shows.
  EXPECT_TRUE(s.enable);
  EXPECT_EQ(s.maxCacheSizeKb, 64);
  EXPECT_EQ(s.maxIncludeDepth, 3);
  EXPECT_TRUE(s.passCookies);
  EXPECT_FALSE(s.cacheidFull);
  // The Config lists edge2 ahead of edge1, so the reader has to let the entry it meets last win.
  EXPECT_STREQ(s.deviceName, "edge1") << "the first in the file counts";
  EXPECT_TRUE(cap.has(LOG_WARNING, "qx_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... "
                                   "esiCacheidFull defaulting to False"));
  configDestroy(config_);

  // Clearing first makes sure the warning found below comes from this read.
  cap.clear();
  // A bad value does not fall back to the default here: esiEnable is true when absent but false
  // when set to yes.
  EXPECT_FALSE(esiReadSettings(configWith({{"esiEnable", "yes"}})).enable);
  EXPECT_TRUE(cap.has(LOG_WARNING,
                      "qx_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled"));
}

TEST(EsiSetup, LogLevelsFollowThePlugins) {
  LogCapture cap(LOG_WARNING);
  // Each pair is a plugin level and the ESI level expected for it. Levels outside the known range,
  // here 7 and -1, become 1, while LOG_SUPPRESS becomes 0 and so silences ESI.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {6, 6}, {LOG_SUPPRESS, 0}, {7, 1}, {-1, 1}};
  for (const auto& [plugin, esi] : cases) EXPECT_EQ(esiLogLevelFor(plugin), esi) << plugin;
  EXPECT_TRUE(cap.has(LOG_WARNING, "qx_esi: esiInitialize: invalid log value 7 assuming ERROR"));
}

}  // namespace

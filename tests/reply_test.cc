// The reply to the browser through the real engine from a real app server:
// bodies byte-exact by length, chunked and close-delimited, bodiless answers,
// piece sizes, the browser going away, and bodies that end early. Whether the
// connection is reused afterwards shows in the app server's connection number.
// ESI is off here: its pass-through is the ESI tests' concern.
#include "engine/reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/app_server.h"
#include "support/fake_browser.h"
#include "support/forwarding_config.h"
#include "support/log_capture.h"

namespace {

// Byte i of the peer's "large" bodies.
std::string pattern(size_t size) {
  static const char kPattern[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = kPattern[i % 64];
  return s;
}

class Reply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AppServer("as1"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    config_ = std::make_unique<ForwardingConfig>(std::vector<BackendSpec>{{server_->port(), "", ""}}, "",
                                                 "ResponseChunkSize=\"64\"",
                                                 "<Property Name=\"esiEnable\" Value=\"false\"/>");
    ASSERT_EQ(config_->status(), 0);
  }
  void TearDown() override { config_.reset(); }

  // The app server's connection number for a plain echo request now.
  static long nextConnection() {
    FakeBrowser b;
    EXPECT_EQ(b.run(), 0);
    return jsonNumber(b.responseBody, "connection");
  }
  static AppServer* server_;
  std::unique_ptr<ForwardingConfig> config_;
};
AppServer* Reply::server_ = nullptr;

TEST_F(Reply, BodiesArriveByteExactAndTheConnectionIsReusedOnlyAfterACleanEnd) {
  struct Case {
    const char* what;
    const char* method;
    const char* uri;
    int status;
    std::string body;
    bool reused;  // the next request goes out on the same connection
  } cases[] = {
      {"by length", "GET", "/_peer/large/a?size=200000", 200, pattern(200000), true},
      {"chunked", "GET", "/_peer/chunked/a?chunks=1,3,7&body=abcdefghijklmnopqrstuvwxyz", 200,
       "abcdefghijklmnopqrstuvwxyz", true},
      {"chunked, large", "GET", "/_peer/large/a?size=150000&chunks=70000", 200, pattern(150000), true},
      {"chunked with trailers", "GET", "/_peer/chunked/a?chunks=4&body=0123456789&trailers=X-T:%201", 200,
       "0123456789", true},
      {"close-delimited", "GET", "/_peer/eof/a?body=until-the-end", 200, "until-the-end", false},
      {"HTTP/1.0", "GET", "/_peer/http10/a?body=old", 200, "old", false},
      {"204", "GET", "/_peer/204/a", 204, "", true},
      {"304", "GET", "/_peer/304/a", 304, "", true},
      {"HEAD", "HEAD", "/_peer/large/a?size=5000", 200, "", true},
  };
  for (const Case& c : cases) {
    const long before = nextConnection();
    FakeBrowser b;
    b.method = c.method;
    b.uri = c.uri;
    const size_t query = b.uri.find('?');
    if (query != std::string::npos) {
      b.query = b.uri.substr(query + 1);
      b.uri.resize(query);
    }
    ASSERT_EQ(b.run(), 0) << c.what;
    EXPECT_EQ(b.status, c.status) << c.what;
    EXPECT_EQ(b.responseBody.size(), c.body.size()) << c.what;
    EXPECT_TRUE(b.responseBody == c.body) << c.what;
    EXPECT_LE(b.largestPiece, 65536) << c.what;
    const long after = nextConnection();
    EXPECT_EQ(after == before, c.reused) << c.what << ": connections " << before << " then " << after;
  }
}

TEST_F(Reply, ABodyCutShortIsAFailureAndItsConnectionIsClosed) {
  struct Case {
    const char* what;
    const char* query;
  } cases[] = {
      {"by length", "size=10000&bytes=3000"},
      {"chunked", "size=10000&bytes=3000&chunks=1000"},
  };
  for (const Case& c : cases) {
    const long before = nextConnection();
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    b.uri = "/_peer/close-mid-body/a";
    b.query = c.query;
    EXPECT_EQ(b.run(), 11) << c.what;
    EXPECT_TRUE(b.headersWritten) << c.what;
    EXPECT_LT(b.responseBody.size(), 10000u) << c.what;
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaReplyToBrowser: The app server's response body ended early; "
                                   "aborting the reply"))
        << c.what;
    EXPECT_NE(nextConnection(), before) << c.what;
  }
}

TEST_F(Reply, ABrowserThatGoesAwayEndsTheRequestWithSevenAndNoError) {
  const long before = nextConnection();
  LogCapture cap(LOG_WARNING);
  FakeBrowser b;
  b.uri = "/_peer/large/a";
  b.query = "size=300000";
  b.writeBodyFailAfter = 100000;
  EXPECT_EQ(b.run(), 7);
  EXPECT_TRUE(cap.has(LOG_WARNING,
                      "qx_common: queltaReplyToBrowser: Browser closed connection while response was being written."));
  EXPECT_FALSE(cap.contains("Failed to handle request"));
  EXPECT_FALSE(cap.contains("Failed to write the chunked body"));
  EXPECT_NE(nextConnection(), before) << "the rest of that body must never reach another browser";

  FakeBrowser headers;
  headers.writeHeadersStatus = 7;
  cap.clear();
  EXPECT_EQ(headers.run(), 7);
  EXPECT_FALSE(cap.contains("Failed to write the headers"));
}

// A web server that relays bodies itself gets the rest of a large plain one
// by length, after the bytes the head's read brought along; it is asked for
// exactly what is left, so the connection serves the next request, and its
// failures end the reply as the engine's own reads and writes do.
TEST_F(Reply, ALargeBodyByLengthIsRelayedByAWebServerThatOffersIt) {
  struct Case {
    const char* what;
    const char* uri;
    long sourceFailAfter;
    long browserFailAfter;
    int result;
    size_t size;
    bool relayed;
    bool reused;
  } cases[] = {
      {"relayed", "/_peer/large/a?size=200000", -1, -1, 0, 200000, true, true},
      {"just above the threshold", "/_peer/large/a?size=30000", -1, -1, 0, 30000, true, true},
      {"too small", "/_peer/large/a?size=10000", -1, -1, 0, 10000, false, true},
      {"chunked", "/_peer/large/a?size=150000&chunks=70000", -1, -1, 0, 150000, false, true},
      {"HEAD", "/_peer/large/a?size=150000", -1, -1, 0, 0, false, true},
      {"the app server's side fails", "/_peer/large/a?size=200000", 50000, -1, 11, 200000, true, false},
      {"the browser fails", "/_peer/large/a?size=200000", -1, 50000, 7, 200000, true, false},
  };
  for (const Case& c : cases) {
    const long before = nextConnection();
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    b.relay = true;
    b.relaySourceFailAfter = c.sourceFailAfter;
    b.relayBrowserFailAfter = c.browserFailAfter;
    if (std::string(c.what) == "HEAD") b.method = "HEAD";
    b.uri = c.uri;
    const size_t query = b.uri.find('?');
    b.query = b.uri.substr(query + 1);
    b.uri.resize(query);
    EXPECT_EQ(b.run(), c.result) << c.what;
    EXPECT_EQ(b.relayCalls, c.relayed ? 1 : 0) << c.what;
    if (c.result == 0) {
      EXPECT_TRUE(b.responseBody == pattern(c.size)) << c.what << ": " << b.responseBody.size() << " bytes";
    } else {
      EXPECT_LT(b.responseBody.size(), c.size) << c.what;
      EXPECT_TRUE(b.responseBody == pattern(c.size).substr(0, b.responseBody.size())) << c.what;
    }
    if (c.relayed) {
      // Only what the head's read brought along went before the relay.
      EXPECT_LT(b.relayStartedAt, 4096u) << c.what;
      EXPECT_EQ(static_cast<size_t>(b.relayAsked), c.size - b.relayStartedAt) << c.what;
    }
    EXPECT_EQ(cap.contains("The app server's response body ended early"), c.result == 11) << c.what;
    const long after = nextConnection();
    EXPECT_EQ(after == before, c.reused) << c.what << ": connections " << before << " then " << after;
  }
}

TEST_F(Reply, APrivatePartitionTableNeverReachesTheBrowser) {
  FakeBrowser b;
  b.uri = "/_peer/echo/a";
  b.query = "header=%24QXPT:%20table&header=_QX_HAPRT_WLMVERSION:%203&header=X-Kept:%20yes";
  ASSERT_EQ(b.run(), 0);
  EXPECT_EQ(b.responseHeader("$QXPT"), nullptr);
  EXPECT_EQ(b.responseHeader("_QX_HAPRT_WLMVERSION"), nullptr);
  ASSERT_NE(b.responseHeader("X-Kept"), nullptr);
  EXPECT_EQ(*b.responseHeader("X-Kept"), "yes");
}

}  // namespace

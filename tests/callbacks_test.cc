/*
 * Drives the callbacks between a web server's extension interface and the request engine, with a
 * fake ECB recording what would reach the browser. Request headers come from raw text or from a
 * list the server offers, and are filtered on the way into an HTRequest. Answers go the other way:
 * the head is framed first and may be held in the context, then leaves with the first body piece
 * or at the request's end. The context carries that state between calls, so each case that checks
 * it starts with a new context and ECB.
 */
#include "iis/callbacks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/request.h"
#include "engine/engine.h"
#include "foundation/mpool.h"
#include "http/htrequest.h"
#include "http/htresponse.h"
#include "http/rio.h"
#include "http/stream.h"
#include "support/fake_ecb.h"
#include "support/log_capture.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the callbacks see it: the fake ECB, the context, and a
// RequestInfo with its own pool.
class Callbacks : public ::testing::Test {
 protected:
  // The context has to be set up on the fake ECB before the callbacks run, as they reach it
  // through serverContext. The host name and port set here come back as text in the extended info.
  void SetUp() override {
    info_.pool = mpoolCreate();
    info_.method = "GET";
    info_.hostname = "apphost";
    info_.logicalPort = 81;
    extContextInit(&context_, &fake_.ecb, 0);
    info_.serverContext = &context_;
    setConfig(false, false);
  }
  // The pool takes with it everything the test allocated there. The current configuration is
  // global, so it is cleared for the next test.
  void TearDown() override {
    mpoolDestroy(info_.pool);
    queltaSetCurrentConfig(nullptr);
  }
  // Makes a new configuration current each time instead of changing the one in use, so a test can
  // switch settings between its cases.
  void setConfig(bool chunkedResponse, bool disableNagle) {
    Config* c = configCreate();
    configSetChunkedResponse(c, chunkedResponse);
    configSetIISDisableNagle(c, disableNagle);
    queltaSetCurrentConfig(c);
  }

  // Sends raw text through cb_get_headers into a new HTRequest and returns the headers in the
  // order they arrived there. The callback must return 0 even when it dropped or could not finish
  // lines, so malformed input is judged by the headers and the log.
  Headers forwarded(const std::string& raw, int removeSpecialHeaders) {
    fake_.variables["ALL_RAW"] = raw;
    HTRequest* request = htrequestCreate(info_.pool, 100);
    EXPECT_EQ(cb_get_headers(&info_, request, removeSpecialHeaders), 0);
    Headers out;
    for (int i = 0; i < htrequestGetHeaderCount(request); ++i)
      out.emplace_back(htrequestGetHeaders(request)[i]->name, htrequestGetHeaders(request)[i]->value);
    return out;
  }

  // Builds an answer without any stream behind it. The headers are set one by one in the given
  // order, and a repeated name such as Set-Cookie keeps both its entries.
  HTResponse* response(int status, const char* reason, const Headers& headers) {
    HTResponse* r = htresponseCreate(info_.pool, 100);
    r->status = status;
    r->reason = mpoolStrdup(info_.pool, reason);
    for (const auto& h : headers) htresponseSetHeader(r, h.first.c_str(), h.second.c_str());
    return r;
  }

  // An answer as the app server sent it, read from a socket pair into the
  // request's pool or another; the stream and the pair's far end are the
  // caller's to close.
  struct Answer {
    Stream* stream = nullptr;
    int farEnd = -1;
    HTResponse* response = nullptr;
  };
  // Returns through a parameter because the ASSERT macros work only in functions that return void.
  // They leave just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void readAnswer(std::string_view arrived, Answer* out, MPool* pool = nullptr) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    out->farEnd = pair[1];
    // The whole text is written before anyone reads, so it has to fit the socket pair's own
    // buffer. The far end stays open, so the reader sees no end of file after the text.
    ASSERT_EQ(write(pair[1], arrived.data(), arrived.size()), static_cast<ssize_t>(arrived.size()));
    int result = -1;
    out->stream = openStream(pair[0], 2, nullptr, &result);
    ASSERT_NE(out->stream, nullptr);
    out->response = htresponseCreate(pool != nullptr ? pool : info_.pool, 100);
    // Reads the head. The body stays in the stream, for htresponseReadBody to fetch if a test
    // wants it.
    ASSERT_EQ(htresponseRead(out->response, out->stream), 1);
  }

  FakeEcb fake_;
  IISExtContext context_{};
  RequestInfo info_{};
};

TEST_F(Callbacks, RawHeadersAreForwardedWithoutTheFilterHeadersAndMalformedLines) {
  LogCapture cap;
  const struct {
    const char* raw;
    Headers expected;
  } cases[] = {
      {"Host: a\r\nAccept: */*\r\n", {{"Host", "a"}, {"Accept", "*/*"}}},
      {"Empty:\r\nTabbed:\t\t v\r\n", {{"Empty", ""}, {"Tabbed", "v"}}},
      // The filter's own headers, in either spelling and whoever sent them.
      {"x-orq-incoming-url: /x\r\nX-ORQ-INCOMING-ENC-URL: /y\r\nx_orq_incoming_host: h\r\n"
       "x-orq-incoming-port: 1\r\nx-orq-incoming-starthandle: 2\r\nx-orq-incoming-token: t\r\nKept: 1\r\n",
       {{"Kept", "1"}}},
      // Names that only begin like them, or end early, are the browser's own.
      {"X-Orq-Incoming: 1\r\nX-Orq-Incomin: 2\r\nY-Orq-Incoming-Url: 3\r\nX-Orq-Incoming_Url: 4\r\n",
       {{"X-Orq-Incoming", "1"}, {"X-Orq-Incomin", "2"}, {"Y-Orq-Incoming-Url", "3"}}},
      // A line without ':' is dropped on its own; it does not swallow the next.
      {"Broken line\r\nX-Next: 2\r\n", {{"X-Next", "2"}}},
      // A folded line continues the value the web server read, it is no header.
      {"X-A: one\r\n Transfer-Encoding: chunked\r\nX-B: 2\r\n",
       {{"X-A", "one Transfer-Encoding: chunked"}, {"X-B", "2"}}},
      {"\tX-Lead: 1\r\nX-B: 2\r\n", {{"X-B", "2"}}},
      {"Bad Name: 1\r\nBad\"Q: 2\r\n: empty\r\nGood-Name_1.~: 3\r\n", {{"Good-Name_1.~", "3"}}},
      // Every token character, and the neighbours of the letter and digit ranges that are none.
      {"!#$%&'*+-.^_`|~09azAZ: 4\r\nA@: 5\r\nA[: 6\r\nA{: 7\r\nA/: 8\r\nA\x80: 9\r\n",
       {{"!#$%&'*+-.^_`|~09azAZ", "4"}}},
      // Bare LF and bare CR end lines too.
      {"X-A: 1\nX-B: 2\rX-C: 3\r\n", {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}},
      // Connection is never forwarded.
      {"Connection: keep-alive\r\nX-A: 1\r\n", {{"X-A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(forwarded(c.raw, 0), c.expected);
  }
  // One capture spans all the cases. Dropping single lines is reported line by line and must not
  // be logged as a failure of the whole text.
  EXPECT_TRUE(cap.contains("iis_plugin: cb_get_headers: Dropping a malformed header line: |Broken line|"));
  EXPECT_FALSE(cap.contains("Failed to parse and set headers"));
}

// A web server that lists the headers gets the same headers forwarded as
// one that offers only ALL_RAW, without ALL_RAW being read.
TEST_F(Callbacks, ListedHeadersAreForwardedAsTheSameHeadersInAllRaw) {
  // Each set of headers is first sent as raw text, and that result is the reference for the listed
  // form. Both values of removeSpecialHeaders are tried, since the two ways must filter "$" names
  // alike.
  const Headers cases[] = {
      {{"Host", "a"}, {"Accept", "*/*"}, {"X-Twice", "1"}, {"X-Twice", "2"}},
      {{"Empty", ""}, {"Tabbed", "\t\t v"}, {"Trailing", "v  "}},
      {{"x-orq-incoming-url", "/x"}, {"X-ORQ-INCOMING-ENC-URL", "/y"}, {"x_orq_incoming_host", "h"}, {"Kept", "1"}},
      {{"Bad Name", "1"}, {"Bad\"Q", "2"}, {"Good-Name_1.~", "3"}},
      {{"Connection", "keep-alive, X-Hop"}, {"X-Hop", "h"}, {"X-A", "1"}},
      {{"$QXRA", "10.0.0.1"}, {"X-A", "1"}},
  };
  for (const auto& headers : cases) {
    for (const int removeSpecialHeaders : {0, 1}) {
      std::string raw;
      for (const auto& h : headers) raw += h.first + ": " + h.second + "\r\n";
      SCOPED_TRACE(raw);
      const Headers fromRaw = forwarded(raw, removeSpecialHeaders);
      // With ALL_RAW gone, a callback that still read it would find nothing, and its result would
      // differ from the reference.
      fake_.variables.erase("ALL_RAW");
      fake_.listsHeaders = true;
      fake_.listedHeaders = headers;
      extReadHeaderList(&context_);
      ASSERT_NE(context_.headerList, nullptr);
      HTRequest* request = htrequestCreate(info_.pool, 100);
      EXPECT_EQ(cb_get_headers(&info_, request, removeSpecialHeaders), 0);
      Headers fromList;
      for (int i = 0; i < htrequestGetHeaderCount(request); ++i)
        fromList.emplace_back(htrequestGetHeaders(request)[i]->name, htrequestGetHeaders(request)[i]->value);
      EXPECT_EQ(fromList, fromRaw);
      // Two empty results would be equal as well, so this makes sure something was forwarded.
      EXPECT_FALSE(fromList.empty());
      fake_.listsHeaders = false;
      // Without this the next round's raw text would be ignored in favour of the old list.
      context_.headerList = nullptr;
      context_.headerCount = 0;
    }
  }
}

// The filter's private headers as their server variables read them: every
// spelling that maps to the name, values joined with ",".
TEST_F(Callbacks, ListedVariablesJoinEveryHeaderOfTheirName) {
  fake_.listsHeaders = true;
  // Names of the same length that differ only in their first or last letter are other headers.
  fake_.listedHeaders = {{"X-Orq-Incoming-Url", "/a"}, {"Host", "h"}, {"x_orq_incoming_url", "/b"},
                         {"X-Orq-Incoming-Url-2", "/c"}, {"X-Empty", ""},  {"Y-Orq-Incoming-Url", "/d"},
                         {"X-Orq-Incoming-Urk", "/e"}};
  extReadHeaderList(&context_);
  const char* url = extListedVariable(&context_, info_.pool, "X_ORQ_INCOMING_URL");
  ASSERT_NE(url, nullptr);
  // The two spellings that map to the variable are joined in header order. "X-Orq-Incoming-Url-2",
  // "Y-Orq-Incoming-Url" and "X-Orq-Incoming-Urk" stay out of it.
  EXPECT_STREQ(url, "/a,/b");
  const char* empty = extListedVariable(&context_, info_.pool, "X_EMPTY");
  ASSERT_NE(empty, nullptr);
  // A header that is present but empty gives "", while one that is absent gives null; callers can
  // tell the two apart.
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(extListedVariable(&context_, info_.pool, "X_ORQ_INCOMING_PORT"), nullptr);
}

// Several variables found in one pass give each what a lookup of its own
// gives, whatever order the headers and the names come in.
TEST_F(Callbacks, ListedVariablesInOnePassMatchOneLookupEach) {
  fake_.listsHeaders = true;
  fake_.listedHeaders = {{"X-Orq-Incoming-Port", "81"}, {"X-Orq-Incoming-Url", "/a"}, {"Host", "h"},
                         {"x_orq_incoming_url", "/b"},  {"X-Empty", ""},              {"X-Orq-Incoming-Port", "82"}};
  extReadHeaderList(&context_);
  // X_ORQ_INCOMING_URL is asked for twice, and both entries must get the full value.
  // X_ORQ_INCOMING_HOST has no header behind it.
  const char* names[] = {"X_ORQ_INCOMING_URL", "HOST", "X_EMPTY", "X_ORQ_INCOMING_PORT", "X_ORQ_INCOMING_HOST",
                         "X_ORQ_INCOMING_URL"};
  ListedVariable wanted[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) wanted[i].variable = names[i];
  extListedVariables(&context_, info_.pool, wanted, std::size(wanted));
  const char* expected[] = {"/a,/b", "h", "", "81,82", nullptr, "/a,/b"};
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const char* single = extListedVariable(&context_, info_.pool, names[i]);
    if (expected[i] == nullptr) {
      EXPECT_EQ(wanted[i].value, nullptr);
      EXPECT_EQ(single, nullptr);
      // Nothing more can be compared for an absent header: the strlen below must not get a null
      // pointer.
      continue;
    }
    ASSERT_NE(wanted[i].value, nullptr);
    EXPECT_STREQ(wanted[i].value, expected[i]);
    // The length has to agree with the joined text, commas included: "/a,/b" is 5.
    EXPECT_EQ(wanted[i].length, std::strlen(expected[i]));
    ASSERT_NE(single, nullptr);
    EXPECT_STREQ(single, expected[i]);
  }
}

TEST_F(Callbacks, IncompleteOrEmptyRawHeadersAreReportedAndKeepWhatWasRead) {
  LogCapture cap;
  // The last line has no line end, so it counts as cut off and is not forwarded, while the
  // complete line before it is. The log shows the raw text with its line ends written out as \r\n.
  EXPECT_EQ(forwarded("X-A: 1\r\nX-B: cut", 0), (Headers{{"X-A", "1"}}));
  EXPECT_TRUE(cap.has(LOG_ERROR, "iis_plugin: cb_get_headers: Failed to parse and set headers: |X-A: 1\\r\\nX-B: cut|"));
  cap.clear();
  EXPECT_EQ(forwarded("", 0), Headers{});
  EXPECT_TRUE(cap.has(LOG_ERROR, "iis_plugin: cb_get_headers: Failed to parse and set headers: ||"));
}

// "$" names are reserved, so with removeSpecialHeaders set they are dropped with an error. Without
// it they are passed on like any other header.
TEST_F(Callbacks, DollarHeadersFollowRemoveSpecialHeaders) {
  const char* raw = "$QXRA: 10.0.0.1\r\nX-A: 1\r\n";
  {
    LogCapture cap;
    EXPECT_EQ(forwarded(raw, 1), (Headers{{"X-A", "1"}}));
    EXPECT_TRUE(cap.has(LOG_ERROR,
                        "iis_plugin: cb_get_headers: Skipping header name '$QXRA'; This is a restricted Quelta header"));
  }
  EXPECT_EQ(forwarded(raw, 0), (Headers{{"$QXRA", "10.0.0.1"}, {"X-A", "1"}}));
}

// The text is 12017 bytes long. The small header after the big one shows that the second reading
// brought the whole text, not just the value that overflowed.
TEST_F(Callbacks, RawHeadersLargerThanTheFirstBufferAreReadAgain) {
  LogCapture cap(LOG_WARNING);
  const std::string big(12000, 'v');
  const Headers got = forwarded("X-Big: " + big + "\r\nX-A: 1\r\n", 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, big);
  EXPECT_TRUE(cap.contains("iis_plugin: cb_get_headers: headers size > "));
}

TEST_F(Callbacks, ServerVariablesStayInsideTheirBuffers) {
  struct Case {
    std::string value;
    bool withoutTerminator;
    const char* expected;
  } cases[] = {
      {std::string(15, 'a'), false, "aaaaaaaaaaaaaaa"},
      // A web server that fills all 16 bytes and reports 16: cut, never overrun.
      {std::string(16, 'b'), true, "bbbbbbbbbbbbbbb"},
  };
  for (const Case& c : cases) {
    fake_.variables["V"] = c.value;
    fake_.fillsBuffer = c.withoutTerminator ? "V" : "";
    std::vector<char> buffer(16, 'x');  // exactly sized: ASan sees an overrun
    // The size goes in as the room in the buffer, terminator included: 15 characters fit whole,
    // and of 16 the last gives way to the terminator.
    DWORD size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(getServerVariable(&fake_.ecb, "V", buffer.data(), &size, nullptr), 1);
    EXPECT_STREQ(buffer.data(), c.expected);
  }
  LogCapture cap(LOG_WARNING);
  char small[4];
  DWORD size = sizeof(small);
  // The default is used when the variable cannot be read, but the call still returns 0. It is cut
  // to the buffer like a value: "dflt" needs 5 bytes, so 4 bytes hold "dfl".
  EXPECT_EQ(getServerVariable(&fake_.ecb, "MISSING", small, &size, "dflt"), 0);
  EXPECT_STREQ(small, "dfl");
  EXPECT_TRUE(cap.has(LOG_WARNING, "iis_plugin: getServerVariable: Failed to extract server variable: MISSING (1413)"));
}

// 48 bytes are preloaded and 52 are left to read. The 'r' at the start of the second part marks
// the seam, so a byte lost or repeated there would shift it.
TEST_F(Callbacks, ReadBodyCopiesThePreloadedBytesThenReadsTheRest) {
  const std::string body(100, 'p');
  std::string preloaded = body.substr(0, 48);
  std::string rest = body.substr(48);
  rest[0] = 'r';
  fake_.setBody(preloaded, rest);
  char buffer[200];
  int length = -1;
  EXPECT_EQ(cb_read_body(&info_, buffer, 100, &length), 0);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(std::string(buffer, 100), preloaded + rest);
  EXPECT_EQ(context_.preloadedConsumed, 48u);  // only preloaded bytes count here
  EXPECT_EQ(context_.bodyBytesRead, 100);
  EXPECT_EQ(cb_read_body(&info_, buffer, 100, &length), 0);
  EXPECT_EQ(length, 0);  // the end of the body
}

TEST_F(Callbacks, ReadBodyInSmallPiecesAndFailures) {
  fake_.setBody("abcdef", "ghij");
  fake_.readPiece = 3;
  char buffer[16];
  std::string got;
  int length = 0;
  // The round limit ends the test if the callback never reports the end of the body, which is a
  // length of 0 with return value 0.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(cb_read_body(&info_, buffer, 4, &length), 0);
    if (length == 0) break;
    got.append(buffer, static_cast<size_t>(length));
  }
  EXPECT_EQ(got, "abcdefghij");
  // Small reads must not count past the preloaded bytes: the pieces from the web server are not
  // part of this counter.
  EXPECT_LE(context_.preloadedConsumed, fake_.ecb.cbAvailable);

  // The browser goes away: the preloaded bytes still count, then 7.
  FakeEcb broken;
  broken.setBody("xy", "");
  broken.readFails = true;
  IISExtContext context;
  extContextInit(&context, &broken.ecb, 0);
  info_.serverContext = &context;
  // Eight bytes are asked for and only two are there before reading fails. Those two are delivered
  // with a return of 0, and the failure comes with the next call, which has nothing else to give.
  EXPECT_EQ(cb_read_body(&info_, buffer, 8, &length), 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "xy");
  LogCapture cap;
  EXPECT_EQ(cb_read_body(&info_, buffer, 8, &length), 7);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: cb_read_body: Could not read body of request, OS err: 64"));
}

TEST_F(Callbacks, WriteHeadersFramesTheResponseForTheBrowser) {
  struct Case {
    const char* name;
    const char* protocol;
    bool chunkedSetting;
    int status;
    Headers headers;
    const char* expectedHeaders;
    bool keepConn;
    bool chunked;
  } cases[] = {
      {"length", "HTTP/1.1", false, 200, {{"Content-Length", "5"}, {"Date", "x"}, {"X-A", "1"}},
       "Content-Length: 5\r\nX-A: 1\r\n\r\n", true, false},
      {"chunked passed on", "HTTP/1.1", true, 200, {{"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
       "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n", true, true},
      {"chunked with a length: the length goes", "HTTP/1.1", true, 200,
       {{"Content-Length", "9"}, {"Transfer-Encoding", "Chunked"}}, "Transfer-Encoding: Chunked\r\n\r\n", true, true},
      {"chunked off", "HTTP/1.1", false, 200, {{"Transfer-Encoding", "chunked"}, {"X-A", "1"}}, "X-A: 1\r\n\r\n", false,
       false},
      {"other coding", "HTTP/1.1", true, 200, {{"Transfer-Encoding", "gzip, chunked"}}, "\r\n", false, false},
      {"HTTP/1.0 browser", "HTTP/1.0", true, 200, {{"Transfer-Encoding", "chunked"}},
       "Connection: close\r\n\r\n", false, false},
      {"HTTP/1.0 with length", "http/1.0", false, 200, {{"Content-Length", "0"}}, "Content-Length: 0\r\n\r\n", true,
       false},
      {"304", "HTTP/1.1", false, 304, {{"ETag", "\"e\""}}, "ETag: \"e\"\r\n\r\n", true, false},
      {"close-delimited", "HTTP/1.1", false, 200, {}, "\r\n", false, false},
      {"repeated Set-Cookie and empty values", "HTTP/1.1", false, 200,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}, {"Content-Length", "0"}},
       "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Empty: \r\nContent-Length: 0\r\n\r\n", true, false},
      // Names of the lengths of Date, Content-Length and Transfer-Encoding
      // that are none of them, and those three in other spellings.
      {"names in any case and others of the same lengths", "HTTP/1.1", true, 200,
       {{"content-length", "9"}, {"DATE", "x"}, {"ETag", "e"}, {"Accept-Charset", "u"},
        {"transfer-encoding", "CHUNKED"}, {"Transfer-Encodinh", "v"}},
       "ETag: e\r\nAccept-Charset: u\r\ntransfer-encoding: CHUNKED\r\nTransfer-Encodinh: v\r\n\r\n", true, true},
      {"HTTP/1.0 with a length in lower case", "HTTP/1.0", false, 200, {{"content-length", "2"}},
       "content-length: 2\r\n\r\n", true, false},
  };
  // Each case goes through both ways of sending a head, which must give the browser the same
  // status, headers and connection handling.
  for (const bool asData : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(asData ? "head as data" : "head as text");
    FakeEcb fake;
    fake.takesHeadData = asData;
    fake.variables["SERVER_PROTOCOL"] = c.protocol;
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    info_.serverContext = &context;
    // Set after the context is made, so the chunked setting has to be looked up when the head is
    // written.
    setConfig(c.chunkedSetting, false);
    ASSERT_EQ(cb_write_headers(&info_, response(c.status, "Some Reason", c.headers)), 0);
    // A head held for its body (a 304 has none) leaves at the latest with the request's end.
    if (context.headHeld) {
      ASSERT_EQ(extSendHeldHead(&context), 1);
    }
    ASSERT_EQ(fake.heads.size(), 1u);
    // Confirms which of the two requests the web server got, since the recorded head looks alike
    // for both.
    EXPECT_EQ(fake.heads[0].request,
              static_cast<DWORD>(asData ? HSE_REQ_QRV_SEND_RESPONSE_HEAD : HSE_REQ_SEND_RESPONSE_HEADER_EX));
    EXPECT_EQ(fake.heads[0].status, std::to_string(c.status) + " Some Reason");
    EXPECT_EQ(fake.heads[0].headers, c.expectedHeaders);
    EXPECT_EQ(fake.heads[0].keepConn, c.keepConn);
    // cb_write_body reads this flag to decide whether to put a chunk frame around each piece, so
    // it must agree with the header just sent.
    EXPECT_EQ(context.chunkedResponse, c.chunked ? 1 : 0);
    EXPECT_EQ(fake.ecb.dwHttpStatusCode, static_cast<DWORD>(c.status));
    EXPECT_EQ(context.responseStarted, 1);
  }
}

// The head waits for its body only when that body is already in the
// app-server connection's buffer; then both go out in one send. A body still
// to come must never delay the head.
TEST_F(Callbacks, HeadLeavesWithABodyThatIsAlreadyHereAndNeverWaitsForOne) {
  using namespace std::string_view_literals;
  // Bodies larger than the read buffer: whole in the socket, or only begun.
  const std::string large(3 * kRioBufferSize, 'b');
  const std::string largeHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n";
  const std::string largeArrived = largeHead + large;
  // Two read buffers' worth of a body that is three long: the buffer can be full while the body is
  // still incomplete.
  const std::string largeBegun = largeHead + large.substr(0, 2 * kRioBufferSize);
  const std::string largeExpected = "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large;
  const std::string largeWaiting = "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n";
  const struct {
    const char* name;
    // A view with its own length, because one body ends in NUL bytes that a C string would lose.
    // The views of the large cases point into the strings above, which must outlive the table.
    std::string_view arrived;  // what the app server sent before the head is written
    bool chunkedSetting;
    bool held;
    std::string_view expectedHeaders;
  } cases[] = {
      {"whole body here", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"sv, false, true,
       "Content-Length: 5\r\n\r\nhello"sv},
      {"body ending in NUL bytes", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\0\0"sv, false, true,
       "Content-Length: 3\r\n\r\na\0\0"sv},
      {"body not here yet", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"sv, false, false,
       "Content-Length: 5\r\n\r\n"sv},
      {"part of the body here", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"sv, false, false,
       "Content-Length: 5\r\n\r\n"sv},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"sv, true,
       false, "Transfer-Encoding: chunked\r\n\r\n"sv},
      {"close-delimited body", "HTTP/1.1 200 OK\r\n\r\nhello"sv, false, false, "\r\n"sv},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n"sv, false, true, "\r\n"sv},
      {"large body here beyond the read buffer", largeArrived, false, true, largeExpected},
      {"large body begun beyond the read buffer", largeBegun, false, false, largeWaiting},
  };
  for (const bool asData : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(asData ? "head as data" : "head as text");
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(readAnswer(c.arrived, &answer));
    Stream* stream = answer.stream;
    HTResponse* r = answer.response;

    FakeEcb fake;
    fake.takesHeadData = asData;
    fake.variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    info_.serverContext = &context;
    setConfig(c.chunkedSetting, false);
    ASSERT_EQ(cb_write_headers(&info_, r), 0);
    EXPECT_EQ(context.headHeld, c.held);
    // A held head has not reached the web server yet; any other must be there by the time
    // cb_write_headers returns.
    EXPECT_EQ(fake.heads.size(), c.held ? 0u : 1u);
    // The answer counts as started even while its head is held.
    EXPECT_EQ(context.responseStarted, 1);
    if (context.headHeld) {
      // As the reply goes on: the first piece, then the end of the request.
      int length = 0;
      const char* piece = htresponseReadBody(r, stream, 0, &length);
      // An answer such as 204 has no piece to write, so its head is still held afterwards and is
      // sent by the step that follows.
      if (piece != nullptr) {
        EXPECT_EQ(cb_write_body(&info_, piece, length), 0);
      }
      if (context.headHeld) {
        EXPECT_EQ(extSendHeldHead(&context), 1);
      }
      EXPECT_TRUE(fake.written.empty());  // the body went with the head
    }
    EXPECT_FALSE(context.headHeld);
    ASSERT_EQ(fake.heads.size(), 1u);
    // For a held head with a body, the expected text holds the headers and the body together, as
    // they left in one send.
    EXPECT_EQ(fake.heads[0].headers, c.expectedHeaders);
    destroyStream(stream);
    close(answer.farEnd);
  }
}

// What the reader joined or cut goes on as it stands: folded lines joined,
// and a reason longer than the status line may carry cut to fit.
TEST_F(Callbacks, HeadersAsReadFromTheAppServerArePassedOnWhole) {
  // With "200 " in front, 507 of the 600 characters are kept, so the status line is 511 characters
  // long.
  const std::string longReason(600, 'r');
  const struct {
    const char* name;
    std::string arrived;
    std::string status;
    std::string expectedHeaders;
  } cases[] = {
      {"folded header", "HTTP/1.1 200 OK\r\nX-Fold: one\r\n two\r\n\tthree\r\nContent-Length: 0\r\n\r\n",
       "200 OK", "X-Fold: one two\tthree\r\nContent-Length: 0\r\n\r\n"},
      {"long reason", "HTTP/1.1 200 " + longReason + "\r\nContent-Length: 0\r\n\r\n",
       "200 " + longReason.substr(0, 507), "Content-Length: 0\r\n\r\n"},
      {"long reason before a body", "HTTP/1.1 200 " + longReason + "\r\nContent-Length: 2\r\n\r\nhi",
       "200 " + longReason.substr(0, 507), "Content-Length: 2\r\n\r\n"},
  };
  for (const bool asData : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(asData ? "head as data" : "head as text");
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(readAnswer(c.arrived, &answer));
    Stream* stream = answer.stream;
    HTResponse* r = answer.response;
    FakeEcb fake;
    fake.takesHeadData = asData;
    fake.variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    info_.serverContext = &context;
    ASSERT_EQ(cb_write_headers(&info_, r), 0);
    // The body is not read in this test, so a head that waits for one is sent on its own and the
    // expected headers contain no body.
    if (context.headHeld) {
      ASSERT_EQ(extSendHeldHead(&context), 1);
    }
    ASSERT_EQ(fake.heads.size(), 1u);
    EXPECT_EQ(fake.heads[0].status, c.status);
    EXPECT_EQ(fake.heads[0].headers, c.expectedHeaders);
    destroyStream(stream);
    close(answer.farEnd);
  }
}

// A held head leaves with the first body piece while the answer lives, or at
// the end of the request, when the answer and its pool are gone: a head that
// may wait that long must not point at the answer's texts. The answer's
// pool is given back and its memory overwritten before such a head leaves.
TEST_F(Callbacks, AHeadThatMayWaitForTheRequestsEndOutlivesTheAnswer) {
  using namespace std::string_view_literals;
  // Long enough to be cut, so the shortened reason has to outlive the answer too.
  const std::string longReason(600, 'r');
  const std::string longHead = "HTTP/1.1 299 " + longReason + "\r\nX-A: a\r\n\r\n";
  const struct {
    const char* name;
    const char* method;
    std::string_view arrived;
    // Once the body has been taken from the stream, no later read will bring a first piece for the
    // head to leave with, so it may wait until the end.
    bool bodyReadFirst;  // as ESI reads a page before it writes its head
    bool waitsForTheEnd;
    std::string status;
    std::string_view expected;  // headers and the body that went with them
  } cases[] = {
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: a\r\n\r\n"sv, false, true, "200 OK",
       "Content-Length: 5\r\nX-A: a\r\n\r\n"sv},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"sv, false, true, "304 Not Modified",
       "ETag: \"e\"\r\n\r\n"sv},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nX-A: a\r\n\r\n"sv, false, true, "204 No Content",
       "X-A: a\r\n\r\n"sv},
      {"empty body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: a\r\n\r\n"sv, false, true, "200 OK",
       "Content-Length: 0\r\nX-A: a\r\n\r\n"sv},
      {"body read before the head", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: a\r\n\r\nhello"sv, true,
       true, "200 OK", "Content-Length: 5\r\nX-A: a\r\n\r\n"sv},
      {"long reason, close-delimited HEAD", "HEAD", longHead, false, true, "299 " + longReason.substr(0, 507),
       "X-A: a\r\n\r\n"sv},
      {"body to come", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: a\r\n\r\nhello"sv, false, false,
       "200 OK", "Content-Length: 5\r\nX-A: a\r\n\r\nhello"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer gets a pool of its own, which can be destroyed while the request's pool, and the
    // rest of the fixture, live on.
    MPool* answerPool = mpoolCreate();
    ASSERT_NE(answerPool, nullptr);
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(readAnswer(c.arrived, &answer, answerPool));
    if (c.bodyReadFirst) {
      int length = 0;
      ASSERT_NE(htresponseReadBody(answer.response, answer.stream, 0, &length), nullptr);
    }
    FakeEcb fake;
    fake.takesHeadData = true;
    fake.variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    info_.serverContext = &context;
    info_.method = c.method;
    ASSERT_EQ(cb_write_headers(&info_, answer.response), 0);
    // Every case starts with a held head; what differs is whether it leaves with a piece or after
    // the pool is gone.
    ASSERT_TRUE(context.headHeld);
    if (!c.waitsForTheEnd) {
      // The only case whose head leaves while the answer still lives: the piece goes out with it,
      // so nothing is held when the pool is destroyed.
      int length = 0;
      const char* piece = htresponseReadBody(answer.response, answer.stream, 0, &length);
      ASSERT_NE(piece, nullptr);
      EXPECT_EQ(cb_write_body(&info_, piece, length), 0);
    }
    // The request ends: the answer's memory goes back and is used again.
    mpoolDestroy(answerPool);
    MPool* next = mpoolCreate();
    ASSERT_NE(next, nullptr);
    const size_t room = static_cast<size_t>(next->remaining) - 8;
    // Fills most of the new pool with '#'. If it reuses the old memory, a head that still pointed
    // there would show '#' in its status or headers.
    std::memset(mpoolAlloc(next, room), '#', room);
    if (context.headHeld) {
      EXPECT_EQ(extSendHeldHead(&context), 1);
    }
    mpoolDestroy(next);
    ASSERT_EQ(fake.heads.size(), 1u);
    EXPECT_EQ(fake.heads[0].status, c.status);
    EXPECT_EQ(fake.heads[0].headers, c.expected);
    destroyStream(answer.stream);
    close(answer.farEnd);
  }
  info_.method = "GET";
}

// The protocol read with the connection data decides the framing as the
// server variable read anew would.
TEST_F(Callbacks, WriteHeadersFramesByTheProtocolOfTheConnectionData) {
  for (const char* protocol : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(protocol);
    FakeEcb fake;
    fake.variables["SERVER_PROTOCOL"] = protocol;
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    // A RequestInfo of its own keeps the extended info of each round apart; the pool is shared
    // with the fixture.
    RequestInfo info{};
    info.pool = info_.pool;
    info.method = "GET";
    info.serverContext = &context;
    ASSERT_EQ(cb_get_extended_info(&info), 0);
    fake.variables.erase("SERVER_PROTOCOL");  // no second reading of it
    ASSERT_EQ(cb_write_headers(&info, response(200, "OK", {{"X-A", "1"}})), 0);
    if (context.headHeld) {
      ASSERT_EQ(extSendHeldHead(&context), 1);
    }
    ASSERT_EQ(fake.heads.size(), 1u);
    // Neither answer has a length. HTTP/1.0 gets an explicit "Connection: close" after the
    // answer's own headers, and HTTP/1.1 gets no extra header.
    EXPECT_EQ(fake.heads[0].headers,
              std::string(protocol) == "HTTP/1.0" ? "X-A: 1\r\nConnection: close\r\n\r\n" : "X-A: 1\r\n\r\n");
  }
}

// An interim status is refused before anything is sent. In this case and in that of a failed send,
// responseStarted stays 0, so the request does not count as answered.
TEST_F(Callbacks, WriteHeadersRefusesInterimAnswersAndReportsFailures) {
  LogCapture cap;
  EXPECT_NE(cb_write_headers(&info_, response(100, "Continue", {})), 0);
  EXPECT_TRUE(fake_.heads.empty());
  EXPECT_EQ(context_.responseStarted, 0);

  fake_.failHeads = true;
  EXPECT_EQ(cb_write_headers(&info_, response(200, "OK", {})), 7);
  EXPECT_TRUE(cap.has(LOG_WARNING, "iis_plugin: cb_write_headers: Could not write headers, OS err: 87"));
  EXPECT_EQ(context_.responseStarted, 0);
}

// The chunk size is written in hexadecimal: 12 bytes give "C". An empty piece must write nothing,
// because a chunk of size 0 would end the body for the browser.
TEST_F(Callbacks, WriteBodyChunkedAndPlain) {
  context_.chunkedResponse = 1;
  EXPECT_EQ(cb_write_body(&info_, "hello, world", 12), 0);
  EXPECT_EQ(cb_write_body(&info_, "x", 0), 0);  // never an empty chunk
  EXPECT_EQ(fake_.written, "C\r\nhello, world\r\n");
  // Counts the body alone: 12, although 17 bytes went out with the chunk's frame.
  EXPECT_EQ(context_.bodyBytesWritten, 12);

  FakeEcb plain;
  IISExtContext context;
  extContextInit(&context, &plain.ecb, 0);
  context.disableNagle = 1;
  info_.serverContext = &context;
  EXPECT_EQ(cb_write_body(&info_, "abc", 3), 0);
  EXPECT_EQ(plain.written, "abc");
  ASSERT_EQ(plain.writeFlags.size(), 1u);
  // disableNagle adds the no-delay flag to a write that stays synchronous.
  EXPECT_EQ(plain.writeFlags[0], static_cast<DWORD>(HSE_IO_SYNC | HSE_IO_NODELAY));
  EXPECT_EQ(context.responseStarted, 1);
}

// A chunk takes three writes: its length, its data and its end. failFrom is the index of the first
// write that fails, so 0, 1 and 2 reach each of them in turn; a plain piece has just one.
// Whichever fails, the result is 7 and the message names the step.
TEST_F(Callbacks, WriteBodyFailuresAreBrowserFailures) {
  const struct {
    int chunked;
    int failFrom;
    const char* message;
  } cases[] = {
      {0, 0, "iis_plugin: cb_write_body: Response write failed, OS err: 64"},
      {1, 0, "iis_plugin: cb_write_body: Writing of chunked length failed, OS err: 64"},
      {1, 1, "iis_plugin: cb_write_body: Writing of chunked response failed, OS err: 64"},
      {1, 2, "iis_plugin: cb_write_body: Writing of chunk end failed, OS err: 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture cap;
    FakeEcb fake;
    fake.failWritesFrom = c.failFrom;
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    context.chunkedResponse = c.chunked;
    info_.serverContext = &context;
    EXPECT_EQ(cb_write_body(&info_, "abc", 3), 7);
    EXPECT_TRUE(cap.has(LOG_WARNING, c.message));
  }
}

TEST_F(Callbacks, ExtendedInfoOnPlainAndSecureConnections) {
  fake_.variables["REMOTE_ADDR"] = "10.1.2.3";
  fake_.variables["AUTH_TYPE"] = "";
  fake_.variables["REMOTE_USER"] = "bob";
  ASSERT_EQ(cb_get_extended_info(&info_), 0);
  const ExtRequestInfo& ext = info_.extRequestInfo;
  // An empty AUTH_TYPE is passed on as null, not as an empty string.
  EXPECT_EQ(ext.authType, nullptr);
  EXPECT_STREQ(ext.protocol, "HTTP/1.1");
  EXPECT_STREQ(ext.remoteAddr, "10.1.2.3");
  EXPECT_STREQ(ext.remoteHost, "10.1.2.3");  // REMOTE_HOST unreadable
  EXPECT_STREQ(ext.remoteUser, "bob");
  // The server name and port come from the RequestInfo as SetUp filled it, with the port turned
  // into text.
  EXPECT_STREQ(ext.serverName, "apphost");
  EXPECT_STREQ(ext.port, "81");
  EXPECT_STREQ(ext.scheme, "HTTP");
  EXPECT_STREQ(ext.isSecure, "false");
  EXPECT_EQ(ext.clientCert, nullptr);

  // A certificate larger than the first buffer is fetched whole.
  for (size_t n : {size_t{3}, size_t{5000}}) {
    SCOPED_TRACE(n);
    FakeEcb fake;
    fake.variables["SERVER_PORT_SECURE"] = "1";
    fake.certificate.assign(n, '\xAB');
    IISExtContext context;
    extContextInit(&context, &fake.ecb, 0);
    info_.serverContext = &context;
    // Clears the values of the round before, so that what is checked below was set by this call.
    info_.extRequestInfo = ExtRequestInfo{};
    ASSERT_EQ(cb_get_extended_info(&info_), 0);
    EXPECT_STREQ(info_.extRequestInfo.scheme, "HTTPS");
    EXPECT_STREQ(info_.extRequestInfo.isSecure, "true");
    ASSERT_NE(info_.extRequestInfo.clientCert, nullptr);
    const std::string cert = info_.extRequestInfo.clientCert;
    // Base64 turns each three bytes, or the rest of them, into four characters: 3 bytes give 4,
    // and 5000 give 1667 * 4 = 6668.
    EXPECT_EQ(cert.size(), (n + 2) / 3 * 4);
    if (n == 3) {
      EXPECT_EQ(cert, "q6ur");
    }
    // A certificate of more than 4096 bytes does not fit the first buffer and is asked for a
    // second time: one request for 3 bytes, two for 5000.
    EXPECT_EQ(fake.certRequests, n > 4096 ? 2u : 1u);
  }
}

}  // namespace

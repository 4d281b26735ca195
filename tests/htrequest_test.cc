/*
 * Checks how an HTRequest is built, copied and written to an application server, with a scripted
 * content source on one side and a scripted peer on the other. A test fills request_ through the
 * setters, queues content with addPiece and calls writeTo, which runs htrequestWrite and hands
 * back the outcome and the bytes the peer read. The writer pulls content through fakeReadBody,
 * which finds the script through the global source, so SetUp must run before a write. Tests that
 * loop over writing cases call TearDown and SetUp by hand for each one, because a write leaves
 * flags and kept content in the request.
 */
#include "http/htrequest.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/request.h"
#include "core/body_source.h"
#include "foundation/list.h"
#include "foundation/mpool.h"
#include "http/htresponse.h"
#include "support/log_capture.h"
#include "support/peer_stream.h"

namespace {

// The web server's side of the request content, played piece by piece.
struct BodySource {
  // One answer of the read callback: the status it returns, the bytes it copies and the length it
  // reports. Status and length are set apart from the bytes so that a test can report a failure,
  // an end of content or a negative count.
  struct Piece {
    int rc;
    std::string bytes;
    int length;  // reported length; -2 for the size of bytes
  };
  std::deque<Piece> pieces;
  // The buffer size of each call, in order. It shows both how much the writer wanted and whether
  // it called at all, which is how the replay tests prove that the kept copy was used.
  std::vector<int> asked;
  // Runs inside the read, before any bytes are handed over, so a test can break the connection
  // between the head and the content.
  std::function<void()> onRead;
};

// The callback is registered with a null context, so it reaches the fixture's script through this
// pointer. It is valid between SetUp and TearDown.
BodySource* source = nullptr;

// Plays the next piece and takes it off the queue. The requested size is recorded first, so calls
// made after the script has run out are counted too.
int fakeReadBody(void*, char* buffer, int size, int* length) {
  source->asked.push_back(size);
  if (source->onRead) source->onRead();
  // A script that runs out reports status 7 with no bytes, which the writer takes as a failed
  // browser read. A test with too few pieces therefore ends with a wrong outcome and does not
  // loop.
  if (source->pieces.empty()) {
    *length = 0;
    return 7;
  }
  const BodySource::Piece p = source->pieces.front();
  source->pieces.pop_front();
  // Bytes beyond the requested size are dropped, not kept for the next call, because the piece is
  // already off the queue. A piece of 12 bytes read with size 5 would lose 7.
  const size_t n = std::min(p.bytes.size(), static_cast<size_t>(size));
  p.bytes.copy(buffer, n);
  *length = p.length == -2 ? static_cast<int>(n) : p.length;
  return p.rc;
}

class HTRequestTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a loop, so it has to rebuild everything a case may
  // change: the script, the pool and the request.
  void SetUp() override {
    body_ = BodySource{};
    source = &body_;
    pool_ = mpoolCreate();
    request_ = htrequestCreate(pool_, 300);
    ASSERT_NE(request_, nullptr);
    htrequestSetRequestInfo(request_, &info_);
    htrequestSetBodySource(request_, RequestBodySource{fakeReadBody, nullptr});
  }
  // The pool goes last and the request is not released on its own, since it was created from that
  // pool. Pointers obtained from the request must not be used after this.
  void TearDown() override {
    source = nullptr;
    mpoolDestroy(pool_);
  }

  // A POST of `length` bytes as the request engine builds it.
  void makePost(int64_t length, bool chunked) {
    htrequestSetMethod(request_, "POST");
    htrequestSetURL(request_, "/up");
    htrequestSetHeader(request_, "Host", "apphost");
    // Length 0 leaves the header out, which is what the chunked tests want: makePost(0, true)
    // gives a Transfer-Encoding and no length.
    if (length > 0) htrequestSetHeader(request_, "Content-Length", std::to_string(length).c_str());
    if (chunked) htrequestSetHeader(request_, "Transfer-Encoding", "chunked");
    // The length is given twice, as a header and as a number. The writer drops the header and
    // writes its own after the others, which is why the expected heads have Content-Length behind
    // headers that were set later.
    htrequestSetContentLength(request_, length);
    htrequestSetHasContent(request_, 1);
  }

  // With the defaults the piece succeeds and reports as many bytes as it copied. addPiece("", 0,
  // 0) is an end without error, and addPiece("", 7, 0) a failed read.
  void addPiece(std::string bytes, int rc = 0, int length = -2) { body_.pieces.push_back({rc, std::move(bytes), length}); }

  // One attempt against a peer that reads the head, answers `answer` and
  // then reads to the end; returns the outcome, *wire what the peer read.
  // A null answer: the peer closes after reading the head.
  int writeTo(const std::string& head, const char* answer, std::string* wire, int postSizeLimit = -1,
              int postBufferSize = 65536) {
    // The peer's script must be complete before open(). It reads exactly head.size() bytes before
    // it answers, so a head that is longer than what the writer sends would leave both sides
    // waiting; an empty head makes it go on at once.
    PeerStream conn;
    if (answer != nullptr)
      conn.peer().read(head.size()).send(answer).readToEnd();
    else
      conn.peer().read(head.size()).close();
    Stream* stream = conn.open();
    if (stream == nullptr) return -100;
    // Published for the duration of the write so that onRead can reach the socket from inside the
    // read callback. It is cleared afterwards because the stream belongs to the local conn.
    stream_ = stream;
    const int outcome = htrequestWrite(request_, stream, postSizeLimit, postBufferSize);
    // Copied into the fixture here because conn, and the stream with it, is gone once this
    // function returns.
    closeOnEnd_ = streamGetCloseOnEnd(stream);
    stream_ = nullptr;
    *wire = conn.finish();
    return outcome;
  }

  // Gives the headers as "name=value" in slot order. It reads the slots from 0 up to the count
  // without a null test, so it relies on the headers being packed, with no hole among them.
  std::vector<std::string> headerNames() {
    std::vector<std::string> names;
    for (int i = 0; i < htrequestGetHeaderCount(request_); ++i)
      names.push_back(std::string(request_->headers[i]->name) + "=" + request_->headers[i]->value);
    return names;
  }

  BodySource body_;
  RequestInfo info_{};
  MPool* pool_ = nullptr;
  HTRequest* request_ = nullptr;
  Stream* stream_ = nullptr;
  int closeOnEnd_ = 0;
};

// The extra X-Info header makes the writer read past the whole interim head, not just its status
// line, before it sends the content.
const char kContinue[] = "HTTP/1.1 100 Continue\r\nX-Info: a\r\n\r\n";
// Must match the writer's output byte for byte, since its size also tells the peer when to answer.
// The writer's own Expect has a capital C in "100-Continue", whereas one from the browser keeps
// its lower-case spelling, so the tests can tell them apart.
const char kPostHead[] = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: 10\r\nExpect: 100-Continue\r\n\r\n";
const char kChunkedHead[] =
    "POST /up HTTP/1.1\r\nHost: apphost\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n";

TEST_F(HTRequestTest, CreateGivesTheDefaults) {
  EXPECT_STREQ(htrequestGetProtocol(request_), "HTTP/1.1");
  EXPECT_STREQ(htrequestGetMethod(request_), "GET");
  EXPECT_EQ(htrequestGetURL(request_), nullptr);
  EXPECT_EQ(htrequestGetFreshRequest(request_), 1);
  EXPECT_EQ(request_->maxHeaders, 300);
  EXPECT_EQ(htrequestGetHeaderCount(request_), 0);
  // A limit above the ceiling is cut down to it and creation still succeeds.
  EXPECT_EQ(htrequestCreate(pool_, 99999)->maxHeaders, kHTMaxHeaderSlots);
  EXPECT_TRUE(htrequestSetQueryString(request_, "a=1"));
  // A null query string is a valid call that clears the one set before.
  EXPECT_TRUE(htrequestSetQueryString(request_, nullptr));
  EXPECT_EQ(htrequestGetQueryString(request_), nullptr);
}

TEST_F(HTRequestTest, HeadersAreDeduplicatedRemovedAndKeptPacked) {
  LogCapture cap(LOG_DEBUG);
  // Connection is accepted with 1 but takes no slot. A caller cannot conclude from the result that
  // the header was stored.
  EXPECT_EQ(htrequestSetHeader(request_, "Connection", "keep-alive"), 1);
  EXPECT_EQ(htrequestGetHeaderCount(request_), 0);
  EXPECT_EQ(htrequestSetHeader(request_, nullptr, "v"), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_htrequest: htrequestSetHeader: header name cannot be NULL"));

  ASSERT_EQ(htrequestSetHeader(request_, "X", "1"), 1);
  // An exact repeat of name and value also reports success and adds nothing. "x" with the value 2
  // further down is a different pair, so it is kept beside "X".
  ASSERT_EQ(htrequestSetHeader(request_, "X", "1"), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_util: isDuplicateHeader: Name - Value pair already exists."));
  htrequestSetHeader(request_, "A", "a");
  htrequestSetHeader(request_, "x", "2");
  // The lower-case name still has to set the has-host flag, which is tested below.
  htrequestSetHeader(request_, "host", "h");
  htrequestSetHeader(request_, "B", "b");
  EXPECT_EQ(headerNames(), (std::vector<std::string>{"X=1", "A=a", "x=2", "host=h", "B=b"}));
  EXPECT_EQ(htrequestGetHasHost(request_), 1);
  EXPECT_STREQ(htrequestGetHeader(request_, "X"), "1");  // the first one wins

  // A null value removes all headers of that name, whatever their case, and the result is the
  // number removed: "X=1" and "x=2" give 2. The three left move down to slots 0 to 2 and the freed
  // slots become null.
  EXPECT_EQ(htrequestSetHeader(request_, "x", nullptr), 2);
  EXPECT_EQ(headerNames(), (std::vector<std::string>{"A=a", "host=h", "B=b"}));
  EXPECT_EQ(request_->headers[3], nullptr);
  EXPECT_EQ(request_->headers[4], nullptr);
  EXPECT_EQ(htrequestSetHeader(request_, "Missing", nullptr), 0);
  // The free slot is the one after the packed headers.
  htrequestSetHeader(request_, "C", "c");
  EXPECT_EQ(headerNames(), (std::vector<std::string>{"A=a", "host=h", "B=b", "C=c"}));
}

TEST_F(HTRequestTest, HeaderSlotsEndAtMaxHeaders) {
  LogCapture cap(LOG_DEBUG);
  // Cookies and other headers share the same slots, so one of each fills this request.
  HTRequest* small = htrequestCreate(pool_, 2);
  EXPECT_EQ(htrequestSetHeader(small, "A", "1"), 1);
  EXPECT_EQ(htrequestSetCookie(small, "c=1"), 1);
  EXPECT_EQ(htrequestSetHeader(small, "B", "2"), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG,
                      "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached."));
  EXPECT_EQ(htrequestSetCookie(small, "d=1"), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htrequest: htrequestSetCookie: too many headers"));
  EXPECT_EQ(htrequestSetCookie(small, "c=2"), 1);  // a replacement needs no slot
  EXPECT_STREQ(small->headers[1]->value, "c=2");
}

// The engine's own headers are added without copies: the record points at
// the caller's texts, is written like any other and counts against the limit.
TEST_F(HTRequestTest, HeadersAddedInPlacePointAtTheirTextsAndKeepTheLimit) {
  HTRequest* r = htrequestCreate(pool_, 2);
  ASSERT_NE(r, nullptr);
  htrequestSetURL(r, "/p");
  char* value = mpoolStrdup(pool_, "10.0.0.7");
  ASSERT_EQ(htrequestSetHeader(r, "Host", "apphost"), 1);
  // Three in one call with room for one more: the first goes in.
  const char* names[] = {"$QXRA", "$QXRH", "$QXSN"};
  const char* values[] = {value, "h", "s"};
  // The result is the number of headers that went in. Host holds one of the two slots, so $QXRA
  // takes the last and the other two are left out.
  ASSERT_EQ(htrequestAddHeadersInPlace(r, names, values, 3), 1);
  EXPECT_EQ(htrequestAddHeaderInPlace(r, "$QXRU", value), 0);
  ASSERT_EQ(htrequestGetHeaderCount(r), 2);
  // Pointers are compared here, not texts: the caller's string has to live as long as the request,
  // which is why it comes from the same pool.
  EXPECT_EQ(r->headers[1]->value, value);
  EXPECT_EQ(r->headers[1]->nameLength, 5u);
  EXPECT_EQ(r->headers[1]->valueLength, 8u);
  EXPECT_EQ(r->headers[2], nullptr);
  EXPECT_STREQ(htrequestGetHeader(r, "$qxra"), "10.0.0.7");
  // writeTo and headerNames work on request_, so the small request takes its place. SetUp gave the
  // request info to the earlier one only, so it is set again here.
  request_ = r;
  htrequestSetRequestInfo(request_, &info_);
  std::string wire;
  EXPECT_EQ(writeTo("", "", &wire), kHTWriteOk);
  EXPECT_EQ(wire, "GET /p HTTP/1.1\r\nHost: apphost\r\n$QXRA: 10.0.0.7\r\n\r\n");
}

// Slots grow past their first capacity as headers come, up to maxHeaders,
// then the reserved ones; past that a header is refused as before.
TEST_F(HTRequestTest, HeaderSlotsGrowOnDemandUpToTheLimit) {
  // The five extra headers keep the limit from being a multiple of the first capacity, so the last
  // growth has to stop at the limit itself.
  const int kMax = 3 * kHTInitialHeaderSlots + 5;
  HTRequest* r = htrequestCreate(pool_, kMax);
  ASSERT_NE(r, nullptr);
  EXPECT_LE(r->headerCapacity, kHTInitialHeaderSlots);
  for (int i = 0; i < kMax; ++i) ASSERT_EQ(htrequestSetHeader(r, ("X-" + std::to_string(i)).c_str(), "v"), 1) << i;
  EXPECT_EQ(htrequestSetHeader(r, "X-Over", "v"), 0);
  EXPECT_EQ(htrequestSetCookie(r, "c=1"), 0);
  // Until this call the reserved slots are closed to ordinary headers and cookies alike, as the
  // two refusals above show. Afterwards the limit is higher by kHTReservedHeaderSlots.
  htrequestOpenReservedSlots(r);
  for (int i = 0; i < kHTReservedHeaderSlots; ++i) ASSERT_EQ(htrequestSetHeader(r, ("$P" + std::to_string(i)).c_str(), "p"), 1);
  EXPECT_EQ(htrequestSetHeader(r, "$Over", "p"), 0);
  ASSERT_EQ(htrequestGetHeaderCount(r), kMax + kHTReservedHeaderSlots);
  EXPECT_EQ(r->headerCapacity, kMax + kHTReservedHeaderSlots);
  // The array has one entry more than its capacity, and that entry stays null even when all slots
  // are taken. Walks that look for a null end depend on it.
  EXPECT_EQ(r->headers[r->headerCapacity], nullptr);
  for (int i = 0; i < kMax; ++i) EXPECT_EQ(std::string(r->headers[i]->name), "X-" + std::to_string(i));
  // Needs kHTReservedHeaderSlots to be at least 24, since the names run from $P0.
  EXPECT_STREQ(htrequestGetHeader(r, "$P23"), "p");
  // Removal keeps them packed; a copy of a grown request has its own slots.
  EXPECT_EQ(htrequestSetHeader(r, "X-0", nullptr), 1);
  HTRequest* copy = htrequestDup(r);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(htrequestGetHeaderCount(copy), kMax + kHTReservedHeaderSlots - 1);
  EXPECT_STREQ(copy->headers[0]->name, "X-1");
  // The copy holds one header less than the raised limit, so this fits only if the opened reserve
  // was copied as well.
  EXPECT_EQ(htrequestSetHeader(copy, "X-New", "n"), 1);
  EXPECT_EQ(htrequestGetHeader(r, "X-New"), nullptr);
}

// The browser's headers and the engine's private ones filling every slot: all
// are kept, written and copied, and the walks over a full array (duplicate
// test, lookups) stop at its end.
TEST_F(HTRequestTest, AFullRequestKeepsEveryHeaderAndStaysInsideItsSlots) {
  // Six slots for two browser headers, one cookie and three private headers, so the last one added
  // below takes the final slot.
  request_ = htrequestCreate(pool_, 6);
  ASSERT_NE(request_, nullptr);
  htrequestSetURL(request_, "/full");
  const char* const kBrowser[][2] = {{"Host", "apphost"}, {"Accept", "*/*"}};
  for (const auto& h : kBrowser) ASSERT_EQ(htrequestSetHeader(request_, h[0], h[1]), 1) << h[0];
  ASSERT_EQ(htrequestSetCookie(request_, "a=1"), 1);
  // Private headers replace the browser's copies: removed, then added.
  const char* const kPrivate[][2] = {{"$QXRA", "127.0.0.1"}, {"$QXIS", "false"}, {"rmcorrelator", "c1"}};
  for (const auto& h : kPrivate) {
    // The removal finds nothing here and its result is ignored. It comes first so that a copy sent
    // by the browser could not remain beside the private value.
    htrequestSetHeader(request_, h[0], nullptr);
    ASSERT_EQ(htrequestSetHeader(request_, h[0], h[1]), 1) << h[0];
  }
  const std::vector<std::string> all = {"Host=apphost",    "Accept=*/*",  "Cookie=a=1",
                                        "$QXRA=127.0.0.1", "$QXIS=false", "rmcorrelator=c1"};
  EXPECT_EQ(headerNames(), all);
  EXPECT_EQ(request_->headers[6], nullptr);

  EXPECT_EQ(htrequestSetHeader(request_, "$QXFO", "TRUE"), 0);
  EXPECT_EQ(htrequestSetCookie(request_, "b=1"), 0);
  EXPECT_EQ(isDuplicateHeader(request_, "rmcorrelator", "c1"), 1);
  EXPECT_EQ(isDuplicateHeader(request_, "Z", "z"), 0);
  // The duplicate test has to run before the slot limit is checked; otherwise setting the same
  // pair again would be refused on a full request.
  EXPECT_EQ(htrequestSetHeader(request_, "rmcorrelator", "c1"), 1);  // a duplicate needs no slot
  EXPECT_STREQ(htrequestGetHeader(request_, "rmcorrelator"), "c1");
  EXPECT_EQ(htrequestGetHeader(request_, "Missing"), nullptr);
  EXPECT_EQ(headerNames(), all);

  // The copy starts full as well and has slots of its own.
  HTRequest* copy = htrequestDup(request_);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->headers, request_->headers);
  EXPECT_EQ(htrequestGetHeaderCount(copy), 6);
  // The copy has its own array, but the entries point at the same header records.
  EXPECT_EQ(copy->headers[5], request_->headers[5]);
  EXPECT_EQ(copy->headers[6], nullptr);
  // Frees a slot in the copy alone. The original must still be full and unchanged, which the
  // checks after the next call confirm.
  EXPECT_EQ(htrequestSetHeader(copy, "Accept", nullptr), 1);
  ASSERT_EQ(htrequestSetHeader(copy, "$QXFO", "TRUE"), 1);
  EXPECT_EQ(isDuplicateHeader(request_, "$QXFO", "TRUE"), 0);
  EXPECT_EQ(headerNames(), all);

  std::string wire;
  const std::string head =
      "GET /full HTTP/1.1\r\nHost: apphost\r\nAccept: */*\r\nCookie: a=1\r\n$QXRA: 127.0.0.1\r\n$QXIS: false\r\n"
      "rmcorrelator: c1\r\n\r\n";
  ASSERT_EQ(writeTo(head, "", &wire), kHTWriteOk);
  EXPECT_EQ(wire, head);
}

TEST_F(HTRequestTest, DuplicateTestComparesTextsNotOnlyHashes) {
  // "Aa" and "B@" have the same x33 hash: 65*33+97 == 66*33+64.
  ASSERT_EQ(htrequestSetHeader(request_, "$QXAa", "10.0.0.1"), 1);
  // Both names have the same length, prefix and hash, and the values are equal. Only comparing the
  // texts keeps the second header from being dropped as a repeat.
  EXPECT_FALSE(isDuplicateHeader(request_, "$QXB@", "10.0.0.1"));
  EXPECT_EQ(htrequestSetHeader(request_, "$QXB@", "10.0.0.1"), 1);
  EXPECT_EQ(htrequestGetHeaderCount(request_), 2);
  // The same collision again, this time in the value with equal names.
  htrequestSetHeader(request_, "V", "Aa");
  EXPECT_FALSE(isDuplicateHeader(request_, "V", "B@"));
  EXPECT_TRUE(isDuplicateHeader(request_, "V", "Aa"));
  // Removal and lookup ignore case, but the duplicate test does not, so the same name in another
  // case counts as a new header.
  EXPECT_FALSE(isDuplicateHeader(request_, "v", "Aa"));  // names are compared with case
}

TEST_F(HTRequestTest, CookiesAreReplacedByExactNameAndTheirValuesListed) {
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(htrequestSetCookie(request_, "JSESSIONID=a"), 1);
  EXPECT_EQ(htrequestSetCookie(request_, "JSESSIONID=b"), 1);
  EXPECT_EQ(headerNames(), (std::vector<std::string>{"Cookie=JSESSIONID=b"}));
  // Cookie names are compared with case, so this one is added beside the first and does not
  // replace it.
  EXPECT_EQ(htrequestSetCookie(request_, "jsessionid=c"), 1);
  EXPECT_EQ(headerNames(), (std::vector<std::string>{"Cookie=JSESSIONID=b", "Cookie=jsessionid=c"}));
  EXPECT_EQ(htrequestSetCookie(request_, "novalue"), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htrequest: htrequestSetCookie: no '=' in cookie: |*****|"));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_htrequest: htrequestSetCookie: replacing |JSESSIONID=*****| with |JSESSIONID=*****|"));
  // The refused text may hold a session value, so the log shows stars in its place.
  EXPECT_FALSE(cap.contains("novalue"));

  HTRequest* r = htrequestCreate(pool_, 10);
  // Both ";" and "," separate cookies, and one header may give several values for the same name.
  // The X header below holds the same text but is not a cookie header, so it adds nothing.
  htrequestSetHeader(r, "Cookie", "a=1; JSESSIONID=x:1, JSESSIONID=y");
  htrequestSetHeader(r, "X", "JSESSIONID=no");
  // JSESSIONIDX only starts with the name and is passed over. Blanks and line ends after a ";" are
  // skipped, "w=v" keeps its second "=", the entry without "=" gives no value, and the spaces
  // around "sp" stay.
  htrequestSetHeader(r, "cookie", "JSESSIONIDX=z;\t\r\nJSESSIONID=w=v;JSESSIONID;JSESSIONID= sp ");
  htrequestSetHeader(r, "Cookie", "");
  List* values = htrequestGetCookieValue(r, "JSESSIONID");
  ASSERT_NE(values, nullptr);
  std::vector<std::string> got;
  ListCursor cursor = nullptr;
  // The bound of 10 ends the loop if the list fails to end. The texts are copied into strings, so
  // they outlive the list.
  for (void* v = listGetFirst(values, &cursor); v != nullptr && got.size() < 10; v = listGetNext(values, &cursor))
    got.push_back(static_cast<const char*>(v));
  listDestroy(values);
  EXPECT_EQ(got, (std::vector<std::string>{"x:1", "y", "w=v", " sp "}));
  EXPECT_EQ(htrequestGetCookieValue(r, "JSESSION"), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "lib_htrequest: htrequestGetCookieValue: No cookie found for: 'JSESSION'"));
  // This lookup is looser than the one above: it finds the text anywhere in a cookie header, here
  // inside JSESSIONIDX, and returns the whole header value.
  EXPECT_STREQ(htrequestGetCookie(r, "IDX"), "JSESSIONIDX=z;\t\r\nJSESSIONID=w=v;JSESSIONID;JSESSIONID= sp ");
  EXPECT_EQ(htrequestGetCookie(r, "nothere"), nullptr);
}

TEST_F(HTRequestTest, RequestIsWrittenWithoutTheBrowsersFramingAndHopByHopHeaders) {
  LogCapture cap(LOG_DETAIL);
  htrequestSetURL(request_, "/app/x");
  htrequestSetQueryString(request_, "a=1&b=2");
  htrequestSetHeader(request_, "Host", "apphost");
  // Connection itself is not stored, but the names in it count: X-Drop is missing from the written
  // head. Host and $QXRA are named as well and still go out, so a browser cannot strip the headers
  // the application server needs.
  htrequestSetHeader(request_, "Connection", "keep-alive, X-Drop, $QXRA, Host");
  htrequestSetHeader(request_, "Accept", "*/*");
  htrequestSetHeader(request_, "X-Drop", "1");
  for (const char* hop : {"Keep-Alive", "TE", "Upgrade", "Proxy-Connection", "Trailer", "content-length"})
    htrequestSetHeader(request_, hop, "0");
  htrequestSetHeader(request_, "Authorization", "Basic c2VjcmV0");
  htrequestSetHeader(request_, "Cookie", "JSESSIONID=live");
  htrequestSetHeader(request_, "$QXRA", "10.0.0.1");
  std::string wire;
  EXPECT_EQ(writeTo("", "", &wire), kHTWriteOk);
  // The browser's content-length was set before Authorization but appears last and in the writer's
  // spelling, so it was replaced, not forwarded.
  EXPECT_EQ(wire,
            "GET /app/x?a=1&b=2 HTTP/1.1\r\nHost: apphost\r\nAccept: */*\r\nAuthorization: Basic c2VjcmV0\r\n"
            "Cookie: JSESSIONID=live\r\n$QXRA: 10.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(htrequestGetExpectContinue(request_), 0);
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   GET /app/x?a=1&b=2 HTTP/1.1"));
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   Authorization: *****"));
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   Cookie: *****"));
  EXPECT_TRUE(cap.has(LOG_DETAIL, "   Accept: */*"));
  EXPECT_FALSE(cap.contains("c2VjcmV0"));
  EXPECT_FALSE(cap.contains("live"));
}

TEST_F(HTRequestTest, WaitForContinueIsIgnoredWithoutContent) {
  htrequestSetURL(request_, "/");
  htrequestSetHeader(request_, "Expect", "100-continue");
  htrequestSetExpectContinue(request_, 1);
  std::string wire;
  // The peer never answers: a wait would end in the time-out and outcome 10.
  EXPECT_EQ(writeTo("", "", &wire), kHTWriteOk);
  EXPECT_EQ(wire, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(htrequestGetFreshRequest(request_), 1);
}

TEST_F(HTRequestTest, ContentByLengthIsReadInBoundedPiecesAndReplayedFromTheBuffer) {
  makePost(10, true);  // a Transfer-Encoding beside the length is not forwarded
  addPiece("abcd");
  addPiece("efghij");
  std::string wire;
  ASSERT_EQ(writeTo(kPostHead, kContinue, &wire), kHTWriteOk);
  EXPECT_EQ(wire, std::string(kPostHead) + "abcdefghij");
  // Each read asks for what is still missing: 10 at first, then 10 - 4 = 6 after "abcd".
  EXPECT_EQ(body_.asked, (std::vector<int>{10, 6}));
  EXPECT_EQ(htrequestGetPostBuffered(request_), 1);
  EXPECT_EQ(htrequestGetFreshRequest(request_), 0);

  // The retry sends the kept copy and asks the web server for nothing.
  htrequestSetFreshRequest(request_, 1);
  // Even with the flag back at 0 the second head carries Expect, because the writer adds it to a
  // request with content by itself.
  htrequestSetExpectContinue(request_, 0);
  ASSERT_EQ(writeTo(kPostHead, kContinue, &wire), kHTWriteOk);
  EXPECT_EQ(wire, std::string(kPostHead) + "abcdefghij");
  EXPECT_EQ(body_.asked.size(), 2u);
  EXPECT_EQ(htrequestGetFreshRequest(request_), 0);  // the continue status line was read
}

TEST_F(HTRequestTest, ContentBeyondPostBufferSizeIsNeverReplayed) {
  makePost(10, false);
  addPiece("abcdefghij");
  std::string wire;
  ASSERT_EQ(writeTo(kPostHead, kContinue, &wire, -1, 5), kHTWriteOk);
  EXPECT_EQ(wire, std::string(kPostHead) + "abcdefghij");
  EXPECT_EQ(htrequestGetPostBuffered(request_), 0);
  LogCapture cap;
  // The content is gone from the web server and was not kept, so the writer gives up before the
  // first byte of the head. The empty head keeps the peer from waiting for one.
  EXPECT_EQ(writeTo("", "", &wire, -1, 5), kHTWriteNoRetry);
  EXPECT_EQ(wire, "");
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htrequest: htrequestWrite: The content was not kept and cannot be sent again"));
}

TEST_F(HTRequestTest, NegativePostBufferSizeKeepsContentOnlyUpToTheCeiling) {
  struct Case {
    int64_t length;
    int kept;
  } cases[] = {{10, 1}, {int64_t{kHTMaxPostBuffer} + 1, 0}};
  // The declared length decides, not the bytes received: both cases deliver three bytes before the
  // read fails, yet the second keeps none. The early failure also spares the test from sending a
  // body above the ceiling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TearDown();
    SetUp();
    makePost(c.length, false);
    addPiece("abc");
    addPiece("", 7, 0);
    std::string wire;
    const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: " + std::to_string(c.length) +
                             "\r\nExpect: 100-Continue\r\n\r\n";
    EXPECT_EQ(writeTo(head, kContinue, &wire, -1, -1), kHTWriteBrowserFailed);
    EXPECT_EQ(htrequestGetPostBuffered(request_), c.kept);
    EXPECT_EQ(request_->postBufferLength, c.kept ? 3 : 0);
  }
}

// The default buffer size of writeTo is 65536, so 10 bytes are kept and can be sent again, while
// 100000 are not.
TEST_F(HTRequestTest, FailedContentWriteIsRetriedOnlyWhenTheContentWasKept) {
  struct Case {
    int64_t length;
    int outcome;
    const char* message;
  } cases[] = {
      {10, kHTWriteRetry, "lib_htrequest: htrequestWrite: Write failed and request will be retried"},
      {100000, kHTWriteNoRetry, "lib_htrequest: htrequestWrite: Write failed and request is not retried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TearDown();
    SetUp();
    makePost(c.length, false);
    addPiece(std::string(static_cast<size_t>(std::min<int64_t>(c.length, 65536)), 'x'));
    // The connection breaks while the web server delivers the content.
    body_.onRead = [this] { shutdown(streamGetSocket(stream_), SHUT_WR); };
    LogCapture cap;
    std::string wire;
    const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: " + std::to_string(c.length) +
                             "\r\nExpect: 100-Continue\r\n\r\n";
    EXPECT_EQ(writeTo(head, kContinue, &wire), c.outcome);
    EXPECT_TRUE(cap.has(LOG_ERROR, c.message));
    EXPECT_EQ(wire, head);
    EXPECT_EQ(request_->errorCode, kHTWriteFailed);
  }
}

TEST_F(HTRequestTest, ReadBodyFailuresGiveTheirOutcomes) {
  struct Case {
    int rc;
    int outcome;
    bool logged;
  } cases[] = {{403, kHTWriteRefused, true}, {7, kHTWriteBrowserFailed, false}, {500, kHTWriteBrowserFailed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    TearDown();
    SetUp();
    makePost(10, false);
    addPiece("", c.rc, 0);
    LogCapture cap;
    std::string wire;
    EXPECT_EQ(writeTo(kPostHead, kContinue, &wire), c.outcome);
    // Compared with the flag, not just expected to be true, so that status 7 is also shown to
    // leave no message.
    EXPECT_EQ(cap.has(LOG_ERROR, "lib_htrequest: htrequestWrite: Failed to read the body 1"), c.logged);
    EXPECT_EQ(request_->errorCode, kHTReadFailed);
  }
}

TEST_F(HTRequestTest, ContentEndingBeforeItsLengthIsAFailure) {
  makePost(10, false);
  addPiece("abc");
  // No error and no bytes means the end of the content. With a declared length of 10 and 3 bytes
  // delivered that is a failure; in the chunked tests the same piece is the normal end.
  addPiece("", 0, 0);
  std::string wire;
  EXPECT_EQ(writeTo(kPostHead, kContinue, &wire), kHTWriteBrowserFailed);
  EXPECT_EQ(wire, std::string(kPostHead) + "abc");
}

// A final answer instead of 100 is the application's answer: kept whole for
// the caller, the content never sent, the connection not to be reused.
TEST_F(HTRequestTest, ContinueAnswers) {
  struct Case {
    const char* answer;
    int outcome;
    int fresh;
    bool contentSent;
    int closeOnEnd;
    int finalStatus;  // of the answer kept in the client's response
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\nX: y\r\n\r\n", kHTWriteOk, 0, true, 0, 0},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n", kHTWriteOk, 0, true, 0, 0},
      {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", kHTWriteAnswered, 0, false, 1, 417},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", kHTWriteAnswered, 0, false, 1, 401},
      {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", kHTWriteAnswered, 0, false, 1, 302},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kHTWriteAnswered, 0, false, 1, 200},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", kHTWriteAnswered, 0, false, 1, 503},
      {"HTTP/1.1 100\r\n\r\n", kHTWriteBadAnswer, 0, false, 0, 0},
      {nullptr, kHTWriteRetry, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer != nullptr ? c.answer : "closed");
    TearDown();
    SetUp();
    HTResponse* answer = htresponseCreate(pool_, 300);
    // The writer stores a final answer here. It comes from the pool, so it has to be created again
    // after each SetUp.
    request_->continueAnswer = answer;
    makePost(3, false);
    addPiece("abc");
    const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n";
    std::string wire;
    EXPECT_EQ(writeTo(head, c.answer, &wire), c.outcome);
    EXPECT_EQ(wire, head + (c.contentSent ? "abc" : ""));
    // 0 once a status line has been read, even a bad one. It stays 1 when the peer closes without
    // answering, and that case alone is retried.
    EXPECT_EQ(htrequestGetFreshRequest(request_), c.fresh);
    EXPECT_EQ(closeOnEnd_, c.closeOnEnd);
    // The content is not even read from the web server unless the server agreed to take it.
    EXPECT_EQ(body_.asked.empty(), !c.contentSent);
    if (c.finalStatus != 0) {
      EXPECT_EQ(htresponseGetStatus(answer), c.finalStatus);
      EXPECT_EQ(answer->hasError, 0);
    }
  }
}

// A NUL inside the answer's head: the server answered, but not in HTTP.
TEST_F(HTRequestTest, ContinueAnswerWithANulIsABadAnswer) {
  makePost(3, false);
  addPiece("abc");
  // The length is given because a plain C string would end at the NUL: 15 + 2 for the status line,
  // 6 + 1 + 1 + 2 for the header and 2 for the blank line make 29. writeTo takes a C string, so
  // this test drives the peer itself.
  const std::string answer("HTTP/1.1 401 No\r\nX-A: o\0b\r\n\r\n", 29);
  PeerStream conn;
  const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n";
  conn.peer().read(head.size()).send(answer).readToEnd();
  Stream* stream = conn.open();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(htrequestWrite(request_, stream, -1, 65536), kHTWriteBadAnswer);
  EXPECT_EQ(conn.finish(), head);
}

// A server that never sends 100 gets the content after the continue
// time-out, not after its I/O time-out; 0 sends it at once.
TEST_F(HTRequestTest, SilentContinueWaitEndsAfterTheContinueTimeout) {
  for (int timeout : {1, 0}) {
    SCOPED_TRACE(timeout);
    TearDown();
    SetUp();
    makePost(3, false);
    addPiece("abc");
    htrequestSetContinueTimeout(request_, timeout);
    const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n";
    PeerStream conn;
    // The peer waits for the head and all three content bytes before it answers, so the write can
    // finish only if the writer stops waiting for a 100.
    conn.peer().read(head.size() + 3).send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").readToEnd();
    Stream* stream = conn.open();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(htrequestWrite(request_, stream, -1, 65536), kHTWriteOk);
    // The timed-out wait must leave no error on the reader, since the real answer is still to be
    // read from it.
    EXPECT_EQ(rerror(streamGetRio(stream)), 0);
    EXPECT_EQ(htrequestGetFreshRequest(request_), 0);
    EXPECT_EQ(conn.finish(), head + "abc");
  }
}

// After a 417 the writer sends no Expect at all, the browser's included.
TEST_F(HTRequestTest, NoExpectAfterARefusedExpectation) {
  makePost(3, false);
  htrequestSetHeader(request_, "Expect", "100-continue");
  htrequestSetExpectContinue(request_, 1);
  // Takes precedence over both the browser's header and the wait flag set above.
  request_->noExpect = 1;
  addPiece("abc");
  const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nContent-Length: 3\r\n\r\n";
  PeerStream conn;
  conn.peer().read(head.size() + 3).readToEnd();
  Stream* stream = conn.open();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(htrequestWrite(request_, stream, -1, 65536), kHTWriteOk);
  EXPECT_EQ(conn.finish(), head + "abc");
}

TEST_F(HTRequestTest, BrowsersExpectHeaderIsSentOnceWithWaitForContinue) {
  makePost(3, false);
  htrequestSetHeader(request_, "Expect", "100-continue");
  htrequestSetExpectContinue(request_, 1);
  addPiece("abc");
  const std::string head = "POST /up HTTP/1.1\r\nHost: apphost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  std::string wire;
  EXPECT_EQ(writeTo(head, kContinue, &wire), kHTWriteOk);
  EXPECT_EQ(wire, head + "abc");
}

TEST_F(HTRequestTest, ChunkedContentIsWrittenChunkedAndReplayed) {
  makePost(0, true);
  addPiece("hello");
  addPiece("", 0, 0);  // the web server's end of a chunked body
  std::string wire;
  ASSERT_EQ(writeTo(kChunkedHead, kContinue, &wire), kHTWriteOk);
  EXPECT_EQ(wire, std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(htrequestGetPostBuffered(request_), 1);

  htrequestSetExpectContinue(request_, 0);
  ASSERT_EQ(writeTo(kChunkedHead, kContinue, &wire), kHTWriteOk);
  EXPECT_EQ(wire, std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n\r\n");
  // Without a known length each read asks for a fixed 65535. Two entries after two writes show
  // that the second took its content from the kept copy.
  EXPECT_EQ(body_.asked, (std::vector<int>{65535, 65535}));
}

TEST_F(HTRequestTest, ChunkedContentStopsBeingKeptAtPostBufferSize) {
  makePost(0, true);
  addPiece("hello");
  addPiece(std::string(26, 'z'));
  addPiece("", 0, 0);
  std::string wire;
  ASSERT_EQ(writeTo(kChunkedHead, kContinue, &wire, -1, 8), kHTWriteOk);
  // Chunk sizes are in hexadecimal: 26 bytes are 1A. Together with "hello" that makes 31, above
  // the limit of 8, so the copy is given up while the writing goes on.
  EXPECT_EQ(wire, std::string(kChunkedHead) + "5\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(htrequestGetPostBuffered(request_), 0);
  EXPECT_EQ(writeTo("", "", &wire, -1, 8), kHTWriteNoRetry);
  EXPECT_EQ(wire, "");
}

TEST_F(HTRequestTest, ChunkedContentAbovePostSizeLimitIsRefusedBeforeItIsWritten) {
  makePost(0, true);
  addPiece(std::string(12, 'p'));
  LogCapture cap;
  std::string wire;
  // The limit is tested on the running total before a chunk is framed: 12 is above 10, so the peer
  // sees nothing but the head.
  EXPECT_EQ(writeTo(kChunkedHead, kContinue, &wire, 10), kHTWriteTooLarge);
  EXPECT_EQ(wire, kChunkedHead);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_common: queltaCreateClient: POST (request content) greater than the size limit; please "
                      "adjust PostSizeLimit attribute for this server group if you wish to allow for this. 12 > 10."));
}

// A browser that goes away mid-upload must not turn into a complete-looking
// chunked body on the app server: no last chunk is written.
TEST_F(HTRequestTest, ChunkedReadFailureMidBodyEndsWithoutTheLastChunk) {
  makePost(0, true);
  addPiece("hello");
  addPiece("", 7, 0);
  LogCapture cap;
  std::string wire;
  EXPECT_EQ(writeTo(kChunkedHead, kContinue, &wire), kHTWriteBrowserFailed);
  // The whole wire can be searched because the head does not contain this sequence itself.
  EXPECT_EQ(wire.find("0\r\n\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htrequest: htrequestWrite: reading of chunked content failed rc=7 after 5 bytes"));
}

TEST_F(HTRequestTest, ChunkedReadWithNegativeCountFails) {
  makePost(0, true);
  addPiece("", 7, -1);
  LogCapture cap;
  std::string wire;
  EXPECT_EQ(writeTo(kChunkedHead, kContinue, &wire), kHTWriteBrowserFailed);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_htrequest: htrequestWrite: just_read is -1; reading of chunked content failed rc=7"));
  EXPECT_EQ(wire, kChunkedHead);
}

TEST_F(HTRequestTest, WriteBodyFramesPiecesAsTheRequestDoes) {
  htrequestSetURL(request_, "/m");
  htrequestSetHeader(request_, "Transfer-Encoding", "chunked");
  PeerStream conn;
  conn.peer().readToEnd();
  Stream* stream = conn.open();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(htrequestWrite(request_, stream, -1, 0), kHTWriteOk);
  EXPECT_EQ(htrequestWriteBody(request_, stream, "abc", 3), 1);
  // An empty piece on a chunked request writes the last chunk, so a caller must pass length 0 just
  // once, at the end.
  EXPECT_EQ(htrequestWriteBody(request_, stream, nullptr, 0), 1);
  // Framing follows this field at the time of the call, so the next piece goes out as bare bytes.
  request_->chunked = 0;
  EXPECT_EQ(htrequestWriteBody(request_, stream, "raw", 3), 1);
  EXPECT_EQ(conn.finish(), "GET /m HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nraw");
}

TEST_F(HTRequestTest, DupSharesTextsAndHeaders) {
  htrequestSetURL(request_, "/d");
  htrequestSetHeader(request_, "A", "1");
  HTRequest* copy = htrequestDup(request_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->url, request_->url);
  // The records are shared, so a change to a header's text would show in both requests, while
  // adding or removing one affects a single request.
  EXPECT_EQ(copy->headers[0], request_->headers[0]);
  htrequestSetHeader(copy, "B", "2");
  EXPECT_EQ(htrequestGetHeaderCount(request_), 1);
  EXPECT_EQ(htrequestGetHeaderCount(copy), 2);
}

}  // namespace

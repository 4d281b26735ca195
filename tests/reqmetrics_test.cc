// Request metrics: filter matching, which correlator a request gets, its
// text, byte counts and the per-request log line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/request.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "support/log_capture.h"
#include "metrics/reqmetrics.h"

namespace {

// Owns one engine for one scope. Each table row builds its own, so the settings and filters of one
// row can't reach the next. filter() destroys nothing after it has handed the new filter to rm.
struct Metrics {
  QXReqMetrics* rm = reqMetricsCreate();
  ~Metrics() { reqMetricsDestroy(rm); }
  // One call adds one filter. The enable flag switches the filter as a whole, while each value is
  // added switched on by the trailing 1.
  void filter(const char* type, int enable, std::initializer_list<const char*> values) {
    ReqMetricsFilter* f = reqMetricsFilterCreate();
    reqMetricsSetFiltersType(f, type);
    reqMetricsSetFiltersEnable(f, enable ? "true" : "false");
    for (const char* v : values) reqMetricsAddFilterValue(f, v, 1);
    reqMetricsAddFilter(rm, f);
  }
};

// Carries a request with its own pool. The pool has to exist before the URI is copied into it, and
// it goes away with the Request, so correlator texts taken from it must not be used after this
// scope. The address is kept as the pointer passed in and must outlive the Request.
struct Request {
  RequestInfo info{};
  Request(const char* address, const char* uri) {
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.extRequestInfo.remoteAddr = address;
    info.uri = mpoolStrdup(info.pool, uri);
    info.hostname = "localhost";
  }
  ~Request() { mpoolDestroy(info.pool); }
};

TEST(ReqMetrics, IsStrMatched) {
  struct Case {
    const char* filter;
    const char* name;
    bool matched;
  } cases[] = {
      {"10.1.*", "10.1.2.3", true},   {"10.1.*", "10.1.", true},         {"10.1.*", "10.2.0.1", false},
      {"10.1.*", "10.1", false},      {"192.168.0.7", "192.168.0.7", true}, {"192.168.0.7", "192.168.0.70", false},
      {"192.168.0.7", "192.168.0", false}, {"*", "", true},              {"", "", true},
      {"", "x", false},               {"/app/*", "/app/x", true},        {nullptr, "x", false},
      {"x", nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isStrMatched(c.filter, c.name), c.matched) << (c.filter ? c.filter : "null") << " ~ "
                                                         << (c.name ? c.name : "null");
}

TEST(ReqMetrics, FiltersByAddressAndUri) {
  struct Case {
    bool ipOn;
    bool uriOn;
    const char* address;
    const char* uri;
    bool in;
  } cases[] = {
      {false, false, "10.2.0.1", "/other", true},  {true, false, "10.1.2.3", "/other", true},
      {true, false, "192.168.0.7", "/x", true},    {true, false, "10.2.0.1", "/app/x", false},
      {false, true, "10.2.0.1", "/app/x", true},   {false, true, "10.1.2.3", "/other", false},
      {true, true, "10.1.2.3", "/app/x", true},    {true, true, "10.1.2.3", "/other", false},
      {true, true, "10.2.0.1", "/app/x", false},   {true, true, "192.168.0.7", "/app/", true},
  };
  for (const Case& c : cases) {
    Metrics m;
    m.filter("SOURCE_IP", c.ipOn, {"10.1.*", "192.168.0.7"});
    m.filter("uri", c.uriOn, {"/app/*"});
    Request r(c.address, c.uri);
    EXPECT_EQ(reqMetricsIsInFilters(m.rm, &r.info), c.in) << c.ipOn << c.uriOn << " " << c.address << " " << c.uri;
  }
  // A disabled value never lets a request through.
  Metrics m;
  ReqMetricsFilter* f = reqMetricsFilterCreate();
  reqMetricsSetFiltersType(f, "SOURCE_IP");
  reqMetricsSetFiltersEnable(f, "true");
  // The address fits and the filter is on; only the last argument, 0, switches the value off. An
  // enabled filter left without a usable value keeps the request out, unlike a disabled filter,
  // which would let it in.
  reqMetricsAddFilterValue(f, "10.1.*", 0);
  reqMetricsAddFilter(m.rm, f);
  Request r("10.1.2.3", "/");
  EXPECT_FALSE(reqMetricsIsInFilters(m.rm, &r.info));
}

// The version tells why a request is or is not measured: 1 is measured, -1 is stopped by the
// filter, -2 passes the filter but has logging off or level NONE, and -3 has both logging off and
// a filter that refuses it. Only version 1 gets a detail record. Only -1 has the text "filterOut";
// -2 and -3 have none.
TEST(ReqMetrics, CorrelatorForEachSetting) {
  struct Case {
    const char* rm;
    const char* log;
    const char* level;
    const char* address;  // the ip filter lets 10.1.* through
    int version;          // 0: no correlator
    bool detail;
  } cases[] = {
      {"false", "true", "HOPS", "10.1.2.3", 0, false}, {"true", "true", "HOPS", "10.1.2.3", 1, true},
      {"true", "true", "HOPS", "10.2.0.1", -1, false}, {"true", "false", "HOPS", "10.1.2.3", -2, false},
      {"true", "false", "HOPS", "10.2.0.1", -3, false}, {"true", "true", "NONE", "10.1.2.3", -2, false},
  };
  for (const Case& c : cases) {
    Metrics m;
    reqMetricsSetRmEnabled(m.rm, c.rm);
    reqMetricsSetLogEnabled(m.rm, c.log);
    reqMetricsSetTraceLevel(m.rm, c.level);
    m.filter("SOURCE_IP", 1, {"10.1.*"});
    Request r(c.address, "/app/x");
    ReqMetricsCorrelator* k = reqMetricsReqStart(m.rm, &r.info);
    SCOPED_TRACE(std::string(c.rm) + c.log + c.level + c.address);
    if (c.version == 0) {
      EXPECT_EQ(k, nullptr);
      continue;
    }
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->version, c.version);
    EXPECT_EQ(r.info.reqMetricsDetail != nullptr, c.detail);
    const char* text = reqMetricsCorrelatorGetString(r.info.pool, k);
    if (c.version == -1) {
      EXPECT_STREQ(text, "filterOut");
    } else if (c.version < -1) {
      EXPECT_EQ(text, nullptr);
    }
  }
}

TEST(ReqMetrics, CorrelatorTextCountsRequests) {
  Metrics m;
  reqMetricsSetRmEnabled(m.rm, "true");
  reqMetricsSetTraceLevel(m.rm, "HOPS");
  // The first id is only remembered, not checked, so the test does not depend on where the counter
  // starts; each later id must be exactly one higher.
  long previous = -1;
  for (int i = 0; i < 3; ++i) {
    Request r("10.0.0.1", "/a");
    const char* text = reqMetricsCorrelatorGetString(r.info.pool, reqMetricsReqStart(m.rm, &r.info));
    ASSERT_NE(text, nullptr);
    char ip[64] = {};
    long long time = 0;
    unsigned pid = 0;
    long id = -1;
    int event = 0, used = 0;
    // The five conversions give the return value, as %n is not counted. It stores how many
    // characters were read, and comparing that with the length proves that nothing follows the
    // event number. The width 63 leaves room for the terminator in ip.
    ASSERT_EQ(std::sscanf(text, "ver=1,ip=%63[^,],time=%lld,pid=%u,reqid=%ld,event=%d%n", ip, &time, &pid, &id,
                          &event, &used),
              5)
        << text;
    EXPECT_EQ(static_cast<size_t>(used), std::strlen(text)) << text;
    EXPECT_EQ(event, 1);
    EXPECT_EQ(time, reqMetricsGetStartTime());
    EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
    if (previous >= 0) {
      EXPECT_EQ(id, previous + 1);
    }
    previous = id;
  }
}

// The line is always written (level 0) with the byte counts; a URI with
// control bytes never splits it.
TEST(ReqMetrics, StopWritesOneEscapedLine) {
  struct Case {
    const char* uri;
    // The trailing space is part of the expected text, so nothing may stand between the escaped
    // URI and the next field. A carriage return becomes the four visible characters \x0d.
    const char* shown;
  } cases[] = {{"/app/plain", "detail=/app/plain "}, {"/app/x\r\nERROR: forged\x1b", "detail=/app/x\\x0d\\x0aERROR: forged\\x1b "}};
  for (const Case& c : cases) {
    Metrics m;
    reqMetricsSetRmEnabled(m.rm, "true");
    reqMetricsSetTraceLevel(m.rm, "HOPS");
    Request r("10.0.0.1", c.uri);
    ReqMetricsCorrelator* k = reqMetricsReqStart(m.rm, &r.info);
    r.info.extRequestInfo.correlator = reqMetricsCorrelatorGetString(r.info.pool, k);
    reqMetricsDetailAddBytesIn(r.info.reqMetricsDetail, 7);
    reqMetricsDetailAddBytesOut(r.info.reqMetricsDetail, 40);
    // Counts add up instead of replacing each other: 40 and 2 must show as bytesOut=42.
    reqMetricsDetailAddBytesOut(r.info.reqMetricsDetail, 2);
    LogCapture cap(LOG_PLUGIN);
    EXPECT_EQ(reqMetricsReqStop(m.rm, &r.info), 1);
    EXPECT_EQ(reqMetricsReqStop(m.rm, &r.info), 1);  // a second stop writes nothing more
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string& line = cap.lines()[0].text;
    const std::string corr = r.info.extRequestInfo.correlator;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check.
    EXPECT_EQ(line.rfind(" parent:" + corr + " - current:" + corr + " type=HTTP ", 0), 0u) << line;
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    const size_t elapsed = line.rfind(" elapsed=");
    ASSERT_NE(elapsed, std::string::npos) << line;
    long ms = -1;
    int used = 0;
    // The return value counts only the elapsed number and is 1 even when the byte counts differ.
    // In that case %n is not reached, used stays 0, and the length check on the next line fails.
    EXPECT_EQ(std::sscanf(line.c_str() + elapsed, " elapsed=%ld bytesIn=7 bytesOut=42%n", &ms, &used), 1) << line;
    EXPECT_EQ(elapsed + used, line.size()) << line;
    EXPECT_GE(ms, 0);
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
  }
}

// The two rows are silent for different reasons. With logging off the correlator text is null;
// with the address filtered out it is "filterOut". The stop must cope with both and write nothing.
TEST(ReqMetrics, NoLineWithoutLoggingOrForFilteredOut) {
  struct Case {
    const char* log;
    const char* address;
  } cases[] = {{"false", "10.1.2.3"}, {"true", "10.2.0.1"}};
  for (const Case& c : cases) {
    Metrics m;
    reqMetricsSetRmEnabled(m.rm, "true");
    reqMetricsSetLogEnabled(m.rm, c.log);
    reqMetricsSetTraceLevel(m.rm, "HOPS");
    m.filter("SOURCE_IP", 1, {"10.1.*"});
    Request r(c.address, "/a");
    r.info.extRequestInfo.correlator = reqMetricsCorrelatorGetString(r.info.pool, reqMetricsReqStart(m.rm, &r.info));
    LogCapture cap(LOG_PLUGIN);
    reqMetricsReqStop(m.rm, &r.info);
    EXPECT_TRUE(cap.lines().empty()) << c.log << " " << c.address;
  }
}

}  // namespace

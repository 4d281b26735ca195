// Many browsers measured at once: every measured request gets a request id
// of its own in its correlator and exactly one log line with that
// correlator; requests the address filter leaves out get neither.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/app_server.h"
#include "support/fake_browser.h"
#include "support/forwarding_config.h"
#include "support/log_capture.h"

namespace {

// The value of a header in the peer's echo (["name", "value"] pairs), or "".
// Plain string search: std::regex is kept off the request threads.
std::string echoedHeader(const std::string& body, const std::string& name) {
  const size_t at = body.find("[\"" + name + "\",");
  if (at == std::string::npos) return "";
  // The matched text is the name plus four characters (bracket, two quotes, comma), so the search
  // resumes right after the comma and finds the value's opening quote even if spaces precede it.
  const size_t open = body.find('"', at + name.size() + 4);
  const size_t close = open == std::string::npos ? open : body.find('"', open + 1);
  return close == std::string::npos ? "" : body.substr(open + 1, close - open - 1);
}

TEST(MetricsConcurrency, EveryMeasuredRequestHasItsOwnIdAndLine) {
  AppServer server("as0");
  ASSERT_TRUE(server.ok());
  ForwardingConfig config({{server.port(), "", ""}}, "", "",
                          "<RequestMetrics rmEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\">"
                          "<filters enable=\"true\" type=\"SOURCE_IP\"><filterValues enable=\"true\" value=\"10.1.*\"/>"
                          "</filters></RequestMetrics>");
  ASSERT_EQ(config.status(), 0);
  LogCapture cap(LOG_PLUGIN);

  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  // Sized up front and indexed by thread number, so each thread appends only to its own inner
  // vector and no lock is needed.
  std::vector<std::vector<std::string>> sent(kThreads);
  std::atomic<int> failed{0}, leaked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &sent, &failed, &leaked] {
      for (int i = 0; i < kRequests; ++i) {
        FakeBrowser b;
        b.uri = "/app/t" + std::to_string(t) + "r" + std::to_string(i);
        const bool measured = i % 3 != 0;
        b.remoteAddr = measured ? "10.1.2.3" : "10.2.0.1";
        if (b.run() != 0 || b.status != 200) {
          failed++;
          continue;
        }
        const std::string correlator = echoedHeader(b.responseBody, "rmcorrelator");
        if (!correlator.empty())
          (measured ? sent[t].push_back(correlator) : void(leaked++));
        else if (measured)
          failed++;
      }
    });
  }
  // The joins must come before the counters, the sent lists and the captured lines are read, since
  // the threads share them without locks.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(leaked.load(), 0);

  std::set<std::string> correlators, ids;
  const std::regex reqid(R"(reqid=(\d+),)");
  for (const auto& list : sent)
    for (const std::string& c : list) {
      correlators.insert(c);
      std::smatch m;
      if (std::regex_search(c, m, reqid)) ids.insert(m[1].str());
    }
  // (25 + 2) / 3 rounds up to the 9 filtered requests, leaving 16 per thread and 128 in all.
  const size_t measured = static_cast<size_t>(kThreads) * (kRequests - (kRequests + 2) / 3);
  // Sets drop duplicates, so a correlator or id used twice makes the size fall short of 128.
  EXPECT_EQ(correlators.size(), measured);
  EXPECT_EQ(ids.size(), measured);

  // A multiset keeps repeats, so a correlator logged twice counts 2 below.
  std::multiset<std::string> logged;
  const std::regex line(R"(^ parent:(\S+) - current:(\S+) type=HTTP detail=/app/t\d+r\d+ elapsed=\d+ bytesIn=0 bytesOut=\d+$)");
  for (const CapturedLine& l : cap.lines()) {
    std::smatch m;
    // Only lines whose parent and current correlators are equal are counted.
    if (std::regex_match(l.text, m, line) && m[1] == m[2]) logged.insert(m[1].str());
  }
  EXPECT_EQ(logged.size(), measured);
  for (const std::string& c : correlators) EXPECT_EQ(logged.count(c), 1u) << c;
}

}  // namespace

// Invalidation monitors over a fake plug-in whose requests talk to an
// in-process servlet on socketpairs: the list's decisions (how many start,
// duplicates, the last one's end, reloads) and starts, cleans, reloads and
// the module's stop racing with running monitors. Under ThreadSanitizer and
// AddressSanitizer no monitor may touch a freed record or request, and the
// stop must leave no thread and no request behind.
#include "esi/esi_monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "esi/esi_cache.h"
#include "esi/esi_callbacks.h"
#include "esi/esi_response.h"
#include "esi/esi_response_cache.h"
#include "esi/esi_rules.h"
#include "esi/esi_settings.h"

namespace {

using namespace std::chrono_literals;

// The servlet's ends of the monitors' connections; it writes messages to
// them and closes an end once its monitor has gone.
struct Servlet {
  // Guards the list of ends: monitors add to it from their own threads while a test broadcasts or
  // closes. The counter beside it is atomic so that tests can read it without the lock.
  std::mutex mutex;
  std::vector<int> ends;
  std::atomic<int> accepted{0};
  std::atomic<bool> refuse{false};  // answer no 200

  void add(int fd) {
    std::lock_guard<std::mutex> hold(mutex);
    ends.push_back(fd);
    ++accepted;
  }
  // Sends bytes to every end; ends whose monitor is gone are closed.
  void broadcast(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto it = ends.begin(); it != ends.end();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. MSG_DONTWAIT keeps a full socket from blocking while the lock is
      // held; EAGAIN then means only that the peer is slow, so its end stays.
      if (send(*it, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        close(*it);
        it = ends.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing these ends lets the monitors' reads return 0 bytes, which the read callback reports as
  // the end of the body.
  void closeAll() {
    std::lock_guard<std::mutex> hold(mutex);
    for (int fd : ends) close(fd);
    ends.clear();
  }
};

// The callbacks are lambdas without captures, as they must convert to plain function pointers, so
// whatever they share with a test has to be global.
Servlet* g_servlet = nullptr;
std::atomic<int> g_liveCopies{0};
std::atomic<const void*> g_currentConfig{nullptr};
std::atomic<int> g_nextServer{0};
int g_configA = 0, g_configB = 0;

struct Trigger {
  std::string group = "cluster";
  int up = 2;
};

// The fake request behind a handle made by requestCopy. A page's own request is a Trigger instead,
// and nothing in the handle tells the two apart.
struct Copy {
  std::string group;
  int up = 0;
  const void* config = nullptr;
  int fd = -1;
  std::string server;
  int status = 0;
  char buffer[256];
};

// Each callback must cast to the type its handle really has: the two group questions and the
// source of a copy are Triggers, the rest work on Copies. A wrong choice would read unrelated
// memory.
Copy* copyOf(QXRequest* r) { return reinterpret_cast<Copy*>(r); }
Trigger* triggerOf(QXRequest* r) { return reinterpret_cast<Trigger*>(r); }

void quiet(const char*, ...) {}

EsiCallbacks makeTable() {
  EsiCallbacks t{};
  t.requestCopy = [](QXRequest* from) -> QXRequest* {
    Copy* c = new Copy;
    c->group = triggerOf(from)->group;
    c->up = triggerOf(from)->up;
    // The Config is fixed when the copy is made, so changing the global later leaves earlier
    // copies under the old one.
    c->config = g_currentConfig.load();
    ++g_liveCopies;
    return reinterpret_cast<QXRequest*>(c);
  };
  // The descriptor may already have been closed by requestKillSocket, which leaves -1 behind,
  // hence the test before closing.
  t.requestDestroy = [](QXRequest* r) {
    Copy* c = copyOf(r);
    if (c->fd >= 0) close(c->fd);
    delete c;
    --g_liveCopies;
  };
  t.requestGetServerGroup = [](QXRequest* r) { return triggerOf(r)->group.c_str(); };
  t.requestGetNumServersUp = [](QXRequest* r) { return triggerOf(r)->up; };
  t.requestSetServerGroup = [](QXRequest* r, const char* name) { return copyOf(r)->group == name ? 0 : -1; };
  t.requestSetMethod = [](QXRequest*, const char*) { return 0; };
  t.requestSetScheme = [](QXRequest*, const char*) { return 0; };
  // strcmp serves as the result code: 0, meaning success, for exactly this path and non-zero for
  // any other.
  t.requestSetUrl = [](QXRequest*, const char* url) { return std::strcmp(url, "/_TideCacheEsi/esiInvalidator"); };
  t.requestSetQueryString = [](QXRequest*, const char*) { return 0; };
  t.requestSetHeader = [](QXRequest*, const char*, const char*) { return 0; };
  t.requestSetContentLength = [](QXRequest*, int) { return 0; };
  t.requestSend = [](QXRequest* r, int timeout, int) {
    Copy* c = copyOf(r);
    if (timeout <= 0) return 1;  // the handshake is always bounded
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    c->fd = pair[0];
    c->status = g_servlet->refuse.load() ? 404 : 200;
    // Servers are handed out in turn: with two up, the numbers 0, 1, 2 give s0, s1, s0. Any two
    // handshakes in a row therefore reach different servers, as long as more than one is up.
    c->server = "s" + std::to_string(g_nextServer.fetch_add(1) % c->up);
    // The second descriptor now belongs to the servlet, which closes it; the copy closes only its
    // own end.
    g_servlet->add(pair[1]);
    return 0;
  };
  t.responseGetStatus = [](QXRequest* r) { return copyOf(r)->status; };
  t.responseGetReason = [](QXRequest*) -> const char* { return "Not Found"; };
  t.requestGetServer = [](QXRequest* r) { return copyOf(r)->server.c_str(); };
  t.requestGetConfig = [](QXRequest* r) { return copyOf(r)->config; };
  t.requestSetIoTimeout = [](QXRequest*, int) { return 0; };
  t.responseReadBodyAsItArrives = [](QXRequest* r, int* length) -> const char* {
    Copy* c = copyOf(r);
    pollfd p{c->fd, POLLIN, 0};
    // Blocks until data, the servlet's close, or the monitor's wake-up.
    if (poll(&p, 1, -1) != 1) {
      *length = -1;
      return nullptr;
    }
    // The bytes live in the copy's buffer, so they hold only until the next read on the same
    // request. A close or an error gives length 0 and null, while a failed poll above gives -1.
    const ssize_t n = recv(c->fd, c->buffer, sizeof c->buffer, 0);
    *length = n > 0 ? static_cast<int>(n) : 0;
    return n > 0 ? c->buffer : nullptr;
  };
  t.requestWriteBody = [](QXRequest* r, const char* data, int length) {
    return send(copyOf(r)->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL) == length ? 0 : 1;
  };
  // Shutting down, unlike closing, wakes a poll that another thread has under way on this socket,
  // and it keeps the descriptor number from being reused while that thread still holds it.
  t.requestShutdownSocket = [](QXRequest* r) { return shutdown(copyOf(r)->fd, SHUT_RDWR); };
  t.requestKillSocket = [](QXRequest* r) {
    Copy* c = copyOf(r);
    if (c->fd < 0) return -1;
    const int rc = close(c->fd);
    // Marks the socket as gone, so that requestDestroy does not close a number that may by then
    // belong to another connection.
    c->fd = -1;
    return rc;
  };
  t.logError = t.logWarning = t.logStats = t.logDetail = t.logDebug = t.logTrace = quiet;
  return t;
}

const EsiCallbacks kTable = makeTable();

// Bounded wait for a condition the monitors reach on their own threads.
template <typename F>
bool eventually(F condition) {
  // 500 tries of 10 ms give about five seconds, after which one last check decides. A condition
  // that holds early returns at once.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Most significant byte first, as the messages need it: 4 becomes 00 00 00 04.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class EsiMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_servlet = &servlet_;
    esiUtilInit("QX-ESI", 10, ESI_LOG_TRACE, &kTable);
    esiRulesInit();
    esiResponseInit(1 << 20, false);
    // The fake and the module must name the same Config, or the copies made from here on would
    // count as belonging to an old one.
    g_currentConfig = &g_configA;
    esiMonitorUseConfig(&g_configA);
    ASSERT_EQ(esiMonitorInit(true), 0);
  }
  void TearDown() override {
    // Stops before the servlet closes its ends, so monitors still reading have to be woken by the
    // stop itself. A test may have stopped the module already; a second stop must return 0 as
    // well.
    EXPECT_EQ(esiMonitorStop(5), 0);
    EXPECT_EQ(esiMonitorThreadCount(), 0);
    EXPECT_EQ(g_liveCopies.load(), 0) << "every request copy is destroyed";
    servlet_.closeAll();
  }
  QXRequest* trigger() { return reinterpret_cast<QXRequest*>(&trigger_); }

  Servlet servlet_;
  Trigger trigger_;
};

TEST_F(EsiMonitorTest, OneMonitorPerServerUpAndNoMore) {
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 2; }));
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  EXPECT_EQ(servlet_.accepted.load(), 2) << "a full group starts no handshake";
  EXPECT_EQ(esiMonitorCountForGroup("other"), 0);
}

TEST_F(EsiMonitorTest, ADuplicateServerIsDiscardedAndTheGroupWaits) {
  // With one server up, any number modulo 1 is 0, so this monitor is the one for s0.
  trigger_.up = 1;
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 1; }));
  // Two servers now, but every attempt lands on the same one.
  trigger_.up = 2;
  // 0 % 2 is 0, so the next handshake gets s0 again although s1 would be free.
  g_nextServer = 0;
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return g_liveCopies.load() == 1; })) << "the duplicate's copy is destroyed";
  EXPECT_EQ(esiMonitorCountForGroup("cluster"), 1);
  const int attempts = servlet_.accepted.load();
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  EXPECT_EQ(servlet_.accepted.load(), attempts) << "within the back-off no new handshake";
}

TEST_F(EsiMonitorTest, ARefusingServletLeavesNoMonitor) {
  servlet_.refuse = true;
  // Whether the refusals came before the start returns is up to timing.
  esiMonitorStart(trigger());
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 0 && g_liveCopies.load() == 0; }));
  EXPECT_EQ(esiMonitorCountForGroup("cluster"), 0);
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  // Two is one refused attempt for each server up, all from the first start; a retry by the second
  // start would raise it.
  EXPECT_EQ(servlet_.accepted.load(), 2) << "the failed group waits before it tries again";
}

// A fragment in the response cache, the test's reference given back.
void storeFragment(const char* id) {
  EsiResponse* r = esiResponseCreateFromText("fragment", 8, nullptr);
  // A failed assertion here leaves only this helper, not the test that called it.
  ASSERT_NE(r, nullptr);
  r->cacheId = strdup(id);
  ASSERT_EQ(esiCacheStoreObj(esiResponseCacheGet(), r), 0);
  esiCacheReleaseObj(esiResponseCacheGet(), r);
}

bool cached(const char* id) {
  void* obj = esiCacheObtainObj(esiResponseCacheGet(), id);
  // Gives the reference back at once, so that asking does not itself keep the object alive.
  if (obj != nullptr) esiCacheReleaseObj(esiResponseCacheGet(), obj);
  return obj != nullptr;
}

TEST_F(EsiMonitorTest, OnlyTheLastMonitorsEndEmptiesTheCaches) {
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 2; }));
  // Both monitors answer on their own connections.
  servlet_.broadcast(be32(1));
  std::vector<int> ends;
  {
    // Copies the descriptors and lets go of the lock, so that waiting for the replies does not
    // hold it.
    std::lock_guard<std::mutex> hold(servlet_.mutex);
    ends = servlet_.ends;
  }
  ASSERT_EQ(ends.size(), 2u);
  for (int fd : ends) {
    char reply[4];
    pollfd p{fd, POLLIN, 0};
    // Bounds the wait, so a monitor that never answers fails the test after five seconds instead
    // of hanging it.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(recv(fd, reply, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(reply, 4), be32(esiGetProcessId()));
  }
  // Stored only once both monitors have answered, so both are known to be serving when the first
  // connection is closed.
  storeFragment("frag");
  {
    std::lock_guard<std::mutex> hold(servlet_.mutex);
    close(servlet_.ends.front());
    // Erased as well as closed; otherwise closeAll would close the same number a second time.
    servlet_.ends.erase(servlet_.ends.begin());
  }
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 1; }));
  EXPECT_TRUE(cached("frag")) << "another monitor of the group still runs";
  servlet_.closeAll();
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 0; }));
  EXPECT_FALSE(cached("frag"));
  EXPECT_EQ(esiMonitorCountForGroup("cluster"), 0);
}

TEST_F(EsiMonitorTest, AnInvalidateCacheMessageEmptiesTheCacheAndTheMonitorGoesOn) {
  trigger_.up = 1;
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 1; }));
  storeFragment("kept");
  // Int 4: both caches emptied while the monitor goes on.
  servlet_.broadcast(be32(4));
  // The message is handled on the monitor's own thread, so the cache has to be polled.
  EXPECT_TRUE(eventually([] { return !cached("kept"); }));
  EXPECT_EQ(esiMonitorCountForGroup("cluster"), 1);
}

TEST_F(EsiMonitorTest, ANewConfigEndsTheOldMonitorsAndRefusesTheirLateCopies) {
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 2; }));
  // Only the module moves to the new Config. The fake still stamps its copies with the old one,
  // which makes the next start's copies late.
  esiMonitorUseConfig(&g_configB);
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 0; }));
  // A copy still made under the old Config never becomes a monitor (whether
  // its attempt is still under way when the start returns is up to timing).
  esiMonitorStart(trigger());
  // The first two connections came from the earlier start. A third shows that an attempt was
  // really made; without it, finding no threads would prove nothing.
  EXPECT_TRUE(eventually([this] { return servlet_.accepted.load() > 2; }));
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 0; }));
  EXPECT_EQ(esiMonitorCountForGroup("cluster"), 0);
  g_currentConfig = &g_configB;
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  EXPECT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 2; }));
}

TEST_F(EsiMonitorTest, TurningMonitorsOffEndsThemAndStartsNone) {
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 2; }));
  ASSERT_EQ(esiMonitorInit(false), 0);
  EXPECT_FALSE(esiMonitorIsEnabled());
  ASSERT_TRUE(eventually([] { return esiMonitorThreadCount() == 0; }));
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  EXPECT_EQ(esiMonitorThreadCount(), 0);
}

TEST_F(EsiMonitorTest, StopWakesSilentMonitorsAndJoinsThem) {
  trigger_.up = 4;
  ASSERT_EQ(esiMonitorStart(trigger()), 0);
  ASSERT_TRUE(eventually([] { return esiMonitorCountForGroup("cluster") == 4; }));
  // The servlet says nothing: only the wake-up ends their reads.
  EXPECT_EQ(esiMonitorStop(5), 0);
  EXPECT_EQ(esiMonitorThreadCount(), 0);
  EXPECT_EQ(g_liveCopies.load(), 0);
  EXPECT_EQ(esiMonitorStart(trigger()), 0);
  EXPECT_EQ(esiMonitorThreadCount(), 0) << "a stopped module starts no monitor";
}

TEST_F(EsiMonitorTest, StartsCleansReloadsAndStopRaceWithRunningMonitors) {
  trigger_.up = 3;
  std::atomic<bool> done{false};
  std::vector<std::thread> pages;
  for (int t = 0; t < 4; ++t) {
    pages.emplace_back([&] {
      // A trigger of its own for each thread, so that no request object is shared between the
      // pages.
      Trigger mine = trigger_;
      for (int i = 0; i < 400 && !done.load(); ++i) {
        esiMonitorStart(reinterpret_cast<QXRequest*>(&mine));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::thread servlet([&] {
    for (int i = 0; i < 400 && !done.load(); ++i) {
      // Every third message empties the caches; the others invalidate the id "news", sent as type
      // 5, the two-byte length 00 04 and the text. The explicit size 6 is needed because the
      // literal starts with a NUL.
      servlet_.broadcast(i % 3 == 0 ? be32(4) : be32(5) + std::string("\0\x04news", 6));
      // Cuts off the current connections at rounds 49, 99 and so on, so monitors also end from the
      // servlet's side during the race.
      if (i % 50 == 49) servlet_.closeAll();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0:
        // Rounds 0, 8, 16 choose B and rounds 4, 12, 20 choose A, so the Config really changes
        // each time this case comes up.
        g_currentConfig = (i / 4) % 2 == 0 ? &g_configB : &g_configA;
        esiMonitorUseConfig(g_currentConfig.load());
        break;
      case 1:
        esiMonitorClean();
        break;
      case 2:
        esiMonitorInit(false);
        break;
      default:
        // The last round, 59, lands here (59 % 4 is 3), so the stop below meets a module that is
        // switched on.
        esiMonitorInit(true);
    }
    std::this_thread::sleep_for(3ms);
  }
  // Stops before the other threads are told to finish: 60 rounds of 3 ms are shorter than their
  // 400 of 1 ms, so starts can still arrive during and after the stop and must leave nothing
  // behind.
  EXPECT_EQ(esiMonitorStop(5), 0);
  done = true;
  for (std::thread& t : pages) t.join();
  servlet.join();
  EXPECT_EQ(esiMonitorThreadCount(), 0);
  EXPECT_EQ(g_liveCopies.load(), 0);
  EXPECT_GT(servlet_.accepted.load(), 0) << "monitors did start while the race ran";
}

}  // namespace

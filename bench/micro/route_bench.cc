// Route matching on a configuration of 200 routes, read by the configuration
// parser from a generated file: the filter's question (queltaShouldHandleRequest,
// asked for every request the front server sees) and the lifecycle's choice
// of the best route (queltaFindServerGroup, asked for each forwarded one).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "config/config_parser.h"
#include "core/request.h"
#include "engine/engine.h"
#include "engine/match.h"

namespace {

constexpr int kRoutes = 200;
constexpr int kVhostGroups = 20;
constexpr int kClusters = 10;

// Route i joins host group i % 20 (www<g>.example.com on ports 80 and 443),
// URI group i ("/ctx<i>/*" and "/ctx<i>/*.jsp") and cluster i % 10.
std::string routesFile() {
  std::string x = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\">\n";
  for (int g = 0; g < kVhostGroups; ++g) {
    x += "<VirtualHostGroup Name=\"vg" + std::to_string(g) + "\">";
    x += "<VirtualHost Name=\"www" + std::to_string(g) + ".example.com:80\"/>";
    x += "<VirtualHost Name=\"www" + std::to_string(g) + ".example.com:443\"/>";
    x += "</VirtualHostGroup>\n";
  }
  for (int i = 0; i < kRoutes; ++i) {
    const std::string ctx = "/ctx" + std::to_string(i);
    x += "<UriGroup Name=\"ug" + std::to_string(i) + "\"><Uri Name=\"" + ctx + "/*\"/><Uri Name=\"" + ctx +
         "/*.jsp\" AffinityCookie=\"JSESSIONID\"/></UriGroup>\n";
  }
  for (int c = 0; c < kClusters; ++c) {
    x += "<ServerCluster Name=\"c" + std::to_string(c) + "\">";
    for (int s = 0; s < 2; ++s) {
      x += "<Server Name=\"c" + std::to_string(c) + "s" + std::to_string(s) + "\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(9100 + c * 2 + s) + "\" Protocol=\"http\"/></Server>";
    }
    x += "</ServerCluster>\n";
  }
  for (int i = 0; i < kRoutes; ++i) {
    x += "<Route VirtualHostGroup=\"vg" + std::to_string(i % kVhostGroups) + "\" UriGroup=\"ug" + std::to_string(i) +
         "\" ServerCluster=\"c" + std::to_string(i % kClusters) + "\"/>\n";
  }
  return x + "</Config>\n";
}

// Parses the generated file once and makes it the current Config.
bool installRoutes() {
  static const bool installed = [] {
    char path[] = "/tmp/quelta_routes_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const std::string text = routesFile();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    ConfigParser* parser = written ? configParserCreate(path) : nullptr;
    const bool parsed = parser != nullptr && configParserParse(parser);
    if (parsed) queltaSetCurrentConfig(configParserGetConfig(parser));
    configParserDestroy(parser, parsed ? 0 : 1);
    unlink(path);
    return parsed;
  }();
  return installed;
}

struct Case {
  const char* host;
  int port;
  const char* uri;
  int expected;  // queltaShouldHandleRequest's answer
};

// Lists iterate newest first, so route 199 is examined first and route 0 last.
const Case kCases[] = {
    {"www19.example.com", 80, "/ctx199/shop/cart", 0},   // the first route examined takes it
    {"www0.example.com", 80, "/ctx0/shop/cart.jsp", 0},  // the last route examined takes it
    {"www7.example.com", 80, "/static/logo.png", 1},     // a static file: every route is tried
};

void setUp(benchmark::State& state, std::string* buffer, RequestInfo* info) {
  if (!installRoutes()) {
    state.SkipWithError("the generated configuration did not load");
    return;
  }
  const Case& c = kCases[state.range(0)];
  *buffer = c.uri;
  info->hostname = c.host;
  info->physicalPort = c.port;
  info->logicalPort = c.port;
  info->uri = buffer->data();
  info->requestTime = std::time(nullptr);
}

void BM_ShouldHandleRequest(benchmark::State& state) {
  std::string buffer;
  RequestInfo info{};
  setUp(state, &buffer, &info);
  const int expected = kCases[state.range(0)].expected;
  for (auto _ : state) {
    const int answer = queltaShouldHandleRequest(&info);
    if (answer != expected) {
      state.SkipWithError("unexpected routing decision");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(kCases[state.range(0)].uri);
}
BENCHMARK(BM_ShouldHandleRequest)->DenseRange(0, 2);

void BM_FindServerGroup(benchmark::State& state) {
  std::string buffer;
  RequestInfo info{};
  setUp(state, &buffer, &info);
  const int expected = kCases[state.range(0)].expected;
  for (auto _ : state) {
    QXRequest request{};
    request.requestInfo = &info;
    request.config = queltaGetConfig();
    const int answer = queltaFindServerGroup(&request);
    queltaReleaseConfig(request.config);
    if (answer != expected) {
      state.SkipWithError("unexpected routing decision");
      break;
    }
    benchmark::DoNotOptimize(request.serverGroup);
  }
  state.SetLabel(kCases[state.range(0)].uri);
}
BENCHMARK(BM_FindServerGroup)->DenseRange(0, 2);

}  // namespace

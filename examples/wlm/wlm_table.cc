// wlm_table: a workload-management library that routes by a table file.
//
// Each line of the table is a URI prefix followed by the servers to try, in
// order, as host:port or host:port:https ([v6 address]:port for IPv6):
//
//   /shop/    app1.example.com:9080 app2.example.com:9080
//   /secure/  app3.example.com:9443:https
//   /         app1.example.com:9080
//
// The longest prefix that begins the request's path chooses the line; a path
// that no line matches is declined, and the plug-in answers it with 500.
// Blanks separate the fields, '#' starts a comment. A line that cannot be
// read is reported in the plug-in's log and left out.
//
// The table is the file named by the environment variable QUELTA_WLM_TABLE,
// else "wlm-table.conf" in the directory of the configuration file. It is
// read when the library starts (a missing or unreadable file stops the start,
// so the plug-in keeps routing by its Routes) and again when it changes,
// looked at once a second at most; a changed file that cannot be read leaves
// the table in use as it was.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quelta/wlm.h"

#define WLM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Server {
  std::string host;
  int port = 0;
  bool https = false;
};

struct Line {
  std::string prefix;
  std::vector<Server> servers;
};

// Longest prefix first; immutable once published.
using Table = std::vector<Line>;

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

std::string tablePath;
QplLogFunc logLine = nullptr;

std::mutex tableLock;                // guards currentTable and stamp
std::shared_ptr<const Table> currentTable;
FileStamp stamp;
std::atomic<int64_t> nextCheckMs{0};

template <typename... Args>
void say(int32_t level, const char* format, Args... args) {
  if (logLine != nullptr) logLine(level, format, args...);
}

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

bool parsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::atoi(text.c_str());
  return *port >= 1 && *port <= 65535;
}

// host:port[:https], the host in brackets when it holds colons.
bool parseServer(const std::string& token, Server* server) {
  std::string rest;
  if (!token.empty() && token[0] == '[') {
    const size_t close = token.find(']');
    if (close == std::string::npos || close + 1 >= token.size() || token[close + 1] != ':') return false;
    server->host = token.substr(1, close - 1);
    rest = token.substr(close + 2);
  } else {
    const size_t colon = token.find(':');
    if (colon == std::string::npos) return false;
    server->host = token.substr(0, colon);
    rest = token.substr(colon + 1);
  }
  if (server->host.empty() || server->host.size() >= QPL_HOST_SIZE) return false;
  const size_t colon = rest.find(':');
  const std::string port = rest.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string scheme = rest.substr(colon + 1);
    if (scheme != "https" && scheme != "http") return false;
    server->https = scheme == "https";
  }
  return parsePort(port, &server->port);
}

std::shared_ptr<const Table> readTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  auto table = std::make_shared<Table>();
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    std::istringstream fields(text);
    Line line;
    if (!(fields >> line.prefix)) continue;
    bool ok = line.prefix[0] == '/';
    for (std::string token; ok && fields >> token;) {
      Server server;
      ok = parseServer(token, &server) && line.servers.size() < QPL_MAX_SERVERS;
      if (ok) line.servers.push_back(server);
    }
    if (!ok || line.servers.empty()) {
      say(QPL_LOG_INFO, "wlm_table: %s:%d: line left out: want /prefix host:port[:https]... (at most %d servers)",
          path.c_str(), number, QPL_MAX_SERVERS);
      continue;
    }
    table->push_back(std::move(line));
  }
  if (in.bad()) return nullptr;
  // Longest prefix first; among equal ones the earlier line.
  std::stable_sort(table->begin(), table->end(),
                   [](const Line& a, const Line& b) { return a.prefix.size() > b.prefix.size(); });
  return table;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Re-reads the table when its file changed; one thread at a time, the
// others go on with the table they have.
void refresh() {
  const int64_t now = nowMs();
  int64_t due = nextCheckMs.load(std::memory_order_relaxed);
  if (now < due || !nextCheckMs.compare_exchange_strong(due, now + 1000)) return;
  const FileStamp seen = stampOf(tablePath);
  {
    std::lock_guard<std::mutex> hold(tableLock);
    if (seen == stamp) return;
  }
  std::shared_ptr<const Table> table = seen.exists ? readTable(tablePath) : nullptr;
  if (table == nullptr) {
    say(QPL_LOG_INFO, "wlm_table: %s cannot be read; the table in use stays", tablePath.c_str());
    return;
  }
  std::lock_guard<std::mutex> hold(tableLock);
  currentTable = table;
  stamp = seen;
  say(QPL_LOG_INFO, "wlm_table: %s read again: %d lines", tablePath.c_str(), static_cast<int>(table->size()));
}

std::shared_ptr<const Table> table() {
  std::lock_guard<std::mutex> hold(tableLock);
  return currentTable;
}

std::string directoryOf(const char* file) {
  const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
  return slash != nullptr ? std::string(file, slash - file + 1) : std::string();
}

}  // namespace

WLM_EXPORT void qplInit(QplInitRecord* record) {
  logLine = record->log;
  const char* named = std::getenv("QUELTA_WLM_TABLE");
  tablePath = named != nullptr && named[0] != '\0' ? named : directoryOf(record->configFile) + "wlm-table.conf";
  const FileStamp seen = stampOf(tablePath);
  std::shared_ptr<const Table> loaded = seen.exists ? readTable(tablePath) : nullptr;
  if (loaded == nullptr) {
    say(QPL_LOG_INFO, "wlm_table: the table %s cannot be read", tablePath.c_str());
    record->result = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(tableLock);
    currentTable = loaded;
    stamp = seen;
  }
  nextCheckMs.store(nowMs() + 1000);
  say(QPL_LOG_INFO, "wlm_table: routing by %s: %d lines", tablePath.c_str(), static_cast<int>(loaded->size()));
  record->result = 0;
}

WLM_EXPORT void qplGetServerList(QplRequestRecord* record) {
  refresh();
  const std::shared_ptr<const Table> lines = table();
  const char* uri = record->uri != nullptr ? record->uri : "";
  for (const Line& line : *lines) {
    if (std::strncmp(uri, line.prefix.c_str(), line.prefix.size()) != 0) continue;
    int count = 0;
    for (const Server& s : line.servers) {
      if (count >= record->serverCapacity) break;
      QplServerEntry& entry = record->servers[count++];
      std::snprintf(entry.host, sizeof entry.host, "%s", s.host.c_str());
      entry.port = s.port;
      entry.protocol = s.https ? QPL_PROTOCOL_HTTPS : QPL_PROTOCOL_HTTP;
    }
    record->serverCount = count;
    record->result = QPL_RESULT_OK;
    say(QPL_LOG_TRACE, "wlm_table: %s goes by the line of %s", uri, line.prefix.c_str());
    return;
  }
  record->result = QPL_RESULT_DECLINE;
}

WLM_EXPORT void qplTerm() {}

WLM_EXPORT int32_t qplHelloWorld(const void*) { return 1; }

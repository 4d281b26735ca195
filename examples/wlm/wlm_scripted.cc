// wlm_scripted: a workload-management library whose answers a script file
// dictates, for the plug-in's tests: good lists, lists that decline or fail,
// and every kind of malformed answer. Not for production use.
//
// The script is the file named by the environment variable QX_WLM_SCRIPT,
// read again on every call. Lines ('#' starts a comment):
//
//   init N                  qplInit's result (default 0)
//   hello N                 what qplHelloWorld returns (default 7)
//   PREFIX RESULT [count=N] ENTRY...
//
// The first PREFIX that begins the request's path answers: RESULT becomes the
// record's result, the ENTRYs its servers, count=N its server count (default:
// the number of ENTRYs; entries beyond the record's capacity are never
// written). ENTRY is host:port[:code] with any port and protocol code; the
// host "<empty>" is an empty name, "<overlong>" fills the whole host field
// without a terminating NUL. A path no line matches is declined.
//
// Every call logs what the record held, at level QPL_LOG_INFO:
//   wlm_scripted: uri=... host=... port=N protocol=... scheme=N method=...
//   query=... capacity=N count=N result=N
// and a QPL_LOG_TRACE line "wlm_scripted: trace for uri=...".
//
// Built a second time with WLM_SCRIPTED_WITHOUT_HELLO, it lacks
// qplHelloWorld and is therefore never used.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "quelta/wlm.h"

#define WLM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

QplLogFunc logLine = nullptr;
std::atomic<int> initCalls{0};

struct Answer {
  int initResult = 0;
  int hello = 7;
  bool matched = false;
};

bool fillEntry(const std::string& token, QplServerEntry* entry) {
  const size_t first = token.find(':');
  if (first == std::string::npos) return false;
  const std::string host = token.substr(0, first);
  std::string rest = token.substr(first + 1);
  const size_t second = rest.find(':');
  entry->port = std::atoi(rest.substr(0, second).c_str());
  entry->protocol = second != std::string::npos ? std::atoi(rest.substr(second + 1).c_str()) : QPL_PROTOCOL_HTTP;
  if (host == "<empty>") {
    entry->host[0] = '\0';
  } else if (host == "<overlong>") {
    std::memset(entry->host, 'a', sizeof entry->host);
  } else {
    std::snprintf(entry->host, sizeof entry->host, "%s", host.c_str());
  }
  return true;
}

// Reads the script; with a record, answers it.
Answer play(QplRequestRecord* record) {
  Answer answer;
  const char* path = std::getenv("QX_WLM_SCRIPT");
  std::ifstream in(path != nullptr ? path : "");
  std::string text;
  while (std::getline(in, text)) {
    if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    std::istringstream fields(text);
    std::string head;
    if (!(fields >> head)) continue;
    if (head == "init") {
      fields >> answer.initResult;
      continue;
    }
    if (head == "hello") {
      fields >> answer.hello;
      continue;
    }
    if (record == nullptr || answer.matched || std::strncmp(record->uri, head.c_str(), head.size()) != 0) continue;
    answer.matched = true;
    fields >> record->result;
    bool counted = false;
    int count = 0;
    int filled = 0;
    for (std::string token; fields >> token;) {
      if (token.rfind("count=", 0) == 0) {
        counted = true;
        count = std::atoi(token.c_str() + 6);
      } else if (filled < record->serverCapacity && fillEntry(token, &record->servers[filled])) {
        ++filled;
      }
    }
    record->serverCount = counted ? count : filled;
  }
  return answer;
}

}  // namespace

WLM_EXPORT void qplInit(QplInitRecord* record) {
  logLine = record->log;
  initCalls.fetch_add(1);
  record->result = play(nullptr).initResult;
  if (logLine != nullptr)
    logLine(QPL_LOG_INFO, "wlm_scripted: init with %s gives %d", record->configFile != nullptr ? record->configFile : "",
            record->result);
}

WLM_EXPORT void qplGetServerList(QplRequestRecord* record) {
  if (logLine != nullptr) {
    logLine(QPL_LOG_INFO,
            "wlm_scripted: uri=%s host=%s port=%d protocol=%s scheme=%d method=%s query=%s capacity=%d count=%d "
            "result=%d",
            record->uri, record->host, record->port, record->protocol, record->scheme, record->method,
            record->queryString != nullptr ? record->queryString : "(none)", record->serverCapacity,
            record->serverCount, record->result);
    logLine(QPL_LOG_TRACE, "wlm_scripted: trace for uri=%s", record->uri);
  }
  if (!play(record).matched) record->result = QPL_RESULT_DECLINE;
}

WLM_EXPORT void qplTerm() {}

#ifndef WLM_SCRIPTED_WITHOUT_HELLO
WLM_EXPORT int32_t qplHelloWorld(const void*) { return play(nullptr).hello; }
#endif

// How often qplInit ran in this process, for tests.
WLM_EXPORT int wlmScriptedInitCalls() { return initCalls.load(); }

// qrvhost-win: a small Windows web server that loads the module DLL by its
// full path as a web server's worker process does and serves HTTP/1.1 with it,
// for running the DLL under Windows or Wine.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "module.h"
#include "net.h"
#include "options.h"
#include "server.h"
#include "system.h"

namespace {

std::atomic<bool> inputEnded{false};

bool shouldStop() { return inputEnded || qrvwin::systemStopRequested(); }

// The end of standard input is the stop a test harness can always give,
// with or without a console.
void watchInput() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  inputEnded = true;
}

}  // namespace

int main(int argc, char** argv) {
  qrvwin::Options options;
  bool help = false;
  std::string error;
  if (!qrvwin::optionsParse(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "qrvhost-win: %s\n%s", error.c_str(), qrvwin::kUsage);
    return 2;
  }
  if (help) {
    std::fputs(qrvwin::kUsage, stdout);
    return 0;
  }
  if (!qrvwin::netStart(&error)) {
    std::fprintf(stderr, "qrvhost-win: %s\n", error.c_str());
    return 1;
  }
  // Process-lifetime, like the web server's: connection threads that
  // outlive a stop still reach both.
  auto* module = new qrvwin::Module;
  if (!qrvwin::moduleStart(options.module, module, &error)) {
    std::fprintf(stderr, "qrvhost-win: %s\n", error.c_str());
    qrvwin::moduleStop(module);
    return 1;
  }
  auto* server = new qrvwin::Server(&options, module);
  if (!server->listen(&error)) {
    std::fprintf(stderr, "qrvhost-win: %s\n", error.c_str());
    qrvwin::moduleStop(module);
    return 1;
  }
  std::FILE* accessLog = nullptr;
  if (!options.accessLog.empty()) {
    accessLog = std::fopen(options.accessLog.c_str(), "ab");
    if (accessLog == nullptr) {
      std::fprintf(stderr, "qrvhost-win: cannot open the access log %s\n", options.accessLog.c_str());
      qrvwin::moduleStop(module);
      return 1;
    }
    server->setAccessLog(accessLog);
  }
  qrvwin::systemWatchConsoleStop();
  std::thread(watchInput).detach();
  const bool bracketed = options.listenAddress.find(':') != std::string::npos;
  std::fprintf(stderr, "listening on %s%s%s:%d\n", bracketed ? "[" : "", options.listenAddress.c_str(),
               bracketed ? "]" : "", server->port());
  std::fflush(stderr);

  const bool allEnded = server->run(shouldStop);
  qrvwin::moduleStop(module);
  std::fprintf(stderr, "qrvhost-win: stopped\n");
  std::fflush(stderr);
  if (accessLog != nullptr) std::fflush(accessLog);
  // Threads still serving would use what an orderly exit destroys.
  if (!allEnded) std::_Exit(0);
  return 0;
}

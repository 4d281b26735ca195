// qrvhost: the web server that runs the module on Linux. Starts the module as
// its original web server does, serves until SIGINT or SIGTERM (SIGHUP
// reloads the module's configuration, SIGUSR1 reopens the logs), then stops
// the module and exits.
#include <http_parser.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "check.h"
#include "explain.h"
#include "host_context.h"
#include "notify.h"
#include "server.h"
#include "say.h"

namespace qrvhost {

namespace {

// Many idle browsers each hold a descriptor: take all the process may have.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int fail(const std::string& message) {
  hostSay(message);
  return 1;
}

}  // namespace

}  // namespace qrvhost

int main(int argc, char** argv) {
  using namespace qrvhost;
  // Each forwarded request takes and frees some 150 KiB of request memory;
  // without a fixed trim threshold the allocator hands it back to the kernel
  // after every request (madvise) and faults it in again for the next.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  static HostContext host;
  std::string error;
  switch (optionsParse(argc, argv, &host.options, &error)) {
    case kOptionsHelp:
      std::fputs(optionsUsage(), stdout);
      return 0;
    case kOptionsVersion:
      std::fputs(optionsVersion(), stdout);
      return 0;
    case kOptionsError:
      std::fprintf(stderr, "qrvhost: %s\n", error.c_str());
      return 2;
    case kOptionsRun:
      break;
  }
  if (!host.options.explainConfig.empty()) {
    ExplainRequest request;
    request.config = host.options.explainConfig;
    request.url = host.options.explainUrl;
    request.headers = host.options.explainHeaders;
    request.secure = host.options.explainSecure;
    request.client = host.options.explainClient;
    request.json = host.options.explainJson;
    const int status = explainRequest(request);
    std::fflush(nullptr);
    _exit(status);
  }
  if (!host.options.checkConfig.empty()) return checkConfiguration(host.options.checkConfig.c_str(), host.options.checkStrict);

  signal(SIGPIPE, SIG_IGN);
  // The signals the event loop takes; every thread, the module's included,
  // inherits this mask.
  sigset_t loopSignals;
  serverSignals(&loopSignals);
  pthread_sigmask(SIG_BLOCK, &loopSignals, nullptr);
  raiseDescriptorLimit();
  const HostOptions& options = host.options;
  http_parser_set_max_header_size(static_cast<uint32_t>(options.maxRequestLineBytes + options.maxHeaderBytes + 1024));

  if (!options.docroot.empty()) {
    char* real = realpath(options.docroot.c_str(), nullptr);
    if (real == nullptr) return fail("--docroot " + options.docroot + ": no such directory");
    host.docrootReal = real;
    free(real);
  }
  if (!options.accessLog.empty()) {
    host.accessLog = accessLogOpen(options.accessLog, &error,
                                   options.accessLogFields.empty() ? kAccessLogDefaultFields : options.accessLogFields);
    if (host.accessLog == nullptr) return fail(error);
  }
  if (!options.registryFile.empty()) setenv("QUELTA_REGISTRY", options.registryFile.c_str(), 1);

  // Listeners first, so that a busy port fails before the module starts.
  Server* server = serverCreate(&host, &error);
  if (server == nullptr) return fail(error);
  if (!options.modulePath.empty() && !moduleStart(options.modulePath, &host.module, &error)) return fail(error);

  serverAnnounce(server);
  notifyReady();
  int status = serverRun(server);
  if (status == 0) moduleStop(&host.module);
  accessLogClose(host.accessLog);
  std::fflush(nullptr);
  // The module may keep threads and process-lifetime objects: leave without
  // running destructors under them.
  _exit(status);
}

/*
 * Turns the command line into an Options struct, or into a one-line reason why it cannot.
 * optionsParse walks name and value pairs and stores each value once it is accepted; parseNumber
 * bounds the numeric ones and parseListen splits the listen address. Defaults are whatever the
 * caller's struct already holds, so an absent option leaves its field alone and a repeated one
 * overwrites the earlier value. After a failure the struct may still hold the options read before
 * the bad one.
 */
#include "options.h"

#include <cstring>

namespace qrvwin {

const char kUsage[] =
    "usage: qrvhost-win --module PATH [options]\n"
    "  --module PATH            the module DLL, loaded by its full path\n"
    "  --listen ADDR:PORT       numeric loopback or other address (default 127.0.0.1:8080; [::1]:8080; port 0: any free one)\n"
    "  --access-log FILE        one line per request: time, client, method, logged target, query, status,\n"
    "                           bytes sent, the module's log parameter\n"
    "  --docroot DIR            static files for what the module does not take (default: none, 404)\n"
    "  --server-software TEXT   SERVER_SOFTWARE and the Server header (default qrvhost-win/1.0)\n"
    "  --request-timeout S      each wait for the browser (default 30)\n"
    "  --idle-timeout S         wait for the next request on a kept connection (default 15)\n"
    "  --max-body-bytes N       larger request bodies get 413 (default 67108864)\n"
    "  --max-connections N      connections served at once; more get 503 (default 64)\n"
    "It stops on Ctrl-C or when its standard input ends.\n";

namespace {

// The length cap comes before the arithmetic: 18 digits stay below 10^18, so n * 10 cannot wrap a
// uint64_t. Signs and blanks fail the digit test, and *out is written only on success.
bool parseNumber(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 18) return false;
  uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

bool parseListen(const std::string& text, std::string* address, int* port) {
  std::string host;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // text starts at 6, "8080".
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // Without brackets exactly one colon is allowed, so "::1:8080" is refused instead of being
    // split at a guess.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  uint64_t n = 0;
  if (host.empty() || !parseNumber(portText.c_str(), 0, 65535, &n)) return false;
  *address = host;
  *port = static_cast<int>(n);
  return true;
}

}  // namespace

bool optionsParse(int argc, char** argv, Options* options, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      *help = true;
      // True with *help set skips the check for --module, so the caller must look at *help before
      // using the options.
      return true;
    }
    if (i + 1 >= argc) {
      *error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument " + name;
      return false;
    }
    // The next argument is the value whatever it looks like: "--docroot --module" stores
    // "--module" as the root.
    const char* value = argv[++i];
    uint64_t n = 0;
    if (name == "--module") {
      options->module = value;
    } else if (name == "--listen") {
      if (!parseListen(value, &options->listenAddress, &options->listenPort)) {
        *error = std::string("--listen: not ADDR:PORT: ") + value;
        return false;
      }
    } else if (name == "--access-log") {
      options->accessLog = value;
    } else if (name == "--docroot") {
      options->docroot = value;
    } else if (name == "--server-software") {
      for (const char* p = value; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
          *error = "--server-software: control characters are not allowed";
          return false;
        }
      }
      options->serverSoftware = value;
    } else if (name == "--request-timeout" || name == "--idle-timeout") {
      // The ceiling also keeps the server's conversion to milliseconds within an int: 3600 * 1000
      // is 3,600,000.
      if (!parseNumber(value, 1, 3600, &n)) {
        *error = name + ": seconds from 1 to 3600";
        return false;
      }
      (name == "--request-timeout" ? options->requestTimeoutSeconds : options->idleTimeoutSeconds) =
          static_cast<int>(n);
    } else if (name == "--max-body-bytes") {
      if (!parseNumber(value, 0, 1ull << 40, &n)) {
        *error = "--max-body-bytes: a number of bytes";
        return false;
      }
      options->maxBodyBytes = n;
    } else if (name == "--max-connections") {
      if (!parseNumber(value, 1, 4096, &n)) {
        *error = "--max-connections: from 1 to 4096";
        return false;
      }
      options->maxConnections = static_cast<int>(n);
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  // Tested after the loop so that options may come in any order; an empty --module value fails
  // here too.
  if (options->module.empty()) {
    *error = "--module PATH is required";
    return false;
  }
  return true;
}

}  // namespace qrvwin

/*
 * Turns argv into a HostOptions in one pass from left to right, then checks which options may
 * stand together. Each value is checked as it is read, and the first bad one ends the parse with
 * one line in error, leaving the options before it already stored. The checks on combinations wait
 * until the loop is over, so the order of options on the command line does not matter to them. The
 * default listener is added last, when it is known that no other was asked for.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "access_log.h"

namespace qrvhost {

namespace {

// The defaults quoted here are written by hand. They repeat the initialisers in HostOptions and
// the fallback listener at the end of optionsParse, so a default has to be changed in both places.
const char kUsage[] =
    "usage: qrvhost --module PATH [--listen ADDR:PORT]... [options]\n"
    "\n"
    "A small HTTP/1.1 server that loads a filter-and-extension module and drives it\n"
    "as the web server it was written for does; other requests are answered from\n"
    "--docroot or with 404.\n"
    "\n"
    "  --module PATH            the module to load (without it only files are served)\n"
    "  --listen ADDR:PORT       address to listen on, repeatable (default 127.0.0.1:8080);\n"
    "                           port 0 takes a free port; IPv6 as [::1]:8080\n"
    "  --tls-listen ADDR:PORT   TLS listener, repeatable; needs --tls-cert PEM --tls-key PEM;\n"
    "                           announced after the --listen ones\n"
    "  --tls-client-ca PEM      TLS browsers may present a client certificate these CAs\n"
    "                           signed (without it none is asked for)\n"
    "  --registry FILE          registry-export file the module reads (sets QUELTA_REGISTRY)\n"
    "  --docroot DIR            serve files below DIR for requests the module leaves alone\n"
    "  --threads N              worker threads (default: one per usable CPU)\n"
    "  --access-log FILE        append one W3C extended log line per request\n"
    "  --access-log-fields F    its fields, W3C names separated by blanks (default: date time\n"
    "                           c-ip cs-method cs-uri-stem cs-uri-query s-port sc-status\n"
    "                           time-taken); also sc-bytes, cs-bytes, cs(Header-Name) and\n"
    "                           x-log-param (the app server that answered: server=NAME)\n"
    "  --server-software TEXT   SERVER_SOFTWARE and the Server header (default qrvhost/1.0)\n"
    "  --max-request-line N     longest request line in bytes (default 8192; longer: 414)\n"
    "  --max-header-bytes N     largest header section in bytes (default 16384; larger: 431)\n"
    "  --max-body-bytes N       largest request body (default 30000000; larger: 413; 0: no limit)\n"
    "  --idle-timeout S         seconds a kept-alive connection may wait for its next\n"
    "                           request (default 60)\n"
    "  --request-timeout S      seconds a started request may stall, and a client may take\n"
    "                           to accept the response (default 30)\n"
    "  --body-timeout S         seconds a request body may keep the server waiting in all\n"
    "                           (default 300; 0: no limit); then 408\n"
    "  --body-min-rate N        bytes per second a request body must keep up; one that\n"
    "                           falls --request-timeout seconds behind gets 408\n"
    "                           (default 500; 0: any rate)\n"
    "  --check CONFIG           read a configuration file as the module would and print each\n"
    "                           ERROR (what fails the reading or requests) and WARNING (what\n"
    "                           the module ignores) with its file and line; exit 1 on errors\n"
    "  --strict                 with --check: exit 1 on warnings too\n"
    "  --explain CONFIG URL     show how the module would route URL (\"/path\" or\n"
    "                           \"http://host:port/path\"): each route's host and URI test\n"
    "                           and score, the route and server group chosen, the affinity\n"
    "                           names, clone ids and their server, what load balancing\n"
    "                           would pick next in a module just started with CONFIG;\n"
    "                           forwards nothing. Exit 0 when a route takes it, 1 when\n"
    "                           none does, 2 on a configuration error\n"
    "  --header \"Name: value\"   with --explain: a request header, repeatable (Host, Cookie)\n"
    "  --secure                 with --explain: the request came over TLS\n"
    "  --client ADDR            with --explain: the client's address\n"
    "  --json                   with --explain: one JSON object\n"
    "  --version                print the version and exit\n"
    "  --help                   this text\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" on standard error for each listener when ready;\n"
    "SIGINT or SIGTERM stops it (the module's TerminateFilter is called, exit status 0).\n"
    "SIGHUP has the module read its configuration again at once; SIGUSR1 reopens the\n"
    "access log and the module's log (after they were renamed for rotation). Under\n"
    "systemd (Type=notify) it reports READY=1, RELOADING=1 and STOPPING=1.\n";

// Splits ADDR:PORT and writes to out only when the whole text is valid. For "[::1]:8080" the
// bracket closes at index 4, so the host is the 3 characters from index 1, "::1", and the port
// starts at index 6. The host is not resolved or checked here beyond being non-empty.
int parseAddress(const char* text, ListenAddress* out) {
  std::string s(text);
  std::string host;
  std::string port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // The bracket must be followed directly by a colon: "[::1]" and "[::1]8080" are both refused.
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return 0;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    // The first and the last colon must be the same one. "::1:8080" has them at 0 and 3 and is
    // refused, since without brackets nothing tells where the address ends.
    if (colon == std::string::npos || s.find(':') != colon) return 0;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  // At most five characters keeps the number at 99999 or less, so strtol below cannot overflow. It
  // also refuses a port padded with zeros to six digits, such as "008080".
  if (host.empty() || port.empty() || port.size() > 5) return 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
  }
  // The loop above let only digits through, so strtol needs no end pointer and the value cannot be
  // negative. 65535 passes, 65536 does not, and 0 is kept as the request for a free port.
  long value = std::strtol(port.c_str(), nullptr, 10);
  if (value > 65535) return 0;
  out->host = host;
  out->port = static_cast<uint16_t>(value);
  return 1;
}

// A decimal number in [min, max], digits only.
int parseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  // Without this test an empty argument would skip the loop and count as 0, which several options
  // accept as "no limit".
  if (*text == '\0') return 0;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Tested before the multiplication, so that value cannot wrap around and land inside the range
    // by accident. The largest value let through is 1844674407370955160, which with a final digit
    // 9 becomes 18446744073709551609 and still fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  // The range is tested on the finished number, so leading zeros do no harm: "007" is 7. On
  // failure out keeps what it had.
  if (value < min || value > max) return 0;
  *out = value;
  return 1;
}

}  // namespace

const char* optionsUsage() { return kUsage; }

// The three pieces are joined at compile time, so QUELTA_VERSION must be defined as a string
// literal.
const char* optionsVersion() { return "qrvhost " QUELTA_VERSION "\n"; }

std::string optionsAddressText(const std::string& host, unsigned port) {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

// At the top of each round i stands on an option name. A branch that takes a value runs on to the
// ++i at the bottom, and a plain switch skips it with continue. A new option must pick the right
// one of the two, or the next argument is misread.
OptionsResult optionsParse(int argc, char** argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    // Returns at once, so the combination checks after the loop are not applied, but a bad option
    // further left has already ended the parse with an error.
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) return kOptionsHelp;
    if (std::strcmp(name, "--version") == 0) return kOptionsVersion;
    // The next argument is taken as it is, even when it looks like an option: "--docroot --strict"
    // sets the directory to "--strict". It is null only when the name is the last argument.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto needValue = [&]() {
      if (value != nullptr) return true;
      *error = std::string("option ") + name + " needs a value";
      return false;
    };
    uint64_t number = 0;
    if (std::strcmp(name, "--module") == 0) {
      if (!needValue()) return kOptionsError;
      // Assigned, not appended: when the option is repeated the last one wins. The text is copied,
      // so it does not depend on argv afterwards.
      options->modulePath = value;
    } else if (std::strcmp(name, "--listen") == 0) {
      if (!needValue()) return kOptionsError;
      ListenAddress address;
      if (!parseAddress(value, &address)) {
        *error = std::string("--listen: not an ADDR:PORT: ") + value;
        return kOptionsError;
      }
      // Appended, so every --listen adds a listener and they keep the order of the command line.
      options->listen.push_back(address);
    } else if (std::strcmp(name, "--tls-listen") == 0) {
      if (!needValue()) return kOptionsError;
      ListenAddress address;
      if (!parseAddress(value, &address)) {
        *error = std::string("--tls-listen: not an ADDR:PORT: ") + value;
        return kOptionsError;
      }
      options->tlsListen.push_back(address);
    } else if (std::strcmp(name, "--tls-cert") == 0) {
      if (!needValue()) return kOptionsError;
      options->tlsCert = value;
    } else if (std::strcmp(name, "--tls-key") == 0) {
      if (!needValue()) return kOptionsError;
      options->tlsKey = value;
    } else if (std::strcmp(name, "--tls-client-ca") == 0) {
      if (!needValue()) return kOptionsError;
      options->tlsClientCa = value;
    } else if (std::strcmp(name, "--registry") == 0) {
      if (!needValue()) return kOptionsError;
      options->registryFile = value;
    } else if (std::strcmp(name, "--docroot") == 0) {
      if (!needValue()) return kOptionsError;
      options->docroot = value;
    } else if (std::strcmp(name, "--threads") == 0) {
      if (!needValue()) return kOptionsError;
      // 0 is refused although HostOptions uses it for one thread per CPU; that default is had by
      // leaving the option out. The upper bound also keeps the cast to int exact.
      if (!parseNumber(value, 1, 4096, &number)) {
        *error = std::string("--threads: a number from 1 to 4096 expected: ") + value;
        return kOptionsError;
      }
      options->threads = static_cast<int>(number);
    } else if (std::strcmp(name, "--access-log") == 0) {
      if (!needValue()) return kOptionsError;
      options->accessLog = value;
    } else if (std::strcmp(name, "--access-log-fields") == 0) {
      if (!needValue()) return kOptionsError;
      std::string why;
      // Checked here so that a wrong field name stops the start with a message, before any request
      // is logged.
      if (!accessLogFieldsValid(value, &why)) {
        *error = "--access-log-fields: " + why;
        return kOptionsError;
      }
      options->accessLogFields = value;
    } else if (std::strcmp(name, "--server-software") == 0) {
      if (!needValue()) return kOptionsError;
      for (const char* p = value; *p != '\0'; ++p) {
        // The text becomes a response header, where a line break would end the line and start
        // another. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
        // negative, and so below 0x20, without it.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
          *error = "--server-software: control characters are not allowed";
          return kOptionsError;
        }
      }
      options->serverSoftware = value;
    } else if (std::strcmp(name, "--max-request-line") == 0 || std::strcmp(name, "--max-header-bytes") == 0) {
      if (!needValue()) return kOptionsError;
      if (!parseNumber(value, 256, 1024 * 1024, &number)) {
        *error = std::string(name) + ": a number of bytes from 256 to 1048576 expected: " + value;
        return kOptionsError;
      }
      // Both names share "--max-", so index 6 is the first letter that differs: 'r' of request or
      // 'h' of header.
      if (name[6] == 'r') {
        options->maxRequestLineBytes = static_cast<size_t>(number);
      } else {
        options->maxHeaderBytes = static_cast<size_t>(number);
      }
    } else if (std::strcmp(name, "--max-body-bytes") == 0) {
      if (!needValue()) return kOptionsError;
      // The full 64-bit range is open because 0 is a valid answer here and means no limit.
      if (!parseNumber(value, 0, UINT64_MAX, &number)) {
        *error = std::string("--max-body-bytes: a number of bytes expected: ") + value;
        return kOptionsError;
      }
      options->maxBodyBytes = number;
    } else if (std::strcmp(name, "--idle-timeout") == 0 || std::strcmp(name, "--request-timeout") == 0) {
      if (!needValue()) return kOptionsError;
      // Starts at 1, unlike --body-timeout below, where 0 is let through to turn the limit off.
      // 86400 seconds is one day.
      if (!parseNumber(value, 1, 86400, &number)) {
        *error = std::string(name) + ": seconds from 1 to 86400 expected: " + value;
        return kOptionsError;
      }
      // Index 2 is the first letter after the dashes, 'i' for idle or 'r' for request. Another
      // option added to this branch would need a different test.
      if (name[2] == 'i') {
        options->idleTimeoutSeconds = static_cast<int>(number);
      } else {
        options->requestTimeoutSeconds = static_cast<int>(number);
      }
    } else if (std::strcmp(name, "--body-timeout") == 0) {
      if (!needValue()) return kOptionsError;
      if (!parseNumber(value, 0, 86400, &number)) {
        *error = std::string("--body-timeout: seconds from 0 to 86400 expected: ") + value;
        return kOptionsError;
      }
      options->bodyTimeoutSeconds = static_cast<int>(number);
    } else if (std::strcmp(name, "--body-min-rate") == 0) {
      if (!needValue()) return kOptionsError;
      if (!parseNumber(value, 0, 1024 * 1024 * 1024, &number)) {
        *error = std::string("--body-min-rate: bytes per second from 0 to 1073741824 expected: ") + value;
        return kOptionsError;
      }
      options->bodyMinRate = number;
    } else if (std::strcmp(name, "--check") == 0) {
      if (!needValue()) return kOptionsError;
      options->checkConfig = value;
    } else if (std::strcmp(name, "--explain") == 0) {
      // This option takes two arguments, so needValue is not enough. In "qrvhost --explain c /a"
      // argc is 4 and i is 1, so the URL at index 3 exists; without it argc is 3 and the test
      // fails.
      if (value == nullptr || i + 2 >= argc) {
        *error = "option --explain needs CONFIG and URL";
        return kOptionsError;
      }
      options->explainConfig = value;
      options->explainUrl = argv[i + 2];
      // Passes one of the two arguments; the ++i at the bottom of the loop passes the other.
      ++i;
    } else if (std::strcmp(name, "--header") == 0) {
      if (!needValue()) return kOptionsError;
      // A colon in first place would mean a header without a name. An empty value, as in
      // "Cookie:", is accepted, and the text is stored unsplit.
      if (std::strchr(value, ':') == nullptr || value[0] == ':') {
        *error = std::string("--header: not a \"Name: value\": ") + value;
        return kOptionsError;
      }
      options->explainHeaders.push_back(value);
    } else if (std::strcmp(name, "--client") == 0) {
      if (!needValue()) return kOptionsError;
      options->explainClient = value;
    } else if (std::strcmp(name, "--secure") == 0 || std::strcmp(name, "--json") == 0) {
      (name[2] == 's' ? options->explainSecure : options->explainJson) = true;
      // Skips the ++i at the bottom, because these switches take no value. Otherwise "--json
      // --secure" would swallow --secure.
      continue;
    } else if (std::strcmp(name, "--strict") == 0) {
      options->checkStrict = true;
      continue;
    } else {
      *error = std::string("unknown option ") + name + " (see --help)";
      return kOptionsError;
    }
    // Steps over the value just used; the loop's own ++i then reaches the next option name.
    ++i;
  }
  // An empty checkConfig stands for an option not given. As the loop is over, "--strict --check
  // FILE" passes as well as the other order.
  if (options->checkStrict && options->checkConfig.empty()) {
    *error = "--strict needs --check CONFIG";
    return kOptionsError;
  }
  if (options->explainConfig.empty() && (!options->explainHeaders.empty() || options->explainSecure ||
                                         options->explainJson || !options->explainClient.empty())) {
    *error = "--header, --secure, --client and --json need --explain CONFIG URL";
    return kOptionsError;
  }
  // Each of the two prints its result and exits, so one run can serve only one of them.
  if (!options->explainConfig.empty() && !options->checkConfig.empty()) {
    *error = "--explain and --check exclude each other";
    return kOptionsError;
  }
  if (!options->tlsListen.empty() && (options->tlsCert.empty() || options->tlsKey.empty())) {
    *error = "--tls-listen needs --tls-cert and --tls-key";
    return kOptionsError;
  }
  // The opposite of the check above: TLS files without a TLS listener are refused instead of
  // silently ignored, so nobody takes a plain listener for an encrypted one.
  if (options->tlsListen.empty() && (!options->tlsCert.empty() || !options->tlsKey.empty() ||
                                     !options->tlsClientCa.empty())) {
    *error = "--tls-cert, --tls-key and --tls-client-ca need --tls-listen";
    return kOptionsError;
  }
  // Added only when neither kind of listener was given: with --tls-listen alone, no plain port is
  // opened.
  if (options->listen.empty() && options->tlsListen.empty()) options->listen.push_back(ListenAddress{"127.0.0.1", 8080});
  return kOptionsRun;
}

}  // namespace qrvhost

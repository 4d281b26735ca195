/*
 * Turns the text of a virtual host entry into a host pattern and a port. The text is split on a
 * scratch copy, the port is stored first, and the host is then compiled to give the pattern, score
 * and exact-match count. A host of "*" has neither hostname nor pattern, which is how any host is
 * represented.
 */
#include "config/vhost.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/wildcard.h"
#include "foundation/log.h"

namespace {

// Leading decimal digits, 0 when there are none; saturates rather than overflow.
int leadingNumber(const char* p) {
  // n is at most INT_MAX before each step, so multiplying by ten and adding a digit fits in a long
  // long. "8080x" gives 8080, and "99999999999" gives INT_MAX.
  long long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

}  // namespace

Vhost* vhostCreate() {
  Vhost* v = new (std::nothrow) Vhost;
  if (v == nullptr) {
    QX_LOG(ERROR, "qx_vhost: vhostCreate: Failed to create vhost");
    return nullptr;
  }
  v->hostname = nullptr;
  v->port = 80;
  v->pattern = nullptr;
  // The "*" branch of vhostSetHostname does not touch the score, so a new Vhost set to any host
  // keeps this 1.
  v->score = 1;
  v->exactMatch = 0;
  QX_LOG(TRACE, "qx_vhost: vhostCreate: Created a new vhost");
  return v;
}

int vhostSetHostname(Vhost* vhost, const char* text) {
  if (vhost == nullptr || text == nullptr) return 0;
  std::free(vhost->hostname);
  vhost->hostname = nullptr;
  wildcardDestroy(vhost->pattern);
  vhost->pattern = nullptr;

  // Splitting writes terminators into the string, so it works on a copy and leaves the caller's
  // text alone.
  char* work = strdup(text);
  if (work == nullptr) return 0;
  char* host = work;
  char* separator;
  if (work[0] == '[') {
    char* close = std::strchr(work, ']');
    if (close == nullptr) {
      QX_LOG(ERROR, "qx_vhost: vhostSetHostname: invalid IPv6 format |%s|", text);
      std::free(work);
      return 0;
    }
    // For "[::1]:8080" the host becomes "::1", and the search for the port starts after the
    // bracket so that the colons of the address are not taken for the separator.
    host = work + 1;
    *close = '\0';
    separator = std::strchr(close + 1, ':');
  } else {
    separator = std::strchr(work, ':');
    if (separator != nullptr) *separator = '\0';
  }
  // Without a separator the port keeps its earlier value, 80 on a new Vhost. "host:" has no digits
  // and gives port 0.
  if (separator != nullptr) vhostSetPort(vhost, separator[1] == '*' ? -1 : leadingNumber(separator + 1));

  if (std::strcmp(host, "*") == 0) {
    QX_LOG(TRACE, "qx_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: %d", "*",
           vhost->score, vhost->exactMatch);
    std::free(work);
    return 1;
  }
  // host may point one past the start of work, so it cannot be freed or kept by itself; it gets
  // its own copy and work is released whole.
  vhost->hostname = strdup(host);
  std::free(work);
  if (vhost->hostname == nullptr) return 0;
  int score = 0;
  int exact = 0;
  vhost->pattern = wildcardCompile(vhost->hostname, &score, &exact);
  // An empty host, as in ":8080", ends here because an empty text does not compile.
  if (vhost->pattern == nullptr) return 0;
  vhost->score = score;
  vhost->exactMatch = exact;
  QX_LOG(TRACE, "qx_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: %d", vhost->hostname,
         score, exact);
  return 1;
}

int vhostSetPort(Vhost* vhost, int port) {
  QX_LOG(TRACE, "qx_vhost: vhostSetPort: Setting the port %d", port);
  vhost->port = port;
  return 1;
}

const char* vhostGetHostname(const Vhost* vhost) { return vhost->hostname; }
int vhostGetPort(const Vhost* vhost) { return vhost->port; }
int vhostGetScore(const Vhost* vhost) { return vhost->score; }
int vhostGetExactMatch(const Vhost* vhost) { return vhost->exactMatch; }
const Wildcard* vhostGetPattern(const Vhost* vhost) { return vhost->pattern; }

void vhostDestroy(Vhost* vhost) {
  if (vhost == nullptr) return;
  QX_LOG(DEBUG, "qx_vhost: vhostDestroy: Destroying vhost %s", vhost->hostname != nullptr ? vhost->hostname : "*");
  std::free(vhost->hostname);
  wildcardDestroy(vhost->pattern);
  delete vhost;
}

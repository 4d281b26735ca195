/*
 * Builds and holds one URI pattern along with the cookie name and URL identifier used for session
 * affinity. Setting the name also compiles it, and the score and exact-match count come out of
 * that compilation, so the four values change together. A new record has default affinity names
 * but no pattern until a name is set. The getters lend out pointers that the record still owns.
 */
#include "config/uri.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/wildcard.h"
#include "foundation/log.h"
#include "foundation/util.h"

Uri* uriCreate() {
  Uri* u = new (std::nothrow) Uri;
  char* cookie = u != nullptr ? strdup("JSESSIONID") : nullptr;
  char* url = cookie != nullptr ? strdup("jsessionid") : nullptr;
  // Each allocation is tried only if the one before it worked, so a null url stands for a failure
  // of any of the three. Both cookie and u may be null here, which free and delete accept.
  if (url == nullptr) {
    std::free(cookie);
    delete u;
    QX_LOG(ERROR, "qx_uri: uriCreate: Failed to create uri");
    return nullptr;
  }
  u->name = nullptr;
  u->affinityCookie = cookie;
  u->score = 0;
  u->exactMatch = 0;
  u->pattern = nullptr;
  u->affinityURLIdentifier = url;
  QX_LOG(TRACE, "qx_uri: uriCreate: Created a new uri");
  return u;
}

int uriSetName(Uri* uri, const char* name) {
  if (uri == nullptr || name == nullptr) return 0;
  // The old name, pattern and counts are dropped first, so a failure further down cannot leave a
  // pattern that belongs to another name. As the old name is freed before the copy, the argument
  // must not point into it.
  std::free(uri->name);
  wildcardDestroy(uri->pattern);
  uri->pattern = nullptr;
  uri->score = 0;
  uri->exactMatch = 0;
  uri->name = strdup(name);
  if (uri->name == nullptr) return 0;
  // wildcardCompile adds to its counters instead of setting them, so they start at zero. For
  // "/a*b" it yields a score of 3 (three literals) and an exact match of 2 (those before the
  // star). When it returns null, both stay 0.
  int score = 0;
  int exact = 0;
  uri->pattern = wildcardCompile(uri->name, &score, &exact);
  uri->score = score;
  uri->exactMatch = exact;
  QX_LOG(TRACE, "qx_uri: uriSetName: Setting the name %s with score %d, exact match %d", uri->name, score, exact);
  return uri->pattern != nullptr ? 1 : 0;
}

int uriSetAffinityCookie(Uri* uri, const char* name) {
  if (!strReplaceCopy(&uri->affinityCookie, name)) return 0;
  QX_LOG(TRACE, "qx_uri: uriSetAffinityCookie: Setting the affinity cookie %s", name);
  return 1;
}

int uriSetAffinityURL(Uri* uri, const char* name) {
  if (!strReplaceCopy(&uri->affinityURLIdentifier, name)) return 0;
  QX_LOG(TRACE, "qx_uri: uriSetAffinityURL: Setting the affinity URL %s", name);
  return 1;
}

const char* uriGetName(const Uri* uri) { return uri->name; }
int uriGetScore(const Uri* uri) { return uri->score; }
int uriGetExactMatch(const Uri* uri) { return uri->exactMatch; }
const Wildcard* uriGetPattern(const Uri* uri) { return uri->pattern; }
const char* uriGetAffinityCookie(const Uri* uri) { return uri->affinityCookie; }
const char* uriGetAffinityURL(const Uri* uri) { return uri->affinityURLIdentifier; }

void uriDestroy(Uri* uri) {
  if (uri == nullptr) return;
  QX_LOG(DEBUG, "qx_uri: uriDestroy: Destroying uri %s", uri->name != nullptr ? uri->name : "");
  std::free(uri->name);
  wildcardDestroy(uri->pattern);
  std::free(uri->affinityCookie);
  std::free(uri->affinityURLIdentifier);
  delete uri;
}

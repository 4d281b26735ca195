// Uri: one URI pattern of a UriGroup with its score and the session-affinity
// names that requests matched by it use. Owns its strings and pattern;
// read-only (lock-free) once the configuration file has been read.
#pragma once

struct Wildcard;

struct Uri {
  char* name;
  char* affinityCookie;
  int score;
  int exactMatch;
  Wildcard* pattern;  // null when the name is empty: such a Uri never matches
  char* affinityURLIdentifier;
};

Uri* uriCreate();
// Stores a copy of the name and compiles it; false when the copy fails or
// the name does not compile (the name is then kept without a pattern).
int uriSetName(Uri* uri, const char* name);
int uriSetAffinityCookie(Uri* uri, const char* name);
int uriSetAffinityURL(Uri* uri, const char* name);
const char* uriGetName(const Uri* uri);
int uriGetScore(const Uri* uri);
int uriGetExactMatch(const Uri* uri);
const Wildcard* uriGetPattern(const Uri* uri);
const char* uriGetAffinityCookie(const Uri* uri);
const char* uriGetAffinityURL(const Uri* uri);
void uriDestroy(Uri* uri);

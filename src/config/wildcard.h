// Wildcard patterns for host names and URIs: a text where '*' stands for any
// run of characters and a backslash makes the next character literal. A
// compiled pattern owns its segments; matching allocates nothing, takes no
// lock and may run on many threads against the same pattern.
#pragma once

// One segment of a compiled pattern; the pattern is the chain from its first
// segment. Only the first segment can be anchored (the text did not begin
// with '*'); a floating empty last segment stands for a trailing '*'.
struct Wildcard {
  int floating;   // 1: may begin anywhere at or after the current position
  char* text;     // literal characters, escapes removed
  int length;
  Wildcard* next;
};

// Adds the pattern's score (its literal characters, escaped ones included)
// and exact-match count (unescaped literals before the first '*') to the two
// counters. Null for a null or empty text, or when memory runs out.
Wildcard* wildcardCompile(const char* text, int* score, int* exactMatch);
// 1 when the whole text matches; bytes compared exactly (URIs).
int wildcardMatch(const Wildcard* pattern, const char* text);
// As wildcardMatch with ASCII letters compared without regard to case (hosts).
int wildcardMatchNoCase(const Wildcard* pattern, const char* text);
void wildcardDestroy(Wildcard* pattern);

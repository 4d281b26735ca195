#include "config/wildcard.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

Wildcard* newSegment(const char* text, int length, int floating) {
  Wildcard* s = new (std::nothrow) Wildcard;
  if (s == nullptr) return nullptr;
  s->text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (s->text == nullptr) {
    delete s;
    return nullptr;
  }
  std::memcpy(s->text, text, static_cast<size_t>(length));
  s->text[length] = '\0';
  s->length = length;
  s->floating = floating;
  s->next = nullptr;
  return s;
}

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <bool NoCase>
bool sameBytes(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (NoCase ? lowerAscii(a[i]) != lowerAscii(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

// A pattern is P0 *P1 *P2 ... *Pn (P0 absent when the text began with '*',
// Pn empty when it ended with '*'). P0 must stand at the start and a
// non-empty Pn at the very end; each middle segment is taken at its leftmost
// occurrence after the previous one. Leftmost is always safe: everything
// after it begins with a '*', so a longer remainder can only match more.
// Every occurrence is therefore effectively tried in order, overlapping ones
// included, in O(text length x pattern length) with no backtracking.
//
// The text's length is measured only once a floating segment needs it: a
// segment anchored at pos is compared byte by byte, and the text's
// terminator differs from every byte of a segment, so a short text fails
// there without being read past its end.
template <bool NoCase>
int matchSegments(const Wildcard* segment, const char* text) {
  if (segment == nullptr || text == nullptr) return 0;
  int end = -1;
  int pos = 0;
  for (; segment != nullptr; segment = segment->next) {
    const bool last = segment->next == nullptr;
    if (!segment->floating) {
      if (!sameBytes<NoCase>(text + pos, segment->text, segment->length)) return 0;
      pos += segment->length;
      if (last) return text[pos] == '\0' ? 1 : 0;
      continue;
    }
    if (segment->length == 0) return 1;
    if (end < 0) end = pos + static_cast<int>(std::strlen(text + pos));
    if (last) {
      const int at = end - segment->length;
      return (at >= pos && sameBytes<NoCase>(text + at, segment->text, segment->length)) ? 1 : 0;
    }
    int at = pos;
    while (at <= end - segment->length && !sameBytes<NoCase>(text + at, segment->text, segment->length)) ++at;
    if (at > end - segment->length) return 0;
    pos = at + segment->length;
  }
  return 1;
}

}  // namespace

Wildcard* wildcardCompile(const char* text, int* score, int* exactMatch) {
  if (text == nullptr || *text == '\0') return nullptr;
  // No segment is longer than the text, so one buffer serves them all.
  char* buffer = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  if (buffer == nullptr) return nullptr;
  Wildcard* first = nullptr;
  Wildcard** link = &first;
  int length = 0;
  int seenStar = 0;
  int literals = 0;
  int exact = 0;
  bool failed = false;
  for (const char* p = text; *p != '\0' && !failed; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      buffer[length++] = *++p;
      ++literals;
    } else if (*p == '*') {
      if (length > 0) {
        *link = newSegment(buffer, length, seenStar);
        if (*link == nullptr) {
          failed = true;
        } else {
          link = &(*link)->next;
        }
      }
      length = 0;
      seenStar = 1;
    } else {
      // A backslash at the very end has nothing to escape and stays literal.
      buffer[length++] = *p;
      ++literals;
      if (!seenStar) ++exact;
    }
  }
  if (!failed) {
    *link = newSegment(buffer, length, seenStar);
    failed = *link == nullptr;
  }
  std::free(buffer);
  if (failed) {
    wildcardDestroy(first);
    return nullptr;
  }
  *score += literals;
  *exactMatch += exact;
  return first;
}

int wildcardMatch(const Wildcard* pattern, const char* text) { return matchSegments<false>(pattern, text); }

int wildcardMatchNoCase(const Wildcard* pattern, const char* text) { return matchSegments<true>(pattern, text); }

void wildcardDestroy(Wildcard* pattern) {
  while (pattern != nullptr) {
    Wildcard* next = pattern->next;
    std::free(pattern->text);
    delete pattern;
    pattern = next;
  }
}

// Wildcard compile and match: the input's first line is the pattern, the
// rest the text. Results are compared with a plain dynamic-programming
// matcher over the same pattern syntax, case-sensitive and not.
#include <string>
#include <string_view>
#include <vector>

#include "config/wildcard.h"
#include "fuzz_input.h"

namespace {

struct Token {
  bool star;
  char c;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A backslash makes the next character literal; one at the very end is a
// literal backslash.
std::vector<Token> tokenize(const std::string& pattern, int* literals, int* exact) {
  std::vector<Token> tokens;
  bool seenStar = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      tokens.push_back({false, pattern[++i]});
      ++*literals;
    } else if (pattern[i] == '*') {
      tokens.push_back({true, 0});
      seenStar = true;
    } else {
      tokens.push_back({false, pattern[i]});
      ++*literals;
      if (!seenStar) ++*exact;
    }
  }
  return tokens;
}

bool referenceMatch(const std::vector<Token>& tokens, std::string_view text, bool noCase) {
  // matches[j]: the tokens so far match text[0, j).
  std::vector<char> matches(text.size() + 1, 0), next(text.size() + 1);
  matches[0] = 1;
  for (const Token& t : tokens) {
    if (t.star) {
      next[0] = matches[0];
      for (size_t j = 1; j <= text.size(); ++j) next[j] = matches[j] || next[j - 1];
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= text.size(); ++j) {
        const bool same = noCase ? lower(text[j - 1]) == lower(t.c) : text[j - 1] == t.c;
        next[j] = matches[j - 1] && same;
      }
    }
    matches.swap(next);
  }
  return matches[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  std::string_view pattern = input.substr(0, lf);
  std::string_view text = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  // Both are C strings to the matcher.
  pattern = pattern.substr(0, pattern.find('\0'));
  text = text.substr(0, text.find('\0'));
  const std::string patternText(pattern), subject(text);

  int score = 7, exact = 3;
  Wildcard* compiled = wildcardCompile(patternText.c_str(), &score, &exact);
  if (patternText.empty()) {
    FUZZ_CHECK(compiled == nullptr && score == 7 && exact == 3);
    return 0;
  }
  FUZZ_CHECK(compiled != nullptr);
  int literals = 0, exactLiterals = 0;
  const std::vector<Token> tokens = tokenize(patternText, &literals, &exactLiterals);
  FUZZ_CHECK(score == 7 + literals && exact == 3 + exactLiterals);
  FUZZ_CHECK(wildcardMatch(compiled, subject.c_str()) == (referenceMatch(tokens, subject, false) ? 1 : 0));
  FUZZ_CHECK(wildcardMatchNoCase(compiled, subject.c_str()) == (referenceMatch(tokens, subject, true) ? 1 : 0));
  wildcardDestroy(compiled);
  return 0;
}

// Cache-id rules: the first line is a rules text, the second the request's
// URL, the third (when there is one) its query string, later lines "c
// NAME=VALUE" cookies and "h NAME=VALUE" headers. An id is decoded back
// into its parts and each part must name what the request really holds: the
// path, the query, and for each element its name and its value. A forged
// separator inside a value would make a part that does not decode to it.
// The rules cache must give the same id as the rules themselves.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "esi/esi_request.h"
#include "esi/esi_rules.h"
#include "esi/esi_string.h"
#include "esi_fuzz_plugin.h"
#include "fuzz_input.h"

namespace {

const EsiResponseOps kNoResponses = {
    [](const EsiResponse*) { return false; },
    [](const EsiResponse*) { return int64_t{0}; },
    [](EsiResponse*) {},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0);
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Whether the element names `name` and the request's value for it is `value`
// (null: the part gave the name only, so a value must merely exist).
bool elementHolds(const EsiRuleEle* e, EsiRequest* esiReq, const std::string& name, const std::string* value) {
  if (name != e->name || e->kind > ESI_ELE_HEADER) return false;
  const char* actual = nullptr;
  if (e->kind == ESI_ELE_QUERY)
    actual = name == "*" ? esiRequestGetQueryString(esiReq) : esiRequestGetParam(esiReq, e->name);
  else if (e->kind == ESI_ELE_COOKIE)
    actual = esiRequestGetCookie(esiReq, e->name);
  else
    actual = esiRequestGetHeader(esiReq, e->name);
  if (actual == nullptr || e->nameOnly != (value == nullptr)) return false;
  return value == nullptr || *value == actual;
}

void checkPart(std::string_view part, const EsiRules* rules, EsiRequest* esiReq) {
  FUZZ_CHECK(!part.empty());
  int kind = -1;
  if (part.size() >= 2 && part[1] == '~') {
    kind = part[0] == 'q' ? ESI_ELE_QUERY : part[0] == 'c' ? ESI_ELE_COOKIE : part[0] == 'h' ? ESI_ELE_HEADER : -2;
    FUZZ_CHECK(kind >= 0);
    part.remove_prefix(2);
  }
  FUZZ_CHECK(part.find('~') == std::string_view::npos);
  const size_t eq = part.find('=');
  const std::string name = unescape(part.substr(0, eq));
  std::string value;
  if (eq != std::string_view::npos) value = unescape(part.substr(eq + 1));
  bool found = false;
  for (EsiListEle* r = esiListFirst(rules->rules); r != nullptr && !found; r = esiListNext(r)) {
    const EsiRule* rule = static_cast<const EsiRule*>(esiListData(r));
    for (EsiListEle* l = esiListFirst(rule->elements); l != nullptr && !found; l = esiListNext(l)) {
      const EsiRuleEle* e = static_cast<const EsiRuleEle*>(esiListData(l));
      if (kind >= 0 && e->kind != kind) continue;
      if (kind < 0 && e->qualified) continue;
      found = elementHolds(e, esiReq, name, eq != std::string_view::npos ? &value : nullptr);
    }
  }
  FUZZ_CHECK(found);
}

void checkId(const std::string& id, const EsiRules* rules, EsiRequest* esiReq) {
  const std::string prefix = "GET_HTTP_";
  FUZZ_CHECK(id.compare(0, prefix.size(), prefix) == 0);
  const std::string_view rest = std::string_view(id).substr(prefix.size());
  const size_t end = rest.find_first_of("_?");
  FUZZ_CHECK(unescape(rest.substr(0, end)) == esiRequestGetPath(esiReq));
  FUZZ_CHECK(rest.substr(0, end).find_first_of(":=~") == std::string_view::npos);
  if (end == std::string_view::npos) return;
  const std::string_view tail = rest.substr(end + 1);
  if (rest[end] == '?') {
    const char* query = esiRequestGetQueryString(esiReq);
    FUZZ_CHECK(query != nullptr && !tail.empty() && tail == query);
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t colon = tail.find(':', start);
    checkPart(tail.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), rules,
              esiReq);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
}

bool sameId(const char* a, const char* b) { return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzzEsiInstall();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    const size_t lf = input.find('\n', start);
    lines.emplace_back(input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  FuzzEsiRequest& browser = fuzzEsiRequest();
  browser = FuzzEsiRequest();
  browser.url = lines.size() > 1 ? lines[1] : "/";
  browser.hasQuery = lines.size() > 2;
  if (browser.hasQuery) browser.query = lines[2];
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t eq = l.find('=');
    if (l.size() < 3 || l[1] != ' ' || eq == std::string::npos || eq < 3) continue;
    auto item = std::make_pair(l.substr(2, eq - 2), l.substr(eq + 1));
    if (l[0] == 'c') browser.cookies.push_back(item);
    if (l[0] == 'h') browser.headers.push_back(item);
  }

  EsiRequest* esiReq = esiRequestCreate(reinterpret_cast<QXRequest*>(&browser), &kNoResponses);
  FUZZ_CHECK(esiReq != nullptr);
  EsiRules* rules = rulesCreate(esiRequestGetPath(esiReq), lines[0].c_str());
  char* id = nullptr;
  if (rules != nullptr) {
    rulesIncr(rules);
    id = rulesGetCacheId(rules, esiReq);
    if (id != nullptr) checkId(id, rules, esiReq);
    rulesDecr(rules);
  }
  char* learned = esiRulesAddAndGetCacheId(esiReq, lines[0].c_str());
  FUZZ_CHECK(sameId(learned, id));
  if (rules != nullptr) {
    char* looked = esiRulesGetCacheId(esiReq);
    FUZZ_CHECK(sameId(looked, id));
    esiFree(looked);
  }
  esiFree(learned);
  esiFree(id);
  esiRequestDestroy(esiReq);
  return 0;
}

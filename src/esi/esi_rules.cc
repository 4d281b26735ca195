/*
 * Turns the caching rules an app server sends for a URL into cache ids for later requests to it.
 * The text is parsed into an ordered list of rules, kept in a cache of its own under the request's
 * path. A request then tries its URL's rules in order, and the first that yields an id wins.
 * Adding rules computes the first id before they are stored, while no other thread can see them;
 * afterwards they are read under a counted reference. esiRulesInit has to run first: until then
 * lookups and additions give null.
 */
#include "esi/esi_rules.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "esi/esi_clock.h"
#include "esi/esi_settings.h"
#include "esi/esi_string.h"

namespace {

// Null until esiRulesInit succeeds. It is set once; later inits empty the same cache, so a pointer
// loaded from here stays the current one.
std::atomic<EsiCache*> rulesCache{nullptr};

// The characters with a meaning inside an id: '_', ':', '=', '?' and '~' separate its parts, and
// '%' starts an escape. Text from the request is escaped so that it can't imitate a separator:
// "a_b" becomes "a%5Fb".
constexpr char kEscaped[] = "%_:=?~";
constexpr int64_t kRecordOverhead = 64;  // per parsed rule or element, beside its strings

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// '*' counts as a name character so that a query element can be named "*", which stands for the
// whole query string.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '*';
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // strchr also finds the terminating NUL of kEscaped, so a NUL character has to be ruled out
    // first.
    if (c != '\0' && std::strchr(kEscaped, c) != nullptr) {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
}

// The copy comes from esiStrdup and belongs to whoever asked for the id.
char* copyOut(const std::string& text) { return esiStrdup(text.c_str()); }

void reportNoMemory() {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
}

// ---- parsing ------------------------------------------------------------

void ruleEleDestroy(void* data) {
  EsiRuleEle* e = static_cast<EsiRuleEle*>(data);
  esiFree(e->name);
  esiFree(e->values);
  esiFree(e);
}

void ruleDestroy(void* data) {
  // PATH and URL rules carry no element list, so elements is null for them.
  EsiRule* r = static_cast<EsiRule*>(data);
  esiListDestroy(r->elements);
  esiFree(r);
}

void rulesDestroy(EsiRules* rules) {
  // The message needs the URL, so it comes before the frees.
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: rulesDestroy: %s", rules->url);
  esiListDestroy(rules->rules);
  esiFree(rules->url);
  esiFree(rules);
}

// The closing character in text, or null with an ERROR.
const char* findClosing(const char* text, char closing) {
  const char* at = std::strchr(text, closing);
  if (at == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
      cb->logError("ESI: findClosing: no closing '%c' at '%s'", closing, text);
  }
  return at;
}

// Takes one element as cutGroup cut it. For "[<lang>={en fr}]" the square brackets make it
// optional and leave "<lang>={en fr}"; the angle brackets make it name-only with the name "lang";
// rest is then 6, where the operator starts, and the value list is "en fr".
EsiRuleEle* ruleEleCreate(int kind, const std::string& text) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: ruleEleCreate: type=%d, string='%s'", kind, text.c_str());
  bool optional = false;
  std::string inner = text;
  if (!inner.empty() && inner[0] == '[') {
    optional = true;
    // Searches text and not inner, because inner is overwritten from the range found here.
    const char* close = findClosing(text.c_str() + 1, ']');
    if (close == nullptr) return nullptr;
    inner.assign(text.c_str() + 1, close);
  }
  bool nameOnly = false;
  std::string name;
  size_t rest = 0;
  if (!inner.empty() && inner[0] == '<') {
    // Name-only keeps the value out of the id, yet the value must still be present and pass the
    // value list. Between angle brackets the name may hold characters that isNameChar refuses.
    nameOnly = true;
    const char* close = findClosing(inner.c_str() + 1, '>');
    if (close == nullptr) return nullptr;
    name.assign(inner.c_str() + 1, close);
    rest = static_cast<size_t>(close - inner.c_str()) + 1;
  } else {
    while (rest < inner.size() && isNameChar(inner[rest])) ++rest;
    name.assign(inner, 0, rest);
    if (name.empty()) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: ruleEleCreate: missing name at '%s'", inner.c_str());
      return nullptr;
    }
  }
  // An element without an operator keeps equals true and gets no value list, which accepts
  // whatever value the request has.
  bool hasOperator = false, equals = true;
  std::string values;
  if (rest < inner.size()) {
    const char* op = inner.c_str() + rest;
    if (op[0] == '=') {
      op += 1;
    } else if (op[0] == '!' && op[1] == '=') {
      equals = false;
      op += 2;
    } else {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: parseRuleEleList: invalid operator at '%s'", op);
      return nullptr;
    }
    // The list has to follow the operator directly: "a=x" and "a= {x}" are both refused.
    if (*op != '{') {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: parseRuleEleValues: expecting '{' at '%s'", op);
      return nullptr;
    }
    const char* close = findClosing(op + 1, '}');
    if (close == nullptr) return nullptr;
    // cutGroup hands over "a={x}b" in one piece, so it is here that the trailing "b" makes the
    // rule invalid.
    if (close[1] != '\0') {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: parseRuleEleValues: invalid rule termination at '%s'", close + 1);
      return nullptr;
    }
    hasOperator = true;
    values.assign(op + 1, close);
  }
  // esiMalloc runs no constructor, so each field is assigned. Name and values are both set before
  // the check below, which lets ruleEleDestroy free whichever of them exists.
  EsiRuleEle* e = static_cast<EsiRuleEle*>(esiMalloc(sizeof(EsiRuleEle)));
  if (e == nullptr) return nullptr;
  e->kind = kind;
  e->optional = optional;
  e->nameOnly = nameOnly;
  e->equals = equals;
  e->qualified = false;
  e->name = esiStrdup(name.c_str());
  e->values = hasOperator ? esiSplitWords(values.c_str()) : nullptr;
  // A null value list means "any value" during evaluation. A failed split must therefore drop the
  // element, or it would match values its rule excludes.
  if (e->name == nullptr || (hasOperator && e->values == nullptr)) {
    ruleEleDestroy(e);
    return nullptr;
  }
  return e;
}

// Cuts the elements of one group: an element ends at white space, but a '['
// or '{' carries it to the matching ']' or '}'; a closing bracket not
// followed by white space gives the element the rest of the group.
bool cutGroup(EsiList* elements, int kind, std::string_view group) {
  size_t i = 0;
  while (i < group.size()) {
    while (i < group.size() && isBlank(group[i])) ++i;
    if (i >= group.size()) break;
    const size_t start = i;
    while (i < group.size() && !isBlank(group[i])) {
      // Jumping to the closing bracket keeps the blanks of a value list inside the element: "a={x
      // y} b" gives "a={x y}" and "b".
      if (group[i] == '[' || group[i] == '{') {
        const size_t close = group.find(group[i] == '[' ? ']' : '}', i + 1);
        if (close == std::string_view::npos || (close + 1 < group.size() && !isBlank(group[close + 1]))) {
          i = group.size();
          break;
        }
        i = close + 1;
        continue;
      }
      ++i;
    }
    const std::string element(group.substr(start, i - start));
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: ruleEleListCreate: About to create '%s'", element.c_str());
    EsiRuleEle* e = ruleEleCreate(kind, element);
    // The elements appended so far stay in the list, and the caller destroys it.
    if (e == nullptr || esiListAppend(elements, e) == nullptr) return false;
  }
  return true;
}

// Marks the elements whose name another group names too, so that their
// parts say which group they come from.
void markSharedNames(EsiList* elements) {
  // The keys are views of the names the elements own, so the elements have to outlive the map.
  std::unordered_map<std::string_view, unsigned> kinds;
  for (EsiListEle* l = esiListFirst(elements); l != nullptr; l = esiListNext(l)) {
    const EsiRuleEle* e = static_cast<const EsiRuleEle*>(esiListData(l));
    // One bit per kind. The bound on kind leaves out elements of surplus groups, which have no tag
    // letter in ruleEleGetCacheId.
    if (e->kind <= ESI_ELE_HEADER) kinds[e->name] |= 1u << e->kind;
  }
  for (EsiListEle* l = esiListFirst(elements); l != nullptr; l = esiListNext(l)) {
    EsiRuleEle* e = static_cast<EsiRuleEle*>(esiListData(l));
    if (e->kind <= ESI_ELE_HEADER) {
      const unsigned mask = kinds[e->name];
      // Clearing the lowest bit leaves something only if two kinds share the name: mask 3 gives 3
      // & 2 = 2, mask 2 gives 2 & 1 = 0. A name repeated within one group sets a single bit and
      // stays unqualified.
      e->qualified = (mask & (mask - 1)) != 0;
    }
  }
}

EsiList* ruleEleListCreate(std::string_view text) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: ruleEleListCreate: '%s'", std::string(text).c_str());
  EsiList* elements = esiListCreate(nullptr, ruleEleDestroy);
  if (elements == nullptr) return nullptr;
  // The kind is the number of commas passed, so an empty group still counts: in "a,,b" a has kind
  // 0 and b kind 2.
  int kind = 0;
  size_t start = 0;
  for (;;) {
    // Groups are cut before brackets are looked at, so a value can't contain a comma: "a={x,y}"
    // yields the group "a={x", which fails for want of a '}'.
    const size_t comma = text.find(',', start);
    const std::string_view group = text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start);
    if (!cutGroup(elements, kind, group)) {
      esiListDestroy(elements);
      return nullptr;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    ++kind;
  }
  // Has to wait until the last group is cut, since a later group may repeat an earlier name.
  markSharedNames(elements);
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleEleListCreate: done");
  return elements;
}

// Parses one rule at *p into *rule and moves past it; false when the text
// is not a rule.
bool ruleCreate(const char** p, EsiRule* rule, int64_t* records) {
  const char* at = *p;
  // Set before the first return, because PATH and URL rules are destroyed through the same
  // ruleDestroy as generic ones.
  rule->elements = nullptr;
  if (*at == '(') {
    const char* close = findClosing(at + 1, ')');
    if (close == nullptr) return false;
    // Exactly "()" is a PATH rule; a blank between the brackets makes it a generic rule with an
    // empty element list.
    if (close == at + 1) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleListCreate: adding PATH rule");
      rule->type = ESI_RULE_PATH;
    } else {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleListCreate: adding generic rule");
      rule->type = ESI_RULE_GENERIC;
      rule->elements = ruleEleListCreate(std::string_view(at + 1, static_cast<size_t>(close - at - 1)));
      // On failure the partial list is already destroyed and elements is null, so the caller frees
      // nothing but the rule record.
      if (rule->elements == nullptr) return false;
      *records += esiListCount(rule->elements);
    }
    *p = close + 1;
    return true;
  }
  // Rules follow one another without a separator: "URL()" is two rules, while a blank between them
  // is an invalid start.
  if (std::strncmp(at, "URL", 3) == 0) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleListCreate: adding URL rule");
    rule->type = ESI_RULE_URL;
    *p = at + 3;
    return true;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
    cb->logError("ESI: ruleListCreate: invalid start of rule at '%s'", at);
  return false;
}

// The rules of text in order; null when any of them does not parse or there
// is none.
EsiList* ruleListCreate(const char* text, int64_t* records) {
  EsiList* rules = esiListCreate(nullptr, ruleDestroy);
  if (rules == nullptr) return nullptr;
  // Empty text counts as a failure, so a stored rule set has at least one rule.
  bool ok = *text != '\0';
  for (const char* p = text; ok && *p != '\0';) {
    EsiRule* rule = static_cast<EsiRule*>(esiMalloc(sizeof(EsiRule)));
    if (rule == nullptr || !ruleCreate(&p, rule, records)) {
      esiFree(rule);
      ok = false;
      break;
    }
    // Together with the elements counted in ruleCreate this gives the number of records that
    // rulesCreate charges for.
    ++*records;
    ok = esiListAppend(rules, rule) != nullptr;
  }
  // One bad rule discards the whole set. Keeping the rest could let a later, broader rule answer
  // for requests the bad one was meant to catch.
  if (!ok) {
    esiListDestroy(rules);
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleListCreate: success");
  return rules;
}

// ---- evaluation -----------------------------------------------------------

bool ruleEleValueListMatch(const EsiRuleEle* e, const char* value) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: ruleEleValueListMatch: value='%s'", e->kind == ESI_ELE_COOKIE ? "*****" : value);
  if (e->values == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: ruleEleValueListMatch: match ... no value list");
    return true;
  }
  bool found = false;
  // The comparison is exact and case-sensitive.
  for (char** v = e->values; *v != nullptr && !found; ++v) found = std::strcmp(*v, value) == 0;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) {
    if (e->equals)
      cb->logDebug(found ? "ESI: ruleEleValueListMatch: match found" : "ESI: ruleEleValueListMatch: no match found");
    else
      cb->logDebug(found ? "ESI: ruleEleValueListMatch: mismatch found"
                         : "ESI: ruleEleValueListMatch: no mismatch found");
  }
  // For "a!={x y}" the value "x" is found and fails, while "z" is not found and passes. An absent
  // value doesn't get this far; ruleEleGetCacheId handles it.
  return e->equals ? found : !found;
}

// The element's part of the id into *part; false when the element makes its
// rule yield nothing.
bool ruleEleGetCacheId(const EsiRuleEle* e, EsiRequest* esiReq, std::string* part) {
  const char* value = nullptr;
  const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG);
  switch (e->kind) {
    case ESI_ELE_QUERY:
      // The name "*" takes the whole query string in place of one parameter.
      value = std::strcmp(e->name, "*") == 0 ? esiRequestGetQueryString(esiReq) : esiRequestGetParam(esiReq, e->name);
      if (cb != nullptr)
        cb->logDebug("ESI: ruleEleGetCacheId: query: name='%s', value='%s'", e->name, esiPrintable(value));
      break;
    case ESI_ELE_COOKIE:
      value = esiRequestGetCookie(esiReq, e->name);
      // Cookie values are credentials: the log shows only whether there is one.
      if (cb != nullptr)
        cb->logDebug("ESI: ruleEleGetCacheId: cookie: name='%s', value='%s'", e->name,
                     value != nullptr ? "*****" : "null");
      break;
    case ESI_ELE_HEADER:
      value = esiRequestGetHeader(esiReq, e->name);
      if (cb != nullptr)
        cb->logDebug("ESI: ruleEleGetCacheId: header: name='%s', value='%s'", e->name, esiPrintable(value));
      break;
    default:
      break;
  }
  // Cleared before the early returns, so an optional element that is absent or mismatched succeeds
  // with an empty part, which ruleEleListGetCacheId skips.
  part->clear();
  if (value == nullptr) {
    if (cb != nullptr)
      cb->logDebug(e->optional ? "ESI: ruleEleGetCacheId: null value, but optional"
                               : "ESI: ruleEleGetCacheId: null value ... no match");
    return e->optional;
  }
  if (!ruleEleValueListMatch(e, value)) {
    if (cb != nullptr)
      cb->logDebug(e->optional ? "ESI: ruleEleGetCacheId: value mismatch, but optional"
                               : "ESI: ruleEleGetCacheId: value mismatch");
    return e->optional;
  }
  // Without the tag, "([a],[a])" would give "a=1" both for a query parameter and for a cookie, and
  // two different requests would share an id. Tagged, they give "q~a=1" and "c~a=1".
  if (e->qualified) {
    static constexpr char kKindTags[] = "qch";
    *part += kKindTags[e->kind];
    *part += '~';
  }
  appendEscaped(*part, e->name);
  // With the name alone in the id, requests that differ just in this value share one cached
  // response.
  if (e->nameOnly) {
    if (cb != nullptr) cb->logDebug("ESI: ruleEleGetCacheId: return name only");
  } else {
    *part += '=';
    appendEscaped(*part, value);
    if (cb != nullptr) cb->logDebug("ESI: ruleEleGetCacheId: return name and value");
  }
  return true;
}

bool ruleEleListGetCacheId(const EsiList* elements, EsiRequest* esiReq, std::string* out) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleEleListGetCacheId: enter");
  out->clear();
  std::string part;
  for (EsiListEle* l = esiListFirst(elements); l != nullptr; l = esiListNext(l)) {
    if (!ruleEleGetCacheId(static_cast<const EsiRuleEle*>(esiListData(l)), esiReq, &part)) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: ruleEleListGetCacheId: exit");
      return false;
    }
    if (part.empty()) continue;
    // The separator goes between parts that exist: for "(a [b] c)" without b the id part is
    // "a=1:c=3".
    if (!out->empty()) *out += ':';
    *out += part;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: ruleEleListGetCacheId: id = '%s'", out->c_str());
  return true;
}

// The rule's id into *id; false when it yields none. *continueSearch tells
// whether a later rule may still be tried.
bool ruleGetCacheId(const EsiRule* rule, EsiRequest* esiReq, std::string* id, bool* continueSearch) {
  *continueSearch = false;
  const char* method = esiRequestGetMethod(esiReq);
  const char* scheme = esiRequestGetScheme(esiReq);
  const char* path = esiRequestGetPath(esiReq);
  // Without these no rule can build an id, so continueSearch stays false and the search ends.
  if (method == nullptr || scheme == nullptr || path == nullptr) return false;
  id->clear();
  // For GET, http and the path "/p", the rule "(a)" with a=1 gives "GET_http_/p_a=1". With the
  // full-id setting and the host "h:80" it is "GET_http_h%3A80:/p_a=1".
  appendEscaped(*id, method);
  *id += '_';
  appendEscaped(*id, scheme);
  *id += '_';
  const char* host = esiRequestGetHost(esiReq);
  if (esiGetCacheidFull() && host != nullptr) {
    appendEscaped(*id, host);
    *id += ':';
  }
  const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG);
  switch (rule->type) {
    case ESI_RULE_URL: {
      if (cb != nullptr) cb->logDebug("ESI: ruleGetCacheId: full URL");
      appendEscaped(*id, path);
      // The query is last and the path holds no raw '?', so it needs no escapes.
      const char* query = esiRequestGetQueryString(esiReq);
      // An empty query gives the same id as no query at all.
      if (query != nullptr && *query != '\0') {
        *id += '?';
        *id += query;
      }
      return true;
    }
    case ESI_RULE_PATH:
      if (cb != nullptr) cb->logDebug("ESI: ruleGetCacheId: URL path");
      appendEscaped(*id, path);
      return true;
    // Generic rules alone let the search go on after a failure, so a rule placed after a URL or
    // PATH rule is not reached.
    case ESI_RULE_GENERIC: {
      if (cb != nullptr) cb->logDebug("ESI: ruleGetCacheId: generic rule");
      *continueSearch = true;
      std::string elements;
      if (!ruleEleListGetCacheId(rule->elements, esiReq, &elements)) return false;
      appendEscaped(*id, path);
      // When each optional element is left out, the id equals the one a PATH rule gives.
      if (!elements.empty()) {
        *id += '_';
        *id += elements;
      }
      return true;
    }
    default:
      if (const EsiCallbacks* e = esiLogFor(ESI_LOG_ERROR)) e->logError("ESI: ruleGetCacheId: invalid rule type");
      return false;
  }
}

// The key the rules of esiReq's URL are kept under: the path, or with
// esiCacheidFull the escaped host, ':' and the path.
bool rulesKey(EsiRequest* esiReq, std::string* key) {
  // The query is not part of the key: requests for one path share its rules whatever their
  // parameters are.
  const char* path = esiRequestGetPath(esiReq);
  if (path == nullptr) return false;
  key->clear();
  const char* host = esiRequestGetHost(esiReq);
  if (esiGetCacheidFull() && host != nullptr) {
    appendEscaped(*key, host);
    *key += ':';
  }
  *key += path;
  return true;
}

// The functions from here to rulesSetCacheEle are the callbacks through which the cache handles
// rules; obj is the EsiRules passed to esiCacheStoreObj.
const char* rulesCacheId(void* obj) { return static_cast<EsiRules*>(obj)->url; }
int64_t rulesSize(void* obj) { return static_cast<EsiRules*>(obj)->size; }
int64_t rulesExpiration(void* obj) { return static_cast<EsiRules*>(obj)->expiration; }
void rulesIncrRef(void* obj) { rulesIncr(static_cast<EsiRules*>(obj)); }
void rulesDecrRef(void* obj) { rulesDecr(static_cast<EsiRules*>(obj)); }
EsiCacheEle* rulesGetCacheEle(void* obj) { return static_cast<EsiRules*>(obj)->cacheEle; }
void rulesSetCacheEle(void* obj, EsiCacheEle* ele) { static_cast<EsiRules*>(obj)->cacheEle = ele; }

}  // namespace

EsiRules* rulesCreate(const char* url, const char* text) {
  if (url == nullptr || text == nullptr) return nullptr;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: rulesCreate: parsing '%s'", text);
  EsiRules* rules = static_cast<EsiRules*>(esiMalloc(sizeof(EsiRules)));
  if (rules == nullptr) return nullptr;
  int64_t records = 0;
  // Starts without a reference: the caller takes one with rulesIncr before sharing the rules, and
  // rulesDecr destroys them when the count falls below 1.
  rules->refCount = 0;
  rules->url = esiStrdup(url);
  rules->cacheEle = nullptr;
  // The parser works with std::string and a map, whose bad_alloc is turned into the same null
  // result as a syntax error.
  try {
    rules->rules = ruleListCreate(text, &records);
  } catch (const std::bad_alloc&) {
    reportNoMemory();
    rules->rules = nullptr;
  }
  if (rules->url == nullptr || rules->rules == nullptr) {
    esiListDestroy(rules->rules);
    esiFree(rules->url);
    esiFree(rules);
    return nullptr;
  }
  // An estimate for the cache's size accounting. The text "(a)" holds one rule and one element, so
  // it adds 2 * 3 bytes for the text and 2 * 64 for the records to the struct and the URL.
  rules->size = static_cast<int64_t>(sizeof(EsiRules) + std::strlen(url) + 2 * std::strlen(text)) +
                records * kRecordOverhead;
  rules->expiration = esiClockWallTime() + kRulesLifetime;
  return rules;
}

// With the rules "(a)()", a request with parameter a gets an id from the first; one without it
// falls through to the second and gets the id of the path alone. The caller owns the result; null
// means no match or no memory.
char* rulesGetCacheId(const EsiRules* rules, EsiRequest* esiReq) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: rulesGetCacheId: searching for a matching rule");
  try {
    std::string id;
    int number = 0;
    for (EsiListEle* l = esiListFirst(rules->rules); l != nullptr; l = esiListNext(l)) {
      ++number;
      bool continueSearch = false;
      if (ruleGetCacheId(static_cast<const EsiRule*>(esiListData(l)), esiReq, &id, &continueSearch)) {
        if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
          cb->logDebug("ESI: rulesGetCacheId: matched rule number %d; cache id = '%s'", number, id.c_str());
        return copyOut(id);
      }
      // A URL or PATH rule that fails lacked the method, scheme or path, which later rules need as
      // well.
      if (!continueSearch) break;
    }
  } catch (const std::bad_alloc&) {
    reportNoMemory();
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: rulesGetCacheId: no matching rule found");
  return nullptr;
}

void rulesIncr(EsiRules* rules) {
  // A plain increment: once the rules are stored, it may run only under the cache's lock.
  ++rules->refCount;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: rulesIncr: for %s; refcnt: %d", rules->url, rules->refCount);
}

void rulesDecr(EsiRules* rules) {
  --rules->refCount;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: rulesDecr: for %s; refcnt: %d", rules->url, rules->refCount);
  // May free the rules, so the message above reads them first and the caller must not touch them
  // afterwards without another reference.
  if (rules->refCount < 1) rulesDestroy(rules);
}

int esiRulesInit() {
  if (EsiCache* cache = rulesCache.load(std::memory_order_acquire)) {
    // A repeated init drops the stored rules but keeps the cache object, which other threads may
    // be using.
    esiCacheInvalidateAll(cache);
    return 0;
  }
  EsiCacheCallbacks callbacks{};
  callbacks.getCacheId = rulesCacheId;
  callbacks.getSize = rulesSize;
  callbacks.getExpiration = rulesExpiration;
  callbacks.incrRef = rulesIncrRef;
  callbacks.decrRef = rulesDecrRef;
  callbacks.getCacheEle = rulesGetCacheEle;
  callbacks.setCacheEle = rulesSetCacheEle;
  EsiCache* cache = esiCacheCreate("rulesCache", callbacks, kRulesCacheMaxBytes);
  if (cache == nullptr) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiRulesInit: unable to create rules cache");
    return -1;
  }
  // Published after creation has succeeded; the release store pairs with the acquire loads in the
  // functions below.
  rulesCache.store(cache, std::memory_order_release);
  return 0;
}

char* esiRulesGetCacheId(EsiRequest* esiReq) {
  EsiCache* cache = rulesCache.load(std::memory_order_acquire);
  if (cache == nullptr) return nullptr;
  // Without rules stored (no app server sent any) every URL misses alike:
  // its key, and the page's URL it is made of, only for the messages that
  // show it.
  if (esiLogFor(ESI_LOG_DETAIL) == nullptr && esiCacheMissIfEmpty(cache)) return nullptr;
  char* id = nullptr;
  try {
    std::string key;
    if (!rulesKey(esiReq, &key)) return nullptr;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiRulesGetCacheId: getting cache id for '%s'", key.c_str());
    // Each successful obtain needs the release below. rulesGetCacheId catches bad_alloc itself, so
    // an exception there can't skip it.
    EsiRules* rules = static_cast<EsiRules*>(esiCacheObtainObj(cache, key.c_str()));
    if (rules == nullptr) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL))
        cb->logDetail("ESI: esiRulesGetCacheId: cache miss; no rule for '%s'", key.c_str());
      return nullptr;
    }
    id = rulesGetCacheId(rules, esiReq);
    esiCacheReleaseObj(cache, rules);
  } catch (const std::bad_alloc&) {
    reportNoMemory();
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL))
    cb->logDetail("ESI: esiRulesGetCacheId: cache id is '%s'", esiPrintable(id));
  return id;
}

char* esiRulesAddAndGetCacheId(EsiRequest* esiReq, const char* rulesText) {
  EsiCache* cache = rulesCache.load(std::memory_order_acquire);
  if (cache == nullptr || rulesText == nullptr) return nullptr;
  char* id = nullptr;
  try {
    std::string key;
    if (!rulesKey(esiReq, &key)) return nullptr;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL))
      cb->logDetail("ESI: esiRulesAddAndGetCacheId: URL = '%s', rules = '%s'", key.c_str(), rulesText);
    EsiRules* rules = rulesCreate(key.c_str(), rulesText);
    // Rules that don't parse are not stored, and this call leaves those already cached for the URL
    // alone.
    if (rules == nullptr) return nullptr;
    // Our own reference while the id is computed; once stored, the rules are
    // shared and their count changes only under the cache lock.
    rulesIncr(rules);
    id = rulesGetCacheId(rules, esiReq);
    // Stored even when id is null: the rules may not match this request but can match the next one
    // for the same path.
    esiCacheStoreObj(cache, rules);
    // Gives back the reference taken above; the rules must not be used after this.
    esiCacheReleaseObj(cache, rules);
  } catch (const std::bad_alloc&) {
    reportNoMemory();
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DETAIL))
    cb->logDetail("ESI: esiRulesAddAndGetCacheId: cache id is '%s'", esiPrintable(id));
  return id;
}

void esiRulesInvalidateAll() {
  // Does nothing before the first init.
  if (EsiCache* cache = rulesCache.load(std::memory_order_acquire)) esiCacheInvalidateAll(cache);
}

uint32_t esiRulesGetMisses() {
  EsiCache* cache = rulesCache.load(std::memory_order_acquire);
  // Reads as 0 while there is no cache.
  return cache != nullptr ? esiCacheGetMisses(cache) : 0;
}

void esiRulesResetCounters() {
  if (EsiCache* cache = rulesCache.load(std::memory_order_acquire)) esiCacheResetCounters(cache);
}

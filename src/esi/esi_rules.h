// Cache-id rules: the app server's `cacheid` text says which parts of a
// request tell its cached variants apart (the whole URL, the path alone, or
// chosen query parameters, cookies and headers). Parsed rules are kept in the
// rules cache under the URL path, so that a later request for the path can
// compute its cache id before anything is fetched.
//
// A cache id reads method "_" scheme "_" rest, for example
// GET_HTTP_/shop/item.jsp_region=eu:visitor:user-agent=A. Every part that a
// browser can choose is escaped ('%', '_', ':', '=', '?' and '~' become %XX)
// so that no value or path can forge the separators: two requests that the
// rules tell apart never share an id. With esiCacheidFull the host (escaped,
// then ':') leads the rest, and rules are kept per host and path.
//
// The rules cache is bounded (kRulesCacheMaxBytes, oldest rules evicted
// first) and rules live one day, after which the next stored response brings
// the app server's current rules. Parsed rules are read-only once stored and
// read without a lock while a reference is held.
#pragma once

#include <cstdint>

#include "esi/esi_cache.h"
#include "esi/esi_list.h"
#include "esi/esi_request.h"

constexpr int64_t kRulesCacheMaxBytes = 4 * 1024 * 1024;
constexpr int64_t kRulesLifetime = 86400;

enum EsiRuleType { ESI_RULE_URL = 0, ESI_RULE_PATH = 1, ESI_RULE_GENERIC = 2 };
enum EsiRuleEleKind { ESI_ELE_QUERY = 0, ESI_ELE_COOKIE = 1, ESI_ELE_HEADER = 2 };

struct EsiRuleEle {
  int kind;          // its group's position; 3 and later name nothing that can match
  char* name;
  bool optional;     // [ ... ]
  bool nameOnly;     // < ... >: contributes its name alone
  bool equals;       // the operator: true "=", false "!="
  char** values;     // null without an operator
  bool qualified;    // another group names the same: its part carries the kind
};

struct EsiRule {
  int type;            // EsiRuleType
  EsiList* elements;   // of EsiRuleEle in text order (generic rules)
};

struct EsiRules {
  int refCount;        // starts at 0; the rules cache holds one
  char* url;           // the key it is kept under
  EsiList* rules;      // of EsiRule in text order
  int64_t size;        // an estimate of the memory it holds
  int64_t expiration;
  EsiCacheEle* cacheEle;
};

// Creates the rules cache, or empties it when it exists. 0, or -1.
int esiRulesInit();
// The id for the URL on top of esiReq's stack from the rules kept for its
// path; null when there are none or they yield no id. Free it with esiFree.
char* esiRulesGetCacheId(EsiRequest* esiReq);
// Parses rulesText, keeps the rules for the path and computes the id (null
// when the text does not parse or yields no id).
char* esiRulesAddAndGetCacheId(EsiRequest* esiReq, const char* rulesText);

// For the invalidation monitor and esiClean.
void esiRulesInvalidateAll();
uint32_t esiRulesGetMisses();
void esiRulesResetCounters();

// Parsing and evaluation; rulesCreate gives rules with no reference held.
EsiRules* rulesCreate(const char* url, const char* text);
char* rulesGetCacheId(const EsiRules* rules, EsiRequest* esiReq);
void rulesIncr(EsiRules* rules);
void rulesDecr(EsiRules* rules);  // destroys the rules when the count drops below 1

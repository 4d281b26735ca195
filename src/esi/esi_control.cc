/*
 * Turns a Surrogate-Control value into a heap-allocated control in one pass from left to right.
 * parse takes directives from nextDirective, drops empty items and those meant for another device,
 * and hands the rest to apply, which writes straight into the control. Whether the response may be
 * cached is settled only when the list has ended. A refusal travels back as false to
 * esiControlCreate, which destroys the half-filled control, so its caller gets a complete control
 * or null.
 */
#include "esi/esi_control.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "esi/esi_cache.h"
#include "esi/esi_clock.h"
#include "esi/esi_settings.h"
#include "esi/esi_string.h"

namespace {

constexpr int64_t kDefaultLifetime = 86400;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// strchr also finds the terminator of set, so without the first test a NUL character would count
// as a member of every set.
bool isOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// max-age is a signed 32-bit decimal number read as far as it goes: "300+600"
// reads 300, "+300" 300, "abc" 0. Out-of-range values stop at the limits.
int64_t readSeconds(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) {
      // The negative range reaches one further: "9999999999" ends at 2147483647, "-9999999999" at
      // -2147483648. Stopping here also keeps v from overflowing 64 bits however many digits
      // follow.
      v = negative ? static_cast<int64_t>(INT32_MAX) + 1 : INT32_MAX;
      break;
    }
  }
  return negative ? -v : v;
}

// A directive that needs a value and has none refuses the whole header.
bool missingValue(const char* directive) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
    cb->logError("ESI: esiControlCreate: no value for '%s'", directive);
  // Lets apply log and refuse in one return statement.
  return false;
}

// hasValue tells "max-age=", whose value is empty, from "max-age", which has none; only the second
// refuses the header. targeted does the same for an empty device after ';'.
struct Directive {
  std::string name;
  std::string value;
  bool hasValue = false;
  bool targeted = false;
  std::string device;
};

enum class Step { kDirective, kEnd, kBadQuote };

// Reads the directive at *pos and moves past it and its ','. Every call
// consumes at least one character, so the caller's loop ends.
Step nextDirective(std::string_view s, size_t* pos, Directive* d) {
  size_t i = *pos;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size()) return Step::kEnd;
  // The name ends at a blank as well as at a separator, so "no-store content=x" gives two
  // directives without a comma between them.
  const size_t nameStart = i;
  while (i < s.size() && !isOneOf(s[i], "=,; \t\r\n")) ++i;
  d->name.assign(s.substr(nameStart, i - nameStart));
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i < s.size() && s[i] == '=') {
    ++i;
    while (i < s.size() && isBlank(s[i])) ++i;
    d->hasValue = true;
    if (i < s.size() && s[i] == '"') {
      // For "" the scan starts on the closing quote and the value is empty. A quote after a
      // backslash does not close the value, and the backslash stays in the text.
      const size_t valueStart = ++i;
      while (i < s.size() && !(s[i] == '"' && s[i - 1] != '\\')) ++i;
      if (i >= s.size()) return Step::kBadQuote;
      d->value.assign(s.substr(valueStart, i - valueStart));
      ++i;
    } else {
      const size_t valueStart = i;
      while (i < s.size() && !isOneOf(s[i], ",; \t\r\n")) ++i;
      d->value.assign(s.substr(valueStart, i - valueStart));
    }
    while (i < s.size() && isBlank(s[i])) ++i;
  }
  // In "max-age=60;QX-ESI" the unquoted value has stopped at ';', leaving value 60 and device
  // QX-ESI. Inside quotes ';' and ',' are ordinary characters.
  if (i < s.size() && s[i] == ';') {
    ++i;
    while (i < s.size() && isBlank(s[i])) ++i;
    const size_t deviceStart = i;
    while (i < s.size() && !isOneOf(s[i], ",;=\" \t\r\n")) ++i;
    d->targeted = true;
    d->device.assign(s.substr(deviceStart, i - deviceStart));
    while (i < s.size() && isBlank(s[i])) ++i;
  }
  if (i < s.size() && s[i] == ',') ++i;
  *pos = i;
  return Step::kDirective;
}

// Applies one directive; false when the header is to be refused.
bool apply(EsiControl* control, const Directive& d) {
  const char* value = d.hasValue ? d.value.c_str() : nullptr;
  if (d.name == "cacheid") {
    if (value == nullptr) return missingValue("cacheid");
    char* copy = esiStrdup(value);
    if (copy == nullptr) return false;
    // The old rules are freed only once the copy exists, so a failure leaves a valid pointer for
    // esiControlDestroy. Of several cacheid directives the last one wins.
    esiFree(control->cacheIdRules);
    control->cacheIdRules = copy;
  } else if (d.name == "depid") {
    if (value == nullptr) return missingValue("depid");
    EsiGroupRef* ref = esiGroupRefCreate(value);
    if (ref == nullptr || esiListAppend(control->dependencyIds, ref) == nullptr) return false;
  } else if (d.name == "no-store") {
    control->cacheable = false;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiControlCreate: no store");
  } else if (d.name == "max-age") {
    if (value == nullptr) return missingValue("max-age");
    // Counted from created: 1000 with "max-age=60" gives 1060. An empty value reads as 0 and
    // expires at the creation second, a negative one before it.
    control->expiration = control->created + readSeconds(d.value);
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiControlCreate: expire time: %s", std::to_string(control->expiration).c_str());
  } else if (d.name == "content") {
    if (value == nullptr) return missingValue("content");
    // Only the presence of a value counts; its text is logged and not checked.
    control->content = true;
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiControlCreate: content: %s", value);
  } else if (d.name == "serial") {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiControlCreate: serial");
  } else if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_WARNING)) {
    // An unknown name does not refuse the header, so the directives around it still apply.
    cb->logWarning("ESI: esiControlCreate: unknown directive: %s", d.name.c_str());
  }
  return true;
}

// On false, whatever earlier directives wrote stays in control, which the caller must then
// destroy.
bool parse(EsiControl* control, std::string_view text, const std::string& deviceName) {
  bool sawCacheId = false, sawNoStore = false;
  size_t pos = 0;
  for (;;) {
    // Made anew each round, because nextDirective sets only the fields it finds and would leave an
    // old value or device in place.
    Directive d;
    const Step step = nextDirective(text, &pos, &d);
    if (step == Step::kEnd) break;
    if (step == Step::kBadQuote) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR))
        cb->logError("ESI: esiControlCreate: no closing \" in Surrogate-Control header value");
      return false;
    }
    if (d.name.empty() && !d.hasValue && !d.targeted) continue;  // an empty list item
    // The comparison is exact, case included. A skipped directive leaves no trace, so a no-store
    // for another device does not stop caching here.
    if (d.targeted && d.device != deviceName) {
      if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
        cb->logDebug("ESI: esiControlCreate: skipping '%s'; targetted for '%s'", d.name.c_str(), d.device.c_str());
      continue;
    }
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
      cb->logDebug("ESI: esiControlCreate: name='%s', value='%s'", d.name.c_str(),
                   d.hasValue ? d.value.c_str() : "null");
    if (!apply(control, d)) return false;
    if (d.name == "cacheid") sawCacheId = true;
    if (d.name == "no-store") sawNoStore = true;
  }
  // Decided after the last directive so that order does not matter: no-store before or after a
  // cacheid gives false either way. This overrides what apply stored.
  control->cacheable = sawCacheId && !sawNoStore;
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug(control->cacheable ? "ESI: esiControlCreate: do cache it" : "ESI: esiControlCreate: don't cache it");
  return true;
}

}  // namespace

EsiControl* esiControlCreate(const EsiResponse* response, const char* headerValue) {
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG))
    cb->logDebug("ESI: esiControlCreate: response=0x%p, header value = %s", static_cast<const void*>(response),
                 esiPrintable(headerValue));
  if (headerValue == nullptr) return nullptr;
  EsiControl* control = static_cast<EsiControl*>(esiMalloc(sizeof(EsiControl)));
  if (control == nullptr) return nullptr;
  // The fields are filled in before parse runs, since a failure there hands the control to
  // esiControlDestroy, which reads the list and the rules.
  control->created = esiClockWallTime();
  control->expiration = control->created + kDefaultLifetime;
  control->cacheIdRules = nullptr;
  control->content = false;
  control->cacheable = false;
  control->dependencyIds = esiListCreate(nullptr, [](void* ref) { esiGroupRefDestroy(static_cast<EsiGroupRef*>(ref)); });
  bool ok = control->dependencyIds != nullptr;
  try {
    const std::shared_ptr<const EsiSettings> settings = esiSettingsGet();
    // Without settings the device name is empty, so a directive targeted at a named device is
    // skipped.
    ok = ok && parse(control, headerValue, settings != nullptr ? settings->deviceName : std::string());
  } catch (const std::bad_alloc&) {
    if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_ERROR)) cb->logError("ESI: esiMalloc: malloc failure");
    ok = false;
  }
  if (!ok) {
    esiControlDestroy(control);
    return nullptr;
  }
  if (const EsiCallbacks* cb = esiLogFor(ESI_LOG_DEBUG)) cb->logDebug("ESI: esiControlCreate: success");
  return control;
}

void esiControlDestroy(EsiControl* control) {
  if (control == nullptr) return;
  // Destroys the refs still in the list along with it.
  esiListDestroy(control->dependencyIds);
  esiFree(control->cacheIdRules);
  esiFree(control);
}

bool esiControlGetContent(const EsiControl* control) { return control->content; }

bool esiControlGetCacheable(const EsiControl* control) { return control->cacheable; }

// Replaces the verdict parse reached from the header.
void esiControlSetCacheable(EsiControl* control, bool cacheable) { control->cacheable = cacheable; }

int64_t esiControlGetExpiration(const EsiControl* control) { return control->expiration; }

const char* esiControlGetCacheIdRules(const EsiControl* control) { return control->cacheIdRules; }

EsiList* esiControlGetDependencyIds(EsiControl* control) { return control->dependencyIds; }

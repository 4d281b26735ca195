/*
 * Builds a Config from an XML file as the reader in sxp.h reports its start and end tags.
 * handleStartElement and handleEndElement receive the ConfigParser as user data and dispatch on
 * the tag: a start handler creates a record, parks it in a field of the parser and fills it from
 * the attributes; the end handler clears the field and attaches the record to its parent.
 * References by name are resolved only at the end tag of Config, so groups may be written after
 * the routes that use them. Handlers return 0 to fail the reading, with the reason in status.
 */
#include "config/config_parser.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "config/status_settings.h"
#include "config/route.h"
#include "config/sxp.h"
#include "config/transport.h"
#include "config/trusted_proxy.h"
#include "config/trusted_proxy_group.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "foundation/log.h"
#include "metrics/reqmetrics.h"
#include "platform/file_access.h"
#include "platform/paths.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "tls/security.h"
#include "wlm/wlm.h"

namespace {

// ---- Values -------------------------------------------------------------

bool equalsNoCase(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// The length test comes first because text + n - m would point before the text when the suffix is
// the longer one.
bool endsWithNoCase(const char* text, const char* suffix) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(suffix);
  return n >= m && equalsNoCase(text + n - m, suffix);
}

// The two flag readers differ in what they make of other text: here anything but "True", null
// included, is 0, while falseFlag takes anything but "False" as 1. Which one a setting uses is
// therefore its default for a misspelt value.
int trueFlag(const char* value) { return equalsNoCase(value, "True") ? 1 : 0; }
int falseFlag(const char* value) { return equalsNoCase(value, "False") ? 0 : 1; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lets the caller tell "0" from text without a number and "30" from "30s", which the value alone
// cannot show.
struct NumberReading {
  int value;
  bool digits;    // the text holds the number at all
  bool trailing;  // something other than blanks follows its digits
};

// The leading decimal integer: blanks, an optional sign, digits; 0 without
// digits. Values beyond an int saturate instead of wrapping.
NumberReading readNumber(const char* value) {
  // The text must not be null; it is read at once.
  const char* p = value;
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long n = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Stops growing once n is past INT_MAX + 1, so n stays far inside a long long, while the loop
    // still steps over the remaining digits. "99999999999" stops at 9999999999 and is cut to
    // 2147483647 below. The + 1 lets "-2147483648" come out exactly.
    if (n <= static_cast<long long>(INT_MAX) + 1) n = n * 10 + (*p - '0');
  }
  // Compared with the position after the sign, so a lone "-" holds no number. "30s" gives 30 with
  // trailing set; "abc" gives 0 with digits unset and trailing set; "30 " gives 30 with neither
  // complaint, as blanks are stepped over first.
  const bool any = p != digits;
  while (isBlank(*p)) ++p;
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return NumberReading{static_cast<int>(n), any, *p != '\0'};
}

// Keeps null away from %s and from std::string, neither of which may be given one.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// ---- Findings -------------------------------------------------------------
//
// What the module reads differently from what the file seems to say: a
// misspelt attribute or element, a value that is not of its kind. The reading
// goes on exactly as before; the finding is logged, at WARNING for what is
// ignored and at ERROR for what makes requests fail. A configuration check
// prints every message with the file and line it concerns, so there the text
// stays bare; in the module's log the line is given in the text, as the XML
// reader gives its own.

void finding(ConfigParser* p, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

void finding(ConfigParser* p, int level, const char* format, ...) {
  // No Logger for this level means that nobody would see the message, so it is not even formatted.
  Logger* l = logFor(level);
  if (l == nullptr) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to the buffer, terminator included. Values from the file can be of any
  // length.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  auto write = level == LOG_ERROR ? logError : logWarning;
  // The finished message goes through "%s" below, never as a format of its own, because it quotes
  // the file and may hold percent signs. The line is also left out when none is known, which is
  // the case outside an element.
  if (p->checkOnly || p->line <= 0) {
    write(l, "qx_config_parser: %s", message);
  } else {
    write(l, "qx_config_parser: %s. line %d of %s", message, p->line, p->fileName);
  }
}

// The ending of every attribute chain: an attribute the element does not
// have is ignored, as it always was, and reported.
bool ignoredAttribute(ConfigParser* p, const char* name) {
  // The result is always true, so an attribute handler can return this call directly and the walk
  // goes on to the next attribute.
  finding(p, LOG_WARNING, "%s has no attribute %s; it is ignored", text(p->element), name);
  return true;
}

// A number attribute. Text without digits is read as 0, which for most
// settings means something else entirely (no time-out, no weight, no port).
int numberAttribute(ConfigParser* p, const char* name, const char* value) {
  // "30" is taken silently, "30s" gives 30 and a WARNING, "abc" gives 0 and an ERROR. The reading
  // goes on in each case; a setting that cannot live with 0 has to test the result itself, as
  // ResponseChunkSize does.
  const NumberReading n = readNumber(value);
  if (!n.digits) {
    finding(p, LOG_ERROR, "%s %s=\"%s\" is not a number; it is read as 0", text(p->element), name, value);
  } else if (n.trailing) {
    finding(p, LOG_WARNING, "%s %s=\"%s\" is read as %d; the text after the number is ignored", text(p->element), name,
            value, n.value);
  }
  return n.value;
}

bool isFlagValue(const char* value) { return equalsNoCase(value, "True") || equalsNoCase(value, "False"); }

// For settings that are off unless the file says "True". A value such as "yes" reads as 0, and the
// warning says so, since the file seems to mean the opposite.
int trueFlagAttribute(ConfigParser* p, const char* name, const char* value) {
  if (!isFlagValue(value))
    finding(p, LOG_WARNING, "%s %s=\"%s\" is neither True nor False; it is read as False", text(p->element), name,
            text(value));
  return trueFlag(value);
}

// For settings that are on unless the file says "False". A value such as "no" reads as 1 here,
// where trueFlagAttribute would give 0.
int falseFlagAttribute(ConfigParser* p, const char* name, const char* value) {
  if (!isFlagValue(value))
    finding(p, LOG_WARNING, "%s %s=\"%s\" is neither True nor False; it is read as True", text(p->element), name,
            text(value));
  return falseFlag(value);
}

// Which link of a record is resolved at the end of Config.
enum RecordLink { kLinkRoute = 1, kLinkPrimaryServer = 2, kLinkBackupServer = 3 };

// Notes the line at hand for a name that is resolved later, when the reader has moved on to the
// end of Config. A null name is stored as the empty text, which lineOf also compares for null, so
// routes can be noted without a name.
void rememberLine(ConfigParser* p, const void* owner, int kind, const char* name) {
  p->recordLines.push_back(ConfigParserRecordLine{owner, kind, text(name), p->line});
}

// Finds the first note with the same owner pointer, kind and name, ignoring case as the name
// lookups do. A server listed twice in one group reports the line of its first mention. Without a
// note the line of the Config element stands in.
int lineOf(const ConfigParser* p, const void* owner, int kind, const char* name) {
  for (const ConfigParserRecordLine& r : p->recordLines) {
    if (r.owner == owner && r.kind == kind && equalsNoCase(r.name.c_str(), text(name))) return r.line;
  }
  return p->configLine;
}

// ---- Failures -----------------------------------------------------------

int noMemory(ConfigParser* p) {
  // Returns 0 so that a handler can end with this call. Inside the attribute callbacks, which
  // return bool, the same is written as noMemory(p) != 0, which is false: it records the status
  // and stops the walk in one expression.
  p->status = kConfigParserNoMemory;
  return 0;
}

int configError(ConfigParser* p) {
  p->status = kConfigParserConfigError;
  return 0;
}

// A start tag whose parent record is not open would act on nothing or on a
// record already attached elsewhere; such a file is refused.
int misplaced(ConfigParser* p, const char* element, const char* parent) {
  // Called by start handlers before they create anything, so a refusal leaves no half-made record
  // behind.
  QX_LOG(ERROR, "qx_config_parser: handleStartElement: %s is not inside an open %s element", element, parent);
  return configError(p);
}

// A second open element of a kind whose record is still open would replace
// that record before it is attached.
int nested(ConfigParser* p, const char* element) {
  // The test that leads here is that the parser's field for the kind is still set. The field is
  // cleared at the end tag, so siblings of one kind are fine and only true nesting is refused.
  QX_LOG(ERROR, "qx_config_parser: handleStartElement: %s cannot be nested in another %s element", element, element);
  return configError(p);
}

// The Config pointer stays set after its end tag because the caller still collects it. configEnded
// is what keeps later elements from adding records after the names were resolved.
bool configOpen(const ConfigParser* p) { return p->config != nullptr && !p->configEnded; }

// Walks the attributes in the order the reader hands them over; messages
// written meanwhile concern the attribute at hand.
template <typename Fn>
bool forEachAttribute(ConfigParser* p, List* attributes, Fn fn) {
  // The line is moved to each attribute in turn and put back at the end, also when the callback
  // stops the walk, so that messages written by the start handler afterwards name the element
  // again.
  const int elementLine = p->line;
  ListCursor c;
  bool ok = true;
  // A callback that returns false ends the walk: the attributes after it are not applied, and the
  // false result makes the start handler fail.
  for (void* d = listGetFirst(attributes, &c); d != nullptr && ok; d = listGetNext(attributes, &c)) {
    SxpAttribute* a = static_cast<SxpAttribute*>(d);
    p->line = sxpAttributeGetLine(a);
    ok = fn(sxpAttributeGetName(a), sxpAttributeGetValue(a));
  }
  p->line = elementLine;
  return ok;
}

// ---- Config -------------------------------------------------------------

int handleConfigStart(ConfigParser* p, List* attributes) {
  // Since p->config is never cleared, this refuses a second Config after the first one has ended
  // as well as a nested one.
  if (p->config != nullptr) return nested(p, "Config");
  p->config = configCreate();
  if (p->config == nullptr) return noMemory(p);
  // Kept as the line for messages that belong to no particular record, such as those of the end
  // tag's work.
  p->configLine = p->line;
  Config* c = p->config;
  return forEachAttribute(p, attributes, [p, c](const char* name, const char* value) {
    if (equalsNoCase(name, "RefreshInterval")) {
      configSetRefreshInterval(c, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "IgnoreDNSFailures")) {
      // Stored in the parser, not in the Config: it only steers the reading, where
      // handleTransportEnd asks for it.
      p->ignoreDNSFailures = trueFlagAttribute(p, name, value);
    } else if (equalsNoCase(name, "VHostMatchingCompat")) {
      configSetVHostMatchingCompat(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "ResponseChunkSize")) {
      int kilobytes = numberAttribute(p, name, value);
      // Text without a number comes back as 0 from numberAttribute and so lands here too: "abc" is
      // reported twice and ends up as 64. The range check runs before the value reaches the
      // Config, which is given kilobytes.
      if (kilobytes < 1 || kilobytes > 2000000) {
        QX_LOG(ERROR, "qx_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k.");
        kilobytes = 64;
      }
      configSetResponseChunkSize(c, kilobytes);
    } else if (equalsNoCase(name, "ASDisableNagle")) {
      configSetASDisableNagle(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "IISDisableFlushFlag")) {
      configSetIISDisableFlushFlag(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "IISDisableNagle")) {
      configSetIISDisableNagle(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "KillWebServerStartUpOnParseErr")) {
      // Accepted for compatibility; it changes nothing.
    } else if (equalsNoCase(name, "AcceptAllContent")) {
      configSetAcceptAllContent(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "ChunkedResponse")) {
      configSetChunkedResponse(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "AppServerPortPreference")) {
      // 0 stands for the host header and 1 for the web server's port. "hostheader" is tested only
      // to keep the default from being reported when it is written out.
      int preference = 0;
      if (equalsNoCase(value, "webserverport")) {
        preference = 1;
      } else if (!equalsNoCase(value, "hostheader")) {
        QX_LOG(WARNING,
               "qx_config_parser: '%s' is not a recognized AppServerPortPreference value, defaulting to 'HostHeader'",
               value);
      }
      configSetAppServerPortPreference(c, preference);
    } else if (equalsNoCase(name, "IISPluginPriority")) {
      // High is 0, medium 1 and low 2. As with the port preference, the default is compared last
      // so that only unknown words give a warning.
      int priority = 0;
      if (equalsNoCase(value, "medium")) {
        priority = 1;
      } else if (equalsNoCase(value, "low")) {
        priority = 2;
      } else if (!equalsNoCase(value, "high")) {
        QX_LOG(WARNING, "qx_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to 'HIGH'",
               value);
      }
      configSetIISPluginPriority(c, priority);
    } else if (equalsNoCase(name, "FIPSEnable")) {
      // Takes no Config: the setting is process-wide and takes effect while the file is still
      // being read. configParserParse saves the old value beforehand and restores it if the file
      // is refused.
      configSetFipsEnable(trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "HTTPMaxHeaders")) {
      configSetMaximumHeaders(c, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "FailoverToNext")) {
      // Server groups copy this flag and MarkBusyDown from the Config at their start tags. That
      // works because the attributes of Config are all read before any element inside it.
      configSetFailoverToNext(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "TrustedProxyEnable")) {
      configSetTrustedProxyEnable(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "MarkBusyDown")) {
      configSetMarkBusyDown(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "SSLConsolidate")) {
      configSetSSLConsolidate(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "StrictSecurity")) {
      configSetStrictSecurity(c, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "SSLPKCSdriver")) {
      if (!configSetSSLPKCSDriver(c, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "SSLPKCSpassword")) {
      if (!configSetSSLPKCSPassword(c, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "ZT700ConvertQueryStringToJobCCSID")) {
      configSetConvertQueryStringToJobCCSID(c, trueFlagAttribute(p, name, value));
    } else if (p->checkOnly) {
      // The log calls this one an ERROR; a check rates it as what it is, an
      // attribute that is ignored.
      ignoredAttribute(p, name);
    } else {
      // Written to the log and to stderr, but the reading goes on: the callback still returns true
      // for an unknown attribute.
      QX_LOG(ERROR, "qx_config_parser: handleConfigStart: Unknown property %s", name);
      std::fprintf(stderr, "qx_config_parser: handleConfigStart: Unknown property %s\n", name);
    }
    return true;
  }) ? 1 : 0;
}

// Turns the three names of each route into pointers to the groups themselves. A name the route
// does not give is left unresolved without complaint, while a name that cannot be set refuses the
// whole file.
int resolveConfigRoutes(ConfigParser* p) {
  Config* c = p->config;
  ListCursor cursor;
  for (Route* r = configGetFirstRoute(c, &cursor); r != nullptr; r = configGetNextRoute(c, &cursor)) {
    // Messages below are about this route, so they take the line noted for it in handleRouteEnd.
    // Nothing puts the line back here; handleConfigEnd does so after all the resolving steps.
    p->line = lineOf(p, r, kLinkRoute, nullptr);
    if (const char* name = routeGetVhostGroupName(r)) {
      if (!routeSetVhostGroup(r, configGetVhostGroup(c, name))) {
        QX_LOG(ERROR, "qx_config_parser: resolveConfigRoutes: Failed to set the vhost group");
        return configError(p);
      }
    }
    if (const char* name = routeGetUriGroupName(r)) {
      if (!routeSetUriGroup(r, configGetUriGroup(c, name))) {
        QX_LOG(ERROR, "qx_config_parser: resolveConfigRoutes: Failed to set the uri group");
        return configError(p);
      }
    }
    if (const char* name = routeGetServerGroupName(r)) {
      if (!routeSetServerGroup(r, configGetServerGroup(c, name))) {
        QX_LOG(ERROR, "qx_config_parser: resolveConfigRoutes: Failed to set the server group");
        return configError(p);
      }
    }
  }
  return 1;
}

// "/app/*" also serves "/app": each such Uri gets an exact-match companion.
int addExactMatchUris(ConfigParser* p) {
  ListCursor groups;
  for (UriGroup* g = configGetFirstUriGroup(p->config, &groups); g != nullptr;
       g = configGetNextUriGroup(p->config, &groups)) {
    // Collected first: adding to the group while walking it would revisit.
    std::vector<Uri*> wildcards;
    // A cursor of its own for the inner walk, since the outer one still holds the position in the
    // list of groups.
    ListCursor uris;
    for (Uri* u = uriGroupGetFirstUri(g, &uris); u != nullptr; u = uriGroupGetNextUri(g, &uris)) {
      const char* name = uriGetName(u);
      const size_t n = name != nullptr ? std::strlen(name) : 0;
      if (n > 1 && name[n - 2] == '/' && name[n - 1] == '*') wildcards.push_back(u);
    }
    for (Uri* u : wildcards) {
      const std::string exact(uriGetName(u), std::strlen(uriGetName(u)) - 2);
      QX_LOG(TRACE, "qx_config_parser: addExactMatchUris: Adding exact match URI for |%s|", uriGetName(u));
      Uri* companion = uriCreate();
      if (companion == nullptr) return noMemory(p);
      // An empty name (the companion of "/*") has no pattern and never matches.
      if (!uriSetName(companion, exact.c_str()) && uriGetName(companion) == nullptr) {
        // Reached only when the companion is left without a name. Until uriGroupAddUri has taken
        // it, the companion belongs to this function and has to be destroyed on every way out.
        uriDestroy(companion);
        return noMemory(p);
      }
      // The companion gets the affinity cookie of its wildcard, so both forms of the path use the
      // same cookie. || makes sure that it is added only once the cookie is set.
      if (!uriSetAffinityCookie(companion, uriGetAffinityCookie(u)) || !uriGroupAddUri(g, companion)) {
        uriDestroy(companion);
        return noMemory(p);
      }
    }
  }
  return 1;
}

// The names in file order become the group's Servers of those names, in the
// same order; a name without a server is reported, at its line, and skipped.
List* convertNameListToServerList(ConfigParser* p, ServerGroup* group, List* names, RecordLink link, int* count) {
  // Null means out of memory and nothing else. A name without a server only makes the list
  // shorter, possibly empty, and count tells how many Servers were found.
  List* servers = listCreate();
  if (servers == nullptr) return nullptr;
  *count = 0;
  ListCursor nc;
  for (void* d = listGetFirst(names, &nc); d != nullptr; d = listGetNext(names, &nc)) {
    const char* name = static_cast<const char*>(d);
    Server* found = nullptr;
    ListCursor sc;
    for (Server* s = serverGroupGetFirstServer(group, &sc); s != nullptr && found == nullptr;
         s = serverGroupGetNextServer(group, &sc)) {
      // The first Server of the name wins, and the loop condition ends the search there.
      if (equalsNoCase(serverGetName(s), name)) found = s;
    }
    if (found == nullptr) {
      // Points the message at the line where the name was written in the list, which rememberLine
      // noted under the same group and kind.
      p->line = lineOf(p, group, link, name);
      QX_LOG(ERROR, "qx_config_parser: converNameListToServerList: Failed to find server %s", name);
      continue;
    }
    if (!listAdd(servers, found)) {
      // Only the list goes; the Servers in it belong to the group.
      listDestroy(servers);
      return nullptr;
    }
    ++*count;
  }
  return servers;
}

// Gives each group its primary and backup Servers from the names collected while reading. A group
// without such a list is skipped, so "no list" and "a list in which no name was found" remain
// different states.
int resolveServerLists(ConfigParser* p) {
  ListCursor cursor;
  for (ServerGroup* g = configGetFirstServerGroup(p->config, &cursor); g != nullptr;
       g = configGetNextServerGroup(p->config, &cursor)) {
    if (List* names = serverGroupGetPrimaryServerNames(g)) {
      int count = 0;
      List* servers = convertNameListToServerList(p, g, names, kLinkPrimaryServer, &count);
      // The list that was already set for the group stays with it; the failure ends the whole
      // reading.
      if (servers == nullptr) return noMemory(p);
      serverGroupSetPrimaryServerList(g, servers, count);
    }
    if (List* names = serverGroupGetBackupServerNames(g)) {
      int count = 0;
      List* servers = convertNameListToServerList(p, g, names, kLinkBackupServer, &count);
      if (servers == nullptr) return noMemory(p);
      serverGroupSetBackupServerList(g, servers, count);
    }
  }
  return 1;
}

// The WLMLibrary property written last in the file names the library, as a
// later definition wins everywhere else in the file. A library that cannot be
// used leaves the routes in force.
int setUpWlm(ConfigParser* p) {
  const char* library = nullptr;
  bool wantsTls = false;
  ListCursor cursor;
  for (Property* prop = configGetFirstProperty(p->config, &cursor); prop != nullptr;
       prop = configGetNextProperty(p->config, &cursor)) {
    // Noted wherever the property stands in the list; whether the toolkit is needed is decided
    // only after the walk, once the library has started.
    if (equalsNoCase(propertyGetName(prop), "WLMKeyring")) wantsTls = true;
    if (!equalsNoCase(propertyGetName(prop), "WLMLibrary")) continue;
    // The walk meets the property written last first, so the first value found is kept and each
    // further one is an earlier line of the file that has been overridden.
    if (library == nullptr)
      library = propertyGetValue(prop);
    else
      finding(p, LOG_WARNING, "Property WLMLibrary=\"%s\" is overridden by a later one (\"%s\"); it is ignored",
              text(propertyGetValue(prop)), library);
  }
  // Without the property there is nothing to set up, which is no failure.
  if (library == nullptr) return 1;
  if (p->checkOnly) {
    // The library is loaded and bound, not started.
    char reason[1024];
    if (!wlmProbeLibrary(library, reason, sizeof reason))
      finding(p, LOG_WARNING, "WLMLibrary \"%s\" cannot be used (%s); requests are routed by the Routes", library,
              reason);
    return 1;
  }
  WlmLibrary* bound = nullptr;
  // wlmInit returns 0 for success. The result only decides the two settings below; this function
  // returns 1 either way, so a library that does not start never refuses the file.
  const int started = wlmInit(library, p->fileName, &bound) == 0;
  configSetWlmEnabled(p->config, started ? 1 : 0);
  // The library pointer is stored only together with the enabled flag, so a Config never says
  // enabled after a failed start.
  configSetWlmLibrary(p->config, started ? bound : nullptr);
  // HTTPS servers of the library are set up on request threads, where the
  // toolkit cannot be loaded any more.
  if (started && wantsTls) securityLoadFromInstallRoot();
  return 1;
}

// StatusPath turns the module's status page on; StatusClients says who may
// read it. A list the module cannot read fails the configuration rather than
// open the page to addresses nobody meant.
int setUpStatusPage(ConfigParser* p) {
  const char* path = nullptr;
  const char* clients = nullptr;
  ListCursor cursor;
  // The list yields the property written last first, which wins.
  for (Property* prop = configGetFirstProperty(p->config, &cursor); prop != nullptr;
       prop = configGetNextProperty(p->config, &cursor)) {
    // text() turns a property without a value into an empty string, so that null keeps meaning
    // "not in the file". The null test also makes the first one met win.
    if (path == nullptr && equalsNoCase(propertyGetName(prop), "StatusPath")) path = text(propertyGetValue(prop));
    if (clients == nullptr && equalsNoCase(propertyGetName(prop), "StatusClients"))
      clients = text(propertyGetValue(prop));
  }
  // Clients without a path have no page to apply to. The warning is enough, since no page is
  // opened.
  if (path == nullptr) {
    if (clients != nullptr)
      finding(p, LOG_WARNING, "Property StatusClients is set without StatusPath; there is no status page");
    return 1;
  }
  std::string error;
  StatusSettings* settings = statusSettingsCreate(path, clients, &error);
  // clients may still be null here, when the file gives only StatusPath. The explanation comes
  // back in error and is logged as it is.
  if (settings == nullptr) {
    finding(p, LOG_ERROR, "%s", error.c_str());
    // Leaves p->status untouched; configParserParse turns a failure with the status still at Ok
    // into a configuration error.
    return 0;
  }
  configSetStatusSettings(p->config, settings);
  return 1;
}

// ARM asked for by the RequestMetrics element: the agent comes from the
// ArmLibrary property (an absolute path) or from the absolute directories of
// PATH. An agent that cannot be loaded leaves ARM off, never the module.
int setUpArm(ConfigParser* p) {
  QXReqMetrics* rm = configGetReqMetrics(p->config);
  const char* library = nullptr;
  ListCursor cursor;
  // Stops at the first ArmLibrary met, which is the one written last.
  for (Property* prop = configGetFirstProperty(p->config, &cursor); prop != nullptr && library == nullptr;
       prop = configGetNextProperty(p->config, &cursor))
    if (equalsNoCase(propertyGetName(prop), "ArmLibrary")) library = propertyGetValue(prop);
  const bool relative = library != nullptr && !pathIsAbsolute(library);
  // Reported before the test for RequestMetrics, so a bad path is mentioned even when nothing asks
  // for ARM at present.
  if (relative) finding(p, LOG_WARNING, "ArmLibrary \"%s\" is not an absolute path; ARM stays off", library);
  // No RequestMetrics element, or one that leaves ARM off: no agent is looked for.
  if (rm == nullptr || !rm->armEnabled) return 1;
  if (relative) {
    rm->armEnabled = 0;
    return 1;
  }
  reqMetricsLoadArm(rm, library);
  // reqMetricsLoadArm reports through the flag: it was 1 before the call, so 0 now means that the
  // agent did not load. The reading succeeds regardless.
  if (!rm->armEnabled) finding(p, LOG_WARNING, "The ARM agent library cannot be loaded; requests are not reported to ARM");
  return 1;
}

// Completes the Config once everything in it has been read. The steps are chained with &&, so the
// first one that fails ends the work and the file is refused.
int handleConfigEnd(ConfigParser* p) {
  // Set before the resolving starts, so from here on configOpen refuses further records that would
  // miss it.
  p->configEnded = 1;
  const bool resolved = resolveConfigRoutes(p) && addExactMatchUris(p) && resolveServerLists(p);
  // The resolving steps leave the line at the last record they looked at. What follows concerns
  // the Config as a whole.
  p->line = p->configLine;
  if (!resolved) return 0;
  ListCursor cursor;
  // A module may well be started before its routes are written; a check is
  // asked whether the file will serve.
  if (p->checkOnly && configGetFirstRoute(p->config, &cursor) == nullptr)
    finding(p, LOG_ERROR, "Config has no Route: no request is forwarded to an application server");
  // An HTTPS transport has reported its own failure to load the toolkit;
  // without one, the toolkit is only needed once one is added.
  if (p->checkOnly && !p->sawHttpsTransport && p->installRootLine > 0 && securityLibrary() == nullptr) {
    char reason[1024];
    if (!securityProbeLibrary(configGetPluginInstallRoot(), reason, sizeof reason)) {
      // Moved to the PluginInstallRoot property for this one message and put back right after it,
      // because the set-up steps below may report too.
      p->line = p->installRootLine;
      finding(p, LOG_WARNING, "PluginInstallRoot '%s' holds no TLS toolkit that loads (%s); an HTTPS transport would "
              "fail", text(configGetPluginInstallRoot()), reason);
      p->line = p->configLine;
    }
  }
  // The status page is the only one of the three that can refuse the file, and it goes first: a
  // refused file has then neither started the WLM library nor loaded an ARM agent.
  return setUpStatusPage(p) && setUpWlm(p) && setUpArm(p);
}

// ---- Log ----------------------------------------------------------------

int handleLogStart(ConfigParser* p, List* attributes) {
  // The new Logger is only filled here. Messages go on through the current one until handleLogEnd
  // decides whether to switch.
  if (p->logger != nullptr) return nested(p, "Log");
  p->logger = logCreate();
  if (p->logger == nullptr) return noMemory(p);
  Logger* logger = p->logger;
  return forEachAttribute(p, attributes, [p, logger](const char* name, const char* value) {
    if (equalsNoCase(name, "Name")) {
      if (!logSetName(logger, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "LogLevel")) {
      static const char* const kLevels[] = {"Error", "Warn", "Stats", "Detail", "Debug", "Trace"};
      bool known = false;
      for (int i = 0; i < 6; ++i) {
        if (equalsNoCase(value, kLevels[i])) {
          // The level is the position in the table plus one: "Error" is 1, "Stats" is 3 and
          // "Trace" is 6. The order of kLevels therefore has to follow the numbers of the log
          // levels.
          logSetLevel(logger, i + 1);
          known = true;
        }
      }
      if (!known)
        finding(p, LOG_WARNING, "Log LogLevel=\"%s\" is none of Trace, Debug, Detail, Stats, Warn, Error; it is ignored",
                value);
    } else {
      return ignoredAttribute(p, name);
    }
    return true;
  }) ? 1 : 0;
}

// Loggers that were current once are never freed: a request thread may have
// fetched one just before it was replaced and still be writing through it.
// Kept here so they stay reachable for the life of the process.
void retireLogger(Logger* logger) {
  // The list is created once, on the first call, and lives as long as the process. The start-up
  // Logger is not put on it, and a null one is ignored.
  static List* retired = listCreate();
  if (logger != nullptr && logger != logGetStartupLogger() && retired != nullptr) listAdd(retired, logger);
}

int handleLogEnd(ConfigParser* p) {
  Logger* logger = p->logger;
  // Detached from the parser first. From here on this function alone decides what becomes of the
  // Logger; left in the field, it would be destroyed by configParserDestroy while possibly being
  // the current one.
  p->logger = nullptr;
  Logger* current = logGetCurrent();
  if (p->checkOnly) {
    // A check creates no log file; it asks whether one could be opened. The
    // module serves on without it, so this is no error of the file's.
    int err = 0;
    if (!osCanAppendToFile(logGetName(logger), &err))
      finding(p, LOG_WARNING, "Log Name '%s' cannot be opened for appending: %s; the module would go on without it",
              text(logGetName(logger)), std::strerror(err));
    logDestroy(logger);
    return 1;
  }
  // A reload with unchanged log settings comes here: the Logger in use stays, and its file is not
  // opened again.
  if (logsAreEquivalent(logger, current)) {
    logDestroy(logger);
    return 1;
  }
  if (logOpen(logger)) {
    // The switch comes before the old Logger is retired, so new messages use the new one. The old
    // one is kept, not destroyed, for threads still writing through it.
    logSetCurrent(logger);
    retireLogger(current);
    return 1;
  }
  // The operating system's text follows its number: "2" alone tells an
  // operator nothing.
  const int err = errno;
  // err was taken before this line because the calls from here on may change errno.
  const char* name = text(logGetName(logger));
  const char* why = std::strerror(err);
  QX_LOG(ERROR, "qx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d (%s)", name, err, why);
  std::fprintf(stdout, "qx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d (%s)\n", name, err, why);
  std::fprintf(stderr, "qx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d (%s)\n", name, err, why);
  logDestroy(logger);
  // Not being able to log is no reason to refuse the configuration; the Logger that was current
  // stays in use.
  return 1;
}

// ---- Property -----------------------------------------------------------

int handlePropertyStart(ConfigParser* p, List* attributes) {
  // Property may stand in a Config or in a Transport. A Transport can only be open inside an open
  // Config, so this one test covers both.
  if (!configOpen(p)) return misplaced(p, "Property", "Config");
  if (p->property != nullptr) return nested(p, "Property");
  p->property = propertyCreate();
  if (p->property == nullptr) return noMemory(p);
  Property* prop = p->property;
  return forEachAttribute(p, attributes, [p, prop](const char* name, const char* value) {
    if (equalsNoCase(name, "Name")) {
      if (!propertySetName(prop, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "Value")) {
      if (!propertySetValue(prop, value)) return noMemory(p) != 0;
    } else {
      // Stricter than most other elements: an unknown attribute refuses the file here instead of
      // being ignored with a warning.
      QX_LOG(ERROR, "qx_config_parser: handlePropertyStart: Unknown attribute: %s", name);
      return configError(p) != 0;
    }
    return true;
  }) ? 1 : 0;
}

int handlePropertyEnd(ConfigParser* p) {
  Property* prop = p->property;
  p->property = nullptr;
  // Only a property of the Config itself counts, not one inside a Transport. The comparison minds
  // case, unlike the other names in this file. The line is used by the toolkit check in
  // handleConfigEnd.
  if (p->transport == nullptr && std::strcmp(text(propertyGetName(prop)), "PluginInstallRoot") == 0)
    p->installRootLine = p->line;
  // An open Transport takes the property, otherwise the Config does. After a successful add the
  // record belongs to its new parent; after a failed one it is still ours to destroy.
  const int added = p->transport != nullptr ? transportAddProperty(p->transport, prop) : configAddProperty(p->config, prop);
  if (!added) {
    propertyDestroy(prop);
    return noMemory(p);
  }
  return 1;
}

// ---- Virtual hosts ------------------------------------------------------

int handleVhostGroupStart(ConfigParser* p, List* attributes) {
  // The pattern of the start handlers: test the parent, test for nesting, create the record, park
  // it in the parser, then read the attributes. The record is parked before the attributes are
  // read, so if one of them fails, configParserDestroy still finds it.
  if (!configOpen(p)) return misplaced(p, "VirtualHostGroup", "Config");
  if (p->vhostGroup != nullptr) return nested(p, "VirtualHostGroup");
  p->vhostGroup = vhostGroupCreate();
  if (p->vhostGroup == nullptr) return noMemory(p);
  VhostGroup* g = p->vhostGroup;
  return forEachAttribute(p, attributes, [p, g](const char* name, const char* value) {
    if (!equalsNoCase(name, "Name")) return ignoredAttribute(p, name);
    return vhostGroupSetName(g, value) ? true : noMemory(p) != 0;
  }) ? 1 : 0;
}

int handleVhostGroupEnd(ConfigParser* p) {
  VhostGroup* g = p->vhostGroup;
  // The field is cleared before the add, as in the other end handlers. If the add fails, the group
  // is destroyed here, and configParserDestroy does not find it a second time.
  p->vhostGroup = nullptr;
  if (!configAddVhostGroup(p->config, g)) {
    vhostGroupDestroy(g);
    return noMemory(p);
  }
  return 1;
}

int handleVhostStart(ConfigParser* p, List* attributes) {
  if (p->vhostGroup == nullptr) return misplaced(p, "VirtualHost", "VirtualHostGroup");
  if (p->vhost != nullptr) return nested(p, "VirtualHost");
  p->vhost = vhostCreate();
  if (p->vhost == nullptr) return noMemory(p);
  // Reset for each entry, so that one refused host does not take the next one with it.
  p->vhostRefused = 0;
  Vhost* v = p->vhost;
  return forEachAttribute(p, attributes, [p, v](const char* name, const char* value) {
    // A name that does not parse would leave "any host on port 80" behind,
    // silently widening the route; the entry is dropped instead.
    if (!equalsNoCase(name, "Name")) return ignoredAttribute(p, name);
    if (!vhostSetHostname(v, value)) {
      QX_LOG(ERROR, "qx_config_parser: handleVhostStart: Ignoring virtual host '%s': not a valid host[:port]", value);
      // Only marked here, because the record is still open and its end tag is yet to come.
      // handleVhostEnd destroys it, and the reading goes on without it.
      p->vhostRefused = 1;
    }
    return true;
  }) ? 1 : 0;
}

int handleVhostEnd(ConfigParser* p) {
  Vhost* v = p->vhost;
  p->vhost = nullptr;
  if (p->vhostRefused) {
    p->vhostRefused = 0;
    vhostDestroy(v);
    // A refused host is a success for the reader: the group simply has one entry less.
    return 1;
  }
  if (!vhostGroupAddVhost(p->vhostGroup, v)) {
    vhostDestroy(v);
    return noMemory(p);
  }
  return 1;
}

// ---- URIs ---------------------------------------------------------------

int handleUriGroupStart(ConfigParser* p, List* attributes) {
  if (!configOpen(p)) return misplaced(p, "UriGroup", "Config");
  if (p->uriGroup != nullptr) return nested(p, "UriGroup");
  p->uriGroup = uriGroupCreate();
  if (p->uriGroup == nullptr) return noMemory(p);
  UriGroup* g = p->uriGroup;
  return forEachAttribute(p, attributes, [p, g](const char* name, const char* value) {
    if (!equalsNoCase(name, "Name")) return ignoredAttribute(p, name);
    return uriGroupSetName(g, value) ? true : noMemory(p) != 0;
  }) ? 1 : 0;
}

int handleUriGroupEnd(ConfigParser* p) {
  UriGroup* g = p->uriGroup;
  p->uriGroup = nullptr;
  if (!configAddUriGroup(p->config, g)) {
    uriGroupDestroy(g);
    return noMemory(p);
  }
  return 1;
}

// A Uri needs just an open UriGroup, which in turn was only opened inside an open Config. Wildcard
// names get their exact companions later, in addExactMatchUris.
int handleUriStart(ConfigParser* p, List* attributes) {
  if (p->uriGroup == nullptr) return misplaced(p, "Uri", "UriGroup");
  if (p->uri != nullptr) return nested(p, "Uri");
  p->uri = uriCreate();
  if (p->uri == nullptr) return noMemory(p);
  Uri* u = p->uri;
  return forEachAttribute(p, attributes, [p, u](const char* name, const char* value) {
    if (equalsNoCase(name, "Name")) {
      uriSetName(u, value);
    } else if (equalsNoCase(name, "AffinityCookie")) {
      if (!uriSetAffinityCookie(u, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "AffinityURLIdentifier")) {
      if (!uriSetAffinityURL(u, value)) return noMemory(p) != 0;
    } else {
      return ignoredAttribute(p, name);
    }
    return true;
  }) ? 1 : 0;
}

int handleUriEnd(ConfigParser* p) {
  Uri* u = p->uri;
  p->uri = nullptr;
  // Once added, the Uri belongs to the group; until then a failure has to destroy it here.
  if (!uriGroupAddUri(p->uriGroup, u)) {
    uriDestroy(u);
    return noMemory(p);
  }
  return 1;
}

// ---- Server groups and servers -------------------------------------------

// Kilobytes that fit an int once multiplied by 1024.
constexpr int kMostKilobytes = INT_MAX / 1024;

// Reads both ServerCluster and ServerGroup tags, which elementOf maps to the same element;
// messages speak of ServerCluster either way.
int handleServerGroupStart(ConfigParser* p, List* attributes) {
  if (!configOpen(p)) return misplaced(p, "ServerCluster", "Config");
  if (p->serverGroup != nullptr) return nested(p, "ServerCluster");
  p->serverGroup = serverGroupCreate();
  if (p->serverGroup == nullptr) return noMemory(p);
  ServerGroup* g = p->serverGroup;
  Config* c = p->config;
  return forEachAttribute(p, attributes, [p, g, c](const char* name, const char* value) {
    if (equalsNoCase(name, "Name")) {
      if (!serverGroupSetName(g, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "RetryInterval")) {
      serverGroupSetRetryInterval(g, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "ServerIOTimeoutRetry")) {
      serverGroupSetServerIOTimeoutRetry(g, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "RemoveSpecialHeaders")) {
      // Read with falseFlagAttribute, like CloneSeparatorChange and IgnoreAffinityRequests, so a
      // value that is neither True nor False turns the setting on.
      serverGroupSetRemoveSpecialHeaders(g, falseFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "CloneSeparatorChange")) {
      serverGroupSetCloneSeparatorChange(g, falseFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "LoadBalance")) {
      if (equalsNoCase(value, "Round Robin")) {
        serverGroupSetLoadBalance(g, kLoadBalanceRoundRobin);
      } else if (equalsNoCase(value, "Random")) {
        serverGroupSetLoadBalance(g, kLoadBalanceRandom);
      } else {
        // No setter is called, so the group keeps the balancing it had before this attribute.
        finding(p, LOG_WARNING, "ServerCluster LoadBalance=\"%s\" is neither Round Robin nor Random; it is ignored", value);
      }
    } else if (equalsNoCase(name, "IgnoreAffinityRequests")) {
      serverGroupSetIgnoreAffinityRequests(g, falseFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "PostSizeLimit")) {
      // Beyond this the size in bytes would wrap, possibly into "no limit".
      const int kilobytes = numberAttribute(p, name, value);
      // The limit is 2147483647 / 1024 = 2097151. One kilobyte more would be 2147483648 bytes, one
      // past the largest int. The setter is given kilobytes, and negative values pass this test.
      if (kilobytes > kMostKilobytes) {
        QX_LOG(ERROR, "qx_config_parser: handleServerGroupStart: PostSizeLimit %d is larger than %d kilobytes; ignored",
               kilobytes, kMostKilobytes);
      } else {
        serverGroupSetPostSizeLimit(g, kilobytes);
      }
    } else if (equalsNoCase(name, "PostBufferSize")) {
      // A negative size would make every body buffered whatever its length.
      const int kilobytes = numberAttribute(p, name, value);
      if (kilobytes < 0 || kilobytes > kMostKilobytes) {
        QX_LOG(ERROR,
               "qx_config_parser: handleServerGroupStart: PostBufferSize %d is not between 0 and %d kilobytes; ignored",
               kilobytes, kMostKilobytes);
      } else {
        // Converted to bytes here, unlike PostSizeLimit: 64 becomes 65536. The range test above
        // keeps the product within an int.
        serverGroupSetPostBufferSize(g, kilobytes * 1024);
      }
    } else if (equalsNoCase(name, "GetDWLMTable")) {
      serverGroupSetGetDWLMTable(g, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "RetryNonIdempotent")) {
      serverGroupSetRetryNonIdempotent(g, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "ContinueTimeout")) {
      serverGroupSetContinueTimeout(g, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "TryAllWhenAllDown")) {
      serverGroupSetTryAllWhenAllDown(g, trueFlagAttribute(p, name, value));
    } else {
      ignoredAttribute(p, name);
    }
    // Hands the two Config-wide flags down to the group. This runs for each attribute of the
    // element, and the repeats write the same values, since the Config's attributes were complete
    // before the group began.
    serverGroupSetFailoverToNext(g, configGetFailoverToNext(c));
    serverGroupSetMarkBusyDown(g, configGetMarkBusyDown(c));
    return true;
  }) ? 1 : 0;
}

// Binary greatest common divisor of two positive numbers.
int binaryGcd(int a, int b) {
  unsigned x = static_cast<unsigned>(a);
  unsigned y = static_cast<unsigned>(b);
  // A zero gives the other number back. normalizeServerGroupWeights relies on this by starting its
  // running divisor at 0.
  if (x == 0) return static_cast<int>(y);
  if (y == 0) return static_cast<int>(x);
  int shift = 0;
  // Takes out the factors of two that both numbers share and counts them, to be put back at the
  // end. For 12 and 18 this leaves 6 and 9 with shift 1.
  while (((x | y) & 1u) == 0) {
    x >>= 1;
    y >>= 1;
    ++shift;
  }
  while ((x & 1u) == 0) x >>= 1;
  // x is odd at the top of each round and y is made odd, so their difference is even and can be
  // halved again. The swap keeps the subtraction from going below zero. From 3 and 9: y becomes 6,
  // then 3, then 0; x is 3, and 3 << 1 gives 6, the divisor of 12 and 18.
  do {
    while ((y & 1u) == 0) y >>= 1;
    if (x > y) std::swap(x, y);
    y -= x;
  } while (y != 0);
  return static_cast<int>(x << shift);
}

// Reduces the weights by their common divisor. Zero weights take part as the
// first non-zero weight, so they neither spoil the divisor nor change.
void normalizeServerGroupWeights(ServerGroup* group) {
  std::vector<Server*> servers;
  std::vector<int> weights;
  std::vector<int> forDivisor;
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(group, &c); s != nullptr; s = serverGroupGetNextServer(group, &c)) {
    servers.push_back(s);
    weights.push_back(serverGetMaxWeight(s));
  }
  // A single weight has nothing to be in proportion to, so it keeps the value from the file.
  if (servers.size() < 2) return;
  forDivisor = weights;
  int firstNonZero = 0;
  for (int w : forDivisor) {
    if (w != 0) {
      firstNonZero = w;
      break;
    }
  }
  // Stays 1 when all weights are zero, so that the division below leaves them alone and never
  // divides by zero.
  int divisor = 1;
  if (firstNonZero != 0) {
    divisor = 0;
    for (int& w : forDivisor) {
      if (w == 0) w = firstNonZero;
      // Example with weights 0, 4 and 6: the zero counts as 4, and the divisor goes from 0 to 4,
      // stays 4, then becomes 2. The weights end up as 0, 2 and 3.
      divisor = binaryGcd(divisor, w);
    }
  }
  // Divides the weights as they were read, not the copy in which zeros were replaced, so a zero
  // weight remains zero.
  for (size_t i = 0; i < servers.size(); ++i) serverSetMaxWeight(servers[i], weights[i] / divisor);
  QX_LOG(DEBUG, "qx_config_parser: normalizeServerGroupWeights: Weights for %s reduced by %d.",
         text(serverGroupGetName(group)), divisor);
}

// Closes the group once all its Servers have been seen. This is the earliest point at which
// weights can be compared and a lone server recognised.
int handleServerGroupEnd(ConfigParser* p) {
  ServerGroup* g = p->serverGroup;
  p->serverGroup = nullptr;
  ListCursor c;
  Server* first = serverGroupGetFirstServer(g, &c);
  // Servers without a usable transport were left out at their own end tags, so a group can be
  // empty here although the file lists servers in it. That refuses the file.
  if (first == nullptr) {
    QX_LOG(ERROR, "qx_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers");
    serverGroupDestroy(g);
    return configError(p);
  }
  normalizeServerGroupWeights(g);
  // The cursor still stands at the first Server, so no next one means that it is alone. With no
  // other server to turn to, it is set to ignore being marked down.
  if (serverGroupGetNextServer(g, &c) == nullptr) serverSetIgnoreMarkDown(first, 1);
  if (!configAddServerGroup(p->config, g)) {
    serverGroupDestroy(g);
    return noMemory(p);
  }
  return 1;
}

// Serves two meanings of the tag. Inside PrimaryServers or BackupServers it is a reference, of
// which only the name is recorded; elsewhere in the group it defines a Server. ClusterAddress
// comes here too, and element carries the tag's own name for the messages.
int handleServerStart(ConfigParser* p, List* attributes, const char* element) {
  if (p->serverGroup == nullptr) return misplaced(p, element, "ServerCluster");
  ServerGroup* g = p->serverGroup;
  if (p->inPrimaryServers || p->inBackupServers) {
    const int primary = p->inPrimaryServers;
    return forEachAttribute(p, attributes, [p, g, primary, element](const char* name, const char* value) {
      if (!equalsNoCase(name, "Name")) {
        // Other settings belong to the definition of the server, so in a reference they are
        // reported and skipped.
        finding(p, LOG_WARNING, "%s in %s takes only a Name; its %s is ignored", element,
                primary ? "PrimaryServers" : "BackupServers", name);
        return true;
      }
      const int added = primary ? serverGroupAddPrimaryServerName(g, value) : serverGroupAddBackupServerName(g, value);
      if (!added) return noMemory(p) != 0;
      // The name is looked up only at the end of Config. The line is noted now so that a name
      // without a server can still be reported where it was written.
      rememberLine(p, g, primary ? kLinkPrimaryServer : kLinkBackupServer, value);
      return true;
    }) ? 1 : 0;
  }
  if (p->server != nullptr) return nested(p, element);
  p->server = serverCreate();
  if (p->server == nullptr) return noMemory(p);
  // Cleared for each new Server; handleTransportEnd sets it when a transport of this one cannot be
  // added.
  p->serverFailed = 0;
  Server* s = p->server;
  return forEachAttribute(p, attributes, [p, s](const char* name, const char* value) {
    if (equalsNoCase(name, "Name")) {
      if (!serverSetName(s, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "CloneID")) {
      if (!serverSetCloneID(s, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "LoadBalanceWeight")) {
      const int weight = numberAttribute(p, name, value);
      // A negative weight refuses the file instead of falling back to a default. Zero passes, and
      // the weight reduction leaves it at zero.
      if (weight < 0) {
        QX_LOG(ERROR, "qx_config_parser: handleServerStart: %s must be a positive integer: %d", name, weight);
        return configError(p) != 0;
      }
      serverSetMaxWeight(s, weight);
    } else if (equalsNoCase(name, "WaitForContinue")) {
      serverSetWaitForContinue(s, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "ExtendedHandshake")) {
      serverSetExtendedHandshake(s, trueFlagAttribute(p, name, value));
    } else if (equalsNoCase(name, "ConnectTimeout")) {
      serverSetConnectTimeout(s, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "ServerIOTimeout")) {
      serverSetServerIOTimeout(s, numberAttribute(p, name, value));
    } else if (equalsNoCase(name, "MaxConnections")) {
      serverSetMaxConnections(s, numberAttribute(p, name, value));
    } else {
      return ignoredAttribute(p, name);
    }
    return true;
  }) ? 1 : 0;
}

// Takes the open Server for its end tag; null while only names are recorded.
// A server whose transport did not resolve (with IgnoreDNSFailures) is
// destroyed here.
Server* takeServer(ConfigParser* p) {
  // The end tag of a reference: no record was created for it at its start tag.
  if (p->inPrimaryServers || p->inBackupServers) return nullptr;
  Server* s = p->server;
  p->server = nullptr;
  if (p->serverFailed) {
    // Reset together with the destruction, so that the failure of one server does not reach the
    // next.
    p->serverFailed = 0;
    destroyServer(s);
    return nullptr;
  }
  return s;
}

// A server without a transport (none given, or its HTTPS ones skipped
// because their security set-up failed) can take no request; left in its
// group it would still be picked, and every request sent to it would spend
// an attempt there.
bool hasUsableTransport(const Server* s) {
  return serverGetHttpTransportCount(s) > 0 || serverGetHttpsTransportCount(s) > 0;
}

int handleServerEnd(ConfigParser* p) {
  Server* s = takeServer(p);
  // Either a mere reference or a server dropped for a failed transport; neither is an error.
  if (s == nullptr) return 1;
  if (!hasUsableTransport(s)) {
    QX_LOG(WARNING,
           "qx_config_parser: handleServerEnd: Server %s has no usable transport; it is left out of server "
           "group %s",
           text(serverGetName(s)), text(serverGroupGetName(p->serverGroup)));
    destroyServer(s);
    return 1;
  }
  // Passes the Server to the group. It comes after the transport test, so every Server in a group
  // has at least one HTTP or HTTPS transport.
  if (!serverGroupAddServer(p->serverGroup, s)) {
    destroyServer(s);
    return noMemory(p);
  }
  return 1;
}

int handleClusterAddressEnd(ConfigParser* p) {
  Server* s = takeServer(p);
  if (s == nullptr) return 1;
  if (!hasUsableTransport(s)) {
    QX_LOG(WARNING,
           "qx_config_parser: handleClusterAddressEnd: Cluster address %s has no usable transport; server "
           "group %s balances over its own servers",
           text(serverGetName(s)), text(serverGroupGetName(p->serverGroup)));
    destroyServer(s);
    return 1;
  }
  // Set beside the group's servers, not added to them, so the address takes no part in the weight
  // reduction and does not count when handleServerGroupEnd looks for an empty group.
  serverGroupSetClusterAddress(p->serverGroup, s);
  return 1;
}

// Opens a list of references. The flag set here changes how handleServerStart and takeServer treat
// a Server tag, and endElement clears it at the end tag.
int handleServerListStart(ConfigParser* p, List* attributes, int primary) {
  const char* element = primary ? "PrimaryServers" : "BackupServers";
  if (p->serverGroup == nullptr) return misplaced(p, element, "ServerCluster");
  forEachAttribute(p, attributes, [p](const char* name, const char*) { return ignoredAttribute(p, name); });
  // The two lists exclude each other as well as themselves, since a name must belong to exactly
  // one of them.
  if (p->inPrimaryServers || p->inBackupServers) return nested(p, element);
  const int created = primary ? serverGroupCreatePrimaryServerNameList(p->serverGroup)
                              : serverGroupCreateBackupServerNameList(p->serverGroup);
  if (!created) return noMemory(p);
  (primary ? p->inPrimaryServers : p->inBackupServers) = 1;
  return 1;
}

// ---- Transports ---------------------------------------------------------

int handleTransportStart(ConfigParser* p, List* attributes) {
  // The flags are tested too, because a Server inside one of the lists is only a name and has no
  // record that could hold a transport.
  if (p->server == nullptr || p->inPrimaryServers || p->inBackupServers)
    return misplaced(p, "Transport", "Server or ClusterAddress");
  if (p->transport != nullptr) return nested(p, "Transport");
  p->transport = transportCreate();
  if (p->transport == nullptr) return noMemory(p);
  Transport* t = p->transport;
  bool sawTTL = false;
  const char* portText = nullptr;
  // Starts as the element's line, which is where a missing Port is reported.
  int portLine = p->line;
  const bool ok = forEachAttribute(p, attributes, [p, t, &sawTTL, &portText, &portLine](const char* name, const char* value) {
    if (equalsNoCase(name, "Hostname")) {
      if (!transportSetHostname(t, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "Port")) {
      // Uses readNumber directly and not numberAttribute: the port is judged once after the walk,
      // so "abc" gives one message about the port range instead of two.
      transportSetPort(t, readNumber(value).value);
      portText = value;
      portLine = p->line;
    } else if (equalsNoCase(name, "Protocol")) {
      if (!equalsNoCase(value, "http") && !equalsNoCase(value, "https"))
        finding(p, LOG_WARNING, "Transport Protocol=\"%s\" is neither http nor https; the transport is plain http", value);
      // Called for an unknown protocol as well, after the warning; only a false return, taken as
      // out of memory, stops the reading.
      if (!transportSetProtocol(t, value)) return noMemory(p) != 0;
    } else if (equalsNoCase(name, "ConnectionTTL")) {
      transportSetConnectionTTL(t, numberAttribute(p, name, value));
      sawTTL = true;
    } else {
      return ignoredAttribute(p, name);
    }
    return true;
  });
  if (!ok) return 0;
  // The default for an element that has attributes but no ConnectionTTL. It is set after the walk,
  // so it cannot overwrite a value from the file.
  if (attributes != nullptr && !sawTTL) transportSetConnectionTTL(t, 28);
  // Connections to any other port fail on every request.
  const int port = transportGetPort(t);
  // "abc" reads as 0 and "70000" as 70000; both are reported as an ERROR at the line of the
  // attribute. The transport is kept and the reading goes on.
  if (port < 1 || port > 65535) {
    const int elementLine = p->line;
    p->line = portLine;
    if (portText != nullptr) {
      finding(p, LOG_ERROR, "Transport Port=\"%s\" is not a port number from 1 to 65535", portText);
    } else {
      finding(p, LOG_ERROR, "Transport has no Port");
    }
    p->line = elementLine;
  }
  return 1;
}

// Adds the transport to the open Server at the end tag, when its nested Property elements have
// been read and can be used for the security set-up.
int handleTransportEnd(ConfigParser* p) {
  Transport* t = p->transport;
  p->transport = nullptr;
  // Noted before the transport is added, so one whose set-up fails counts too. The toolkit check
  // in handleConfigEnd is then skipped and the problem is not reported twice.
  if (equalsNoCase(transportGetProtocol(t), "https")) p->sawHttpsTransport = 1;
  Config* c = p->config;
  // Gathers the Config's security settings for one call. They are attributes of Config and so are
  // complete by now.
  const TransportSecuritySettings security{c->securityEnvironments, configGetSSLConsolidate(c),
                                           configGetSSLPKCSDriver(c), configGetSSLPKCSPassword(c),
                                           configGetStrictSecurity(c)};
  // On success the Server has the transport; on failure it is still ours and is destroyed on the
  // next line.
  if (serverAddTransport(p->server, t, &security)) return 1;
  transportDestroy(t);
  if (!p->ignoreDNSFailures) return configError(p);
  // With IgnoreDNSFailures a failed transport costs the whole Server, not just the transport:
  // takeServer destroys it at its end tag and the file is still accepted.
  p->serverFailed = 1;
  return 1;
}

// ---- Routes -------------------------------------------------------------

int handleRouteStart(ConfigParser* p, List* attributes) {
  if (!configOpen(p)) return misplaced(p, "Route", "Config");
  if (p->route != nullptr) return nested(p, "Route");
  p->route = routeCreate();
  if (p->route == nullptr) return noMemory(p);
  Route* r = p->route;
  // Stores only the names. The groups may be written further down in the file, so
  // resolveConfigRoutes looks them up at the end of Config.
  return forEachAttribute(p, attributes, [p, r](const char* name, const char* value) {
    int ok = 1;
    if (equalsNoCase(name, "VirtualHostGroup")) {
      ok = routeSetVhostGroupName(r, value);
    } else if (equalsNoCase(name, "UriGroup")) {
      ok = routeSetUriGroupName(r, value);
    } else if (equalsNoCase(name, "ServerGroup") || equalsNoCase(name, "ServerCluster")) {
      ok = routeSetServerGroupName(r, value);
    } else {
      return ignoredAttribute(p, name);
    }
    // A setter that fails is recorded as a configuration error, which ends the walk.
    return ok ? true : configError(p) != 0;
  }) ? 1 : 0;
}

int handleRouteEnd(ConfigParser* p) {
  Route* r = p->route;
  p->route = nullptr;
  if (!configAddRoute(p->config, r)) {
    routeDestroy(r);
    return noMemory(p);
  }
  // Noted only once the Config has the route, under the route's address, which is the key
  // resolveConfigRoutes asks with.
  rememberLine(p, r, kLinkRoute, nullptr);
  return 1;
}

// ---- Trusted proxies ------------------------------------------------------

int handleTproxyGroupStart(ConfigParser* p, List* attributes) {
  if (!configOpen(p)) return misplaced(p, "TrustedProxyGroup", "Config");
  // The element has no attributes of its own, so each one found is reported. The result does not
  // matter, as ignoredAttribute never stops the walk.
  forEachAttribute(p, attributes, [p](const char* name, const char*) { return ignoredAttribute(p, name); });
  if (p->tproxyGroup != nullptr) return nested(p, "TrustedProxyGroup");
  p->tproxyGroup = tproxyGroupCreate();
  return p->tproxyGroup != nullptr ? 1 : noMemory(p);
}

int handleTproxyGroupEnd(ConfigParser* p) {
  TproxyGroup* g = p->tproxyGroup;
  p->tproxyGroup = nullptr;
  if (!configAddTproxyGroup(p->config, g)) {
    tproxyGroupDestroy(g);
    return noMemory(p);
  }
  return 1;
}

int handleTproxyStart(ConfigParser* p, List* attributes) {
  if (p->tproxyGroup == nullptr) return misplaced(p, "TrustedProxy", "TrustedProxyGroup");
  if (p->tproxy != nullptr) return nested(p, "TrustedProxy");
  p->tproxy = tproxyCreate();
  if (p->tproxy == nullptr) return noMemory(p);
  p->tproxyRefused = 0;
  Tproxy* t = p->tproxy;
  return forEachAttribute(p, attributes, [p, t](const char* name, const char* value) {
    if (!equalsNoCase(name, "Name")) return ignoredAttribute(p, name);
    // Marked here and acted on at the end tag, as for virtual hosts, but with the opposite
    // outcome.
    if (!tproxySetHostname(t, value)) p->tproxyRefused = 1;
    return true;
  }) ? 1 : 0;
}

int handleTproxyEnd(ConfigParser* p) {
  Tproxy* t = p->tproxy;
  p->tproxy = nullptr;
  // A virtual host that does not parse is dropped; a trusted proxy that does not parse refuses the
  // whole file.
  if (p->tproxyRefused) {
    p->tproxyRefused = 0;
    tproxyDestroy(t);
    return configError(p);
  }
  if (!tproxyGroupAddTproxy(p->tproxyGroup, t)) {
    tproxyDestroy(t);
    return noMemory(p);
  }
  return 1;
}

// ---- Request metrics ------------------------------------------------------

int handleReqMetricsStart(ConfigParser* p, List* attributes) {
  if (!configOpen(p)) return misplaced(p, "RequestMetrics", "Config");
  if (p->reqMetrics != nullptr) return nested(p, "RequestMetrics");
  // Kept apart from the Config until the end tag, so that filters gathers under this record and an
  // earlier RequestMetrics stays in force meanwhile.
  p->reqMetrics = reqMetricsCreate();
  if (p->reqMetrics == nullptr) return noMemory(p);
  QXReqMetrics* rm = p->reqMetrics;
  return forEachAttribute(p, attributes, [p, rm](const char* name, const char* value) {
    int ok = 1;
    if (equalsNoCase(name, "rmEnabled")) {
      ok = reqMetricsSetRmEnabled(rm, value);
    } else if (equalsNoCase(name, "armEnabled")) {
      ok = reqMetricsSetArmEnabled(rm, value);
    } else if (equalsNoCase(name, "loggingEnabled")) {
      ok = reqMetricsSetLogEnabled(rm, value);
    } else if (equalsNoCase(name, "traceLevel")) {
      ok = reqMetricsSetTraceLevel(rm, value);
    } else {
      return ignoredAttribute(p, name);
    }
    // The setters check the values themselves; one they do not take refuses the file, whereas an
    // unknown attribute is only ignored.
    return ok ? true : configError(p) != 0;
  }) ? 1 : 0;
}

int handleReqMetricsEnd(ConfigParser* p) {
  QXReqMetrics* rm = p->reqMetrics;
  p->reqMetrics = nullptr;
  // A later RequestMetrics element replaces an earlier one.
  reqMetricsDestroy(configGetReqMetrics(p->config));
  // Comes after the earlier record was fetched and destroyed, because from here on the Config
  // returns the new one.
  configSetReqMetrics(p->config, rm);
  reqMetricsLogConfig(rm);
  return 1;
}

int handleFiltersStart(ConfigParser* p, List* attributes) {
  // Filters belong to the open RequestMetrics record. One that stands directly in Config is
  // refused, as it would have nothing to be attached to.
  if (p->reqMetrics == nullptr) return misplaced(p, "filters", "RequestMetrics");
  if (p->filter != nullptr) return nested(p, "filters");
  p->filter = reqMetricsFilterCreate();
  if (p->filter == nullptr) return noMemory(p);
  ReqMetricsFilter* f = p->filter;
  return forEachAttribute(p, attributes, [p, f](const char* name, const char* value) {
    int ok = 1;
    if (equalsNoCase(name, "type")) {
      ok = reqMetricsSetFiltersType(f, value);
    } else if (equalsNoCase(name, "enable")) {
      ok = reqMetricsSetFiltersEnable(f, value);
    } else {
      return ignoredAttribute(p, name);
    }
    return ok ? true : configError(p) != 0;
  }) ? 1 : 0;
}

int handleFiltersEnd(ConfigParser* p) {
  ReqMetricsFilter* f = p->filter;
  p->filter = nullptr;
  // The filter joins the list only at its end tag, when its filterValues have been read into it.
  reqMetricsAddFilter(p->reqMetrics, f);
  return 1;
}

// Creates no open record: the two attributes are collected and added to the open filter at once,
// so the end tag has nothing to do.
int handleFilterValuesStart(ConfigParser* p, List* attributes) {
  if (p->filter == nullptr) return misplaced(p, "filterValues", "filters");
  const char* value = nullptr;
  // A value without an enable attribute is added as disabled. If "value" is missing, null is
  // passed on, and a false result refuses the file.
  int enable = 0;
  forEachAttribute(p, attributes, [p, &value, &enable](const char* name, const char* v) {
    if (equalsNoCase(name, "value")) {
      value = v;
    } else if (equalsNoCase(name, "enable")) {
      enable = equalsNoCase(v, "true") ? 1 : 0;
    } else {
      ignoredAttribute(p, name);
    }
    return true;
  });
  return reqMetricsAddFilterValue(p->filter, value, enable) ? 1 : configError(p);
}

// ---- Dispatch -------------------------------------------------------------

enum class Element {
  // One entry per kind of record, not per tag: ServerGroup covers two tags, and Other stands for
  // every tag that is not in the table of elementOf.
  Config, Log, Property, VhostGroup, Vhost, UriGroup, Uri, ServerGroup, Server, ClusterAddress,
  Transport, PrimaryServers, BackupServers, Route, TproxyGroup, Tproxy, ReqMetrics, Filters,
  FilterValues, Other,
};

// Start and end tags both go through this table, so they agree on the element. Names match without
// regard to case, and a name that is null or unknown gives Other.
Element elementOf(const char* name) {
  static const struct {
    const char* name;
    Element element;
  } kElements[] = {
      {"Config", Element::Config},
      {"Log", Element::Log},
      {"Property", Element::Property},
      {"VirtualHostGroup", Element::VhostGroup},
      {"VirtualHost", Element::Vhost},
      {"UriGroup", Element::UriGroup},
      {"Uri", Element::Uri},
      {"ServerCluster", Element::ServerGroup},
      {"ServerGroup", Element::ServerGroup},
      {"Server", Element::Server},
      {"ClusterAddress", Element::ClusterAddress},
      {"Transport", Element::Transport},
      {"PrimaryServers", Element::PrimaryServers},
      {"BackupServers", Element::BackupServers},
      {"Route", Element::Route},
      {"TrustedProxyGroup", Element::TproxyGroup},
      {"TrustedProxy", Element::Tproxy},
      {"RequestMetrics", Element::ReqMetrics},
      {"filters", Element::Filters},
      {"filterValues", Element::FilterValues},
  };
  for (const auto& e : kElements) {
    if (equalsNoCase(name, e.name)) return e.element;
  }
  return Element::Other;
}

// ---- The configuration dump ----------------------------------------------

// Byte ranges of the values that must not reach the log: SSLPKCSpassword
// anywhere, and the Value of a Property whose Name is a password.
std::vector<std::pair<size_t, size_t>> secretValues(const std::string& text) {
  // Scans the raw text instead of using the XML reader, because the dump needs byte positions.
  // Each range runs from the first byte of the value up to, not including, its closing quote. In
  // <Property Name="password" Value="abc"/> the value begins at 33 and the quote stands at 36, so
  // the range is 33 to 36.
  std::vector<std::pair<size_t, size_t>> secrets;
  auto isNameChar = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ':' ||
           ch == '.' || ch == '_' || ch == '-';
  };
  auto isBlank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    ++i;
    size_t start = i;
    while (i < text.size() && isNameChar(text[i])) ++i;
    const std::string tag = text.substr(start, i - start);
    bool passwordProperty = false;
    // Value may be written before Name, so its range is only remembered here and judged once the
    // whole tag has been read. npos means that no Value was seen.
    std::pair<size_t, size_t> propertyValue{std::string::npos, 0};
    // Attributes up to the tag's '>' outside quotes.
    while (i < text.size() && text[i] != '>' && text[i] != '<') {
      // Steps over blanks, slashes and anything else that cannot begin a name. Without the ++i the
      // loop would stand still here.
      if (!isNameChar(text[i])) {
        ++i;
        continue;
      }
      start = i;
      while (i < text.size() && isNameChar(text[i])) ++i;
      const std::string name = text.substr(start, i - start);
      while (i < text.size() && isBlank(text[i])) ++i;
      // A name without '=' is not an attribute with a value. The scan goes on from the current
      // character, which may already begin the next name.
      if (i >= text.size() || text[i] != '=') continue;
      ++i;
      while (i < text.size() && isBlank(text[i])) ++i;
      if (i >= text.size() || text[i] != '"') continue;
      const size_t valueStart = ++i;
      const size_t close = text.find('"', valueStart);
      // A value without its closing quote reaches to the end of the text, so a secret in it is
      // masked to the end and not left visible.
      const size_t valueEnd = close == std::string::npos ? text.size() : close;
      i = close == std::string::npos ? text.size() : close + 1;
      const std::string value = text.substr(valueStart, valueEnd - valueStart);
      if (equalsNoCase(name.c_str(), "SSLPKCSpassword")) secrets.emplace_back(valueStart, valueEnd);
      if (equalsNoCase(tag.c_str(), "Property")) {
        // Any name that ends in "password" counts, whatever its case, so "trustPassword" is
        // covered as well as "password".
        if (equalsNoCase(name.c_str(), "Name") && endsWithNoCase(value.c_str(), "password")) passwordProperty = true;
        if (equalsNoCase(name.c_str(), "Value")) propertyValue = {valueStart, valueEnd};
      }
    }
    if (passwordProperty && propertyValue.first != std::string::npos) secrets.push_back(propertyValue);
  }
  return secrets;
}

// Writes the file that was just read to the DEBUG log, line by line, with
// every secret value replaced by "*****".
void logConfigFile(const char* fileName) {
  // Tested first to save reading and scanning the file a second time when DEBUG is off.
  if (logFor(LOG_DEBUG) == nullptr) return;
  FILE* f = std::fopen(fileName, "r");
  if (f == nullptr) return;
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  std::fclose(f);

  std::vector<std::pair<size_t, size_t>> secrets = secretValues(content);
  std::string masked;
  size_t from = 0;
  // secretValues gives ranges in the order it recognises them: a Property's Value is added only at
  // the end of its tag. The copying below moves from left to right and needs them ordered by
  // position.
  std::sort(secrets.begin(), secrets.end());
  for (const auto& [begin, end] : secrets) {
    // Skips a range that begins inside one already replaced; begin - from would otherwise wrap
    // around, as both are unsigned.
    if (begin < from) continue;
    masked.append(content, from, begin - from);
    masked.append("*****");
    // Continues behind the value, at its closing quote, so the masked line keeps its quotes. The
    // mask has a fixed length and does not show how long the value was.
    from = end;
  }
  masked.append(content, from, std::string::npos);

  size_t lineStart = 0;
  while (lineStart < masked.size()) {
    size_t lineEnd = masked.find('\n', lineStart);
    // The last line may lack its newline; the end of the text then closes it, and lineStart moves
    // past the end and stops the loop.
    if (lineEnd == std::string::npos) lineEnd = masked.size();
    const std::string line = masked.substr(lineStart, lineEnd - lineStart);
    QX_LOG(DEBUG, "Config: %s", line.c_str());
    lineStart = lineEnd + 1;
  }
}

// Undoes what a refused file did to the process. A saved null means that no install root was set
// before, so the current one is cleared instead of being overwritten.
void restoreProcessSettings(ConfigParser* p) {
  configSetFipsEnable(p->savedFipsEnable);
  if (p->savedInstallRoot != nullptr) {
    configSetPluginInstallRoot(p->savedInstallRoot);
  } else {
    configClearPluginInstallRoot();
  }
}

}  // namespace

// Returns null for a null name as well as for lack of memory. The braces start every plain field
// at null or zero, which the handlers' tests for open records depend on. The file name is copied,
// so the caller's text may go away.
ConfigParser* configParserCreate(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  ConfigParser* p = new (std::nothrow) ConfigParser{};
  if (p == nullptr) return nullptr;
  p->fileName = strdup(fileName);
  if (p->fileName == nullptr) {
    delete p;
    return nullptr;
  }
  return p;
}

void configParserSetCheckOnly(ConfigParser* p, int on) {
  if (p != nullptr) p->checkOnly = on;
}

// Returns 1 when the whole file was read into a Config and 0 otherwise, with the reason in the
// status. The reader is kept after the call, since configParserDestroy releases it.
int configParserParse(ConfigParser* p) {
  if (p == nullptr) return 0;
  p->reader = sxpCreate(p->fileName);
  if (p->reader == nullptr) {
    QX_LOG(ERROR, "qx_config_parser: configParserParse: Failed to create the sxpParser object for %s", p->fileName);
    if (!p->checkOnly) {
      std::fprintf(stderr, "qx_config_parser: configParserParse: Failed to create the sxpParser object for %s\n", p->fileName);
      std::fprintf(stdout, "qx_config_parser: configParserParse: Failed to create the sxpParser object for %s\n", p->fileName);
    }
    p->status = kConfigParserNoMemory;
    return 0;
  }
  // A file that is refused must leave the process-wide settings as they were.
  p->savedFipsEnable = configGetFipsEnable();
  // Drops the copy of an earlier call on the same parser.
  std::free(p->savedInstallRoot);
  // A copy, because a PluginInstallRoot in the file may replace the text the pointer leads to.
  // Both settings are saved before sxpParse, during which the handlers may change them.
  p->savedInstallRoot = configGetPluginInstallRoot() != nullptr ? strdup(configGetPluginInstallRoot()) : nullptr;

  sxpSetStartElementHandler(p->reader, handleStartElement);
  sxpSetEndElementHandler(p->reader, handleEndElement);
  sxpSetUserData(p->reader, p);
  if (!sxpParse(p->reader)) {
    QX_LOG(ERROR, "qx_config_parser: configParserParse: Failed to parse the config file %s", p->fileName);
    // A check prints the log line itself; the copies would say it twice.
    if (!p->checkOnly) {
      std::fprintf(stderr, "qx_config_parser: configParserParse: Failed to parse the config file %s\n", p->fileName);
      std::fprintf(stdout, "qx_config_parser: configParserParse: Failed to parse the config file %s\n", p->fileName);
    }
    // Malformed XML fails in the reader without a handler having set a status, so Ok is turned
    // into a configuration error here. A status that a handler did set is kept.
    if (p->status == kConfigParserOk) p->status = kConfigParserConfigError;
    // The other way out with 0, above, needs no restoring, because no handler has run by then.
    restoreProcessSettings(p);
    return 0;
  }
  // Dumped after the reading and not before it, so it goes to the log the file itself asks for.
  logConfigFile(p->fileName);
  return 1;
}

int configParserGetStatus(const ConfigParser* p) { return p->status; }
// The parser does not give the Config up by this call: a caller who wants to keep it must pass 0
// as destroyContents to configParserDestroy.
Config* configParserGetConfig(const ConfigParser* p) { return p->config; }

// With destroyContents the Config and any record still open are destroyed; with 0 they are left
// alone, for a caller that has taken the Config. The Logger still open, the reader and the strings
// go in both cases. A null parser counts as done.
int configParserDestroy(ConfigParser* p, int destroyContents) {
  if (p == nullptr) return 1;
  if (destroyContents) {
    configDestroy(p->config);
    // Open records are not attached to anything yet; each goes on its own.
    reqMetricsFilterDestroy(p->filter);
    reqMetricsDestroy(p->reqMetrics);
    tproxyDestroy(p->tproxy);
    tproxyGroupDestroy(p->tproxyGroup);
    propertyDestroy(p->property);
    transportDestroy(p->transport);
    if (p->server != nullptr) destroyServer(p->server);
    serverGroupDestroy(p->serverGroup);
    uriDestroy(p->uri);
    uriGroupDestroy(p->uriGroup);
    vhostDestroy(p->vhost);
    vhostGroupDestroy(p->vhostGroup);
    routeDestroy(p->route);
  }
  // Still set only if the end tag of Log was not reached, since handleLogEnd clears the field. A
  // Logger that became current is therefore not touched.
  if (p->logger != nullptr) logDestroy(p->logger);
  sxpDestroy(p->reader);
  std::free(p->savedInstallRoot);
  std::free(p->fileName);
  delete p;
  return 1;
}

namespace {

// Routes each start tag to its handler and returns its result. Record handlers all rely on the
// parser's fields to know where in the file they are, not on a stack of elements.
int startElement(ConfigParser* p, const char* name, List* attributes) {
  switch (elementOf(name)) {
    case Element::Config: return handleConfigStart(p, attributes);
    case Element::Log: return handleLogStart(p, attributes);
    case Element::Property: return handlePropertyStart(p, attributes);
    case Element::VhostGroup: return handleVhostGroupStart(p, attributes);
    case Element::Vhost: return handleVhostStart(p, attributes);
    case Element::UriGroup: return handleUriGroupStart(p, attributes);
    case Element::Uri: return handleUriStart(p, attributes);
    case Element::ServerGroup: return handleServerGroupStart(p, attributes);
    case Element::Server: return handleServerStart(p, attributes, "Server");
    case Element::ClusterAddress: return handleServerStart(p, attributes, "ClusterAddress");
    case Element::Transport: return handleTransportStart(p, attributes);
    case Element::PrimaryServers: return handleServerListStart(p, attributes, 1);
    case Element::BackupServers: return handleServerListStart(p, attributes, 0);
    case Element::Route: return handleRouteStart(p, attributes);
    case Element::TproxyGroup: return handleTproxyGroupStart(p, attributes);
    case Element::Tproxy: return handleTproxyStart(p, attributes);
    case Element::ReqMetrics: return handleReqMetricsStart(p, attributes);
    case Element::Filters: return handleFiltersStart(p, attributes);
    case Element::FilterValues: return handleFilterValuesStart(p, attributes);
    case Element::Other:
      finding(p, LOG_WARNING, "unknown element %s is ignored, with what it holds", name);
      // An unknown element is no failure, so files with elements this module does not know can
      // still be read.
      return 1;
  }
  return 1;
}

int endElement(ConfigParser* p, const char* name) {
  // No Config at an end tag means that the outermost element was something else, since Config
  // creates its record at its start tag. This also keeps the end handlers from using a null
  // Config.
  if (p->config == nullptr) {
    QX_LOG(ERROR, "qx_config_parser: handleEndElement: current config is NULL");
    return configError(p);
  }
  switch (elementOf(name)) {
    case Element::Config: return handleConfigEnd(p);
    case Element::Log: return handleLogEnd(p);
    case Element::Property: return handlePropertyEnd(p);
    case Element::VhostGroup: return handleVhostGroupEnd(p);
    case Element::Vhost: return handleVhostEnd(p);
    case Element::UriGroup: return handleUriGroupEnd(p);
    case Element::Uri: return handleUriEnd(p);
    case Element::ServerGroup: return handleServerGroupEnd(p);
    case Element::Server: return handleServerEnd(p);
    case Element::ClusterAddress: return handleClusterAddressEnd(p);
    case Element::Transport: return handleTransportEnd(p);
    // Ending the list makes Server tags definitions again. The names themselves were added as they
    // were read.
    case Element::PrimaryServers: p->inPrimaryServers = 0; return 1;
    case Element::BackupServers: p->inBackupServers = 0; return 1;
    case Element::Route: return handleRouteEnd(p);
    case Element::TproxyGroup: return handleTproxyGroupEnd(p);
    case Element::Tproxy: return handleTproxyEnd(p);
    case Element::ReqMetrics: return handleReqMetricsEnd(p);
    case Element::Filters: return handleFiltersEnd(p);
    // Neither opened a record at its start tag, so there is nothing to attach.
    case Element::FilterValues:
    case Element::Other: return 1;
  }
  return 1;
}

}  // namespace

// Entry point for the reader. The element and its line are set before the handler runs, because
// findings and the check's messages read them from the parser.
int handleStartElement(const char* name, List* attributes, void* userData) {
  ConfigParser* p = static_cast<ConfigParser*>(userData);
  p->element = name;
  p->line = sxpGetElementLine(p->reader);
  const int ok = startElement(p, name, attributes);
  p->element = nullptr;
  p->line = 0;
  return ok;
}

int handleEndElement(const char* name, void* userData) {
  ConfigParser* p = static_cast<ConfigParser*>(userData);
  p->element = name;
  p->line = sxpGetElementLine(p->reader);
  // A start handler of a nested element has cleared both fields since this element began, which is
  // why they are set again for the end tag.
  const int ok = endElement(p, name);
  p->element = nullptr;
  p->line = 0;
  return ok;
}

// Accepts null so that the check's callback can ask at any time, also after it has let go of its
// parser. Callers take 0 as "no line".
int configParserGetLine(const ConfigParser* p) { return p != nullptr ? p->line : 0; }

// ConfigParser: one reading of the configuration file into a Config. It hands
// its start and end handlers to the XML reader; start tags create records and
// apply their attributes, end tags attach them to their parents, and the end
// of Config links routes and server lists by name. Runs on one thread, under
// the engine's configuration lock. Until a reading succeeds the parser owns
// every record it made; after success the Config belongs to the caller.
#pragma once

#include <string>
#include <vector>

#include "foundation/list.h"

struct Config;
struct Logger;
struct Property;
struct QXReqMetrics;
struct ReqMetricsFilter;
struct Route;
struct Server;
struct ServerGroup;
struct SxpParser;
struct TproxyGroup;
struct Tproxy;
struct Transport;
struct Uri;
struct UriGroup;
struct Vhost;
struct VhostGroup;

// Reading statuses.
enum { kConfigParserOk = 0, kConfigParserNoMemory = 3, kConfigParserConfigError = 4 };

// Where a record that is linked by name at the end of Config stands in the
// file, so that a name that does not resolve is reported at its own line.
struct ConfigParserRecordLine {
  const void* owner;  // the Route, or the ServerCluster of a listed server name
  int kind;           // which link: see config_parser.cc
  std::string name;   // the listed server name; empty for a Route
  int line;
};

struct ConfigParser {
  char* fileName;
  int inPrimaryServers;
  int inBackupServers;
  int ignoreDNSFailures;
  int serverFailed;      // a transport of the open server did not resolve: drop it
  int status;
  Config* config;
  int configEnded;       // the Config end tag has run: nothing more may be added
  Logger* logger;        // the open Log element's Logger
  int checkOnly;         // a configuration test: the Log element is read, not opened
  // The record of the innermost open element of each kind; each is cleared by
  // its end tag, so a non-null one is never attached to anything yet.
  Property* property;
  Route* route;
  Server* server;
  ServerGroup* serverGroup;
  Transport* transport;
  Uri* uri;
  UriGroup* uriGroup;
  Vhost* vhost;
  int vhostRefused;      // the open VirtualHost's name was not valid: drop it
  VhostGroup* vhostGroup;
  TproxyGroup* tproxyGroup;
  Tproxy* tproxy;
  int tproxyRefused;     // the open TrustedProxy did not resolve
  QXReqMetrics* reqMetrics;
  ReqMetricsFilter* filter;
  SxpParser* reader;
  const char* element;   // the element being handled, as the file names it; null between handlers
  int line;              // the line the reading is at (see configParserGetLine)
  int configLine;        // of the Config start tag
  int installRootLine;   // of the PluginInstallRoot Property, 0 without one
  int sawHttpsTransport; // an HTTPS transport has loaded, or tried to load, the TLS toolkit
  std::vector<ConfigParserRecordLine> recordLines;
  // Process-wide settings as they were before this reading, put back when
  // the reading fails.
  int savedFipsEnable;
  char* savedInstallRoot;
};

ConfigParser* configParserCreate(const char* fileName);
// A configuration test leaves the current Logger in place, so every message
// of the reading reaches it instead of the file the Log element names, and
// copies none of them to the console. It also reports what only matters to
// a file that is to serve: a Log file that could not be opened, no Route, a
// PluginInstallRoot without a TLS toolkit that loads.
void configParserSetCheckOnly(ConfigParser* parser, int on);
// True when the file was read into a Config; false with status 3 or 4.
int configParserParse(ConfigParser* parser);
int configParserGetStatus(const ConfigParser* parser);
// The line of the file that the message being written concerns: the element
// or attribute being handled, or the Route or listed server whose name is
// being resolved at the end of Config; 0 when there is none (between
// elements, or before the reading starts).
int configParserGetLine(const ConfigParser* parser);
Config* configParserGetConfig(const ConfigParser* parser);
// With destroyContents (after a failed reading) the Config and every record
// not yet attached to it are destroyed too. Always 1; null is accepted.
int configParserDestroy(ConfigParser* parser, int destroyContents);

// The XML reader's handlers; userData is the ConfigParser.
int handleStartElement(const char* name, List* attributes, void* userData);
int handleEndElement(const char* name, void* userData);

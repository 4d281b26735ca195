// ConfigParser: one reading of the configuration file into a Config. It hands
// its start and end handlers to the XML reader; start tags create records and
// apply their attributes, end tags attach them to their parents, and the end
// of Config links routes and server lists by name. Runs on one thread, under
// the engine's configuration lock. Until a reading succeeds the parser owns
// every record it made; after success the Config belongs to the caller.
#pragma once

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
  // Process-wide settings as they were before this reading, put back when
  // the reading fails.
  int savedFipsEnable;
  char* savedInstallRoot;
};

ConfigParser* configParserCreate(const char* fileName);
// True when the file was read into a Config; false with status 3 or 4.
// A configuration test leaves the current Logger in place, so every message
// of the reading reaches it instead of the file the Log element names.
void configParserSetCheckOnly(ConfigParser* parser, int on);
int configParserParse(ConfigParser* parser);
int configParserGetStatus(const ConfigParser* parser);
Config* configParserGetConfig(const ConfigParser* parser);
// With destroyContents (after a failed reading) the Config and every record
// not yet attached to it are destroyed too. Always 1; null is accepted.
int configParserDestroy(ConfigParser* parser, int destroyContents);

// The XML reader's handlers; userData is the ConfigParser.
int handleStartElement(const char* name, List* attributes, void* userData);
int handleEndElement(const char* name, void* userData);

// The per-request records of the engine: RequestInfo (the browser request as
// routing sees it), ExtRequestInfo (the browser's connection) and QXRequest
// (one request of the engine). Each belongs to one request thread; their
// texts live in the RequestInfo's memory pool unless a field says otherwise.
#pragma once

#include <cstdint>

struct List;
struct MPool;
struct Config;
struct VhostGroup;
struct ServerGroup;
struct Server;
struct Transport;
struct HTClient;
struct ReqMetricsDetail;
struct ReqMetricsCorrelator;
struct ArmRequest;
struct ArmApplication;

struct ExtRequestInfo {
  const char* authType;
  const char* clientCert;    // standard base64, no line breaks
  const char* cipherSuite;
  const char* isSecure;      // "true" or "false"
  const char* protocol;
  const char* remoteAddr;
  const char* remoteHost;
  const char* remoteUser;
  const char* serverName;
  const char* port;          // the logical port as decimal text
  const char* scheme;        // "HTTPS" or "HTTP"
  const char* sslSessionId;
  const char* correlator;
};

struct RequestInfo {
  const char* hostname;      // "localhost" when the request named none
  int physicalPort;          // where the web server received the request
  const char* method;
  char* uri;                 // decoded path, no query; may carry ";params", which matching cuts off in place
  const char* encodedUri;
  const char* queryString;
  int64_t requestTime;       // seconds since the epoch
  void* serverContext;       // the web-server adapter's per-request record
  ExtRequestInfo extRequestInfo;
  ReqMetricsDetail* reqMetricsDetail;
  ReqMetricsCorrelator* reqMetricsCorrelator;
  MPool* pool;
  int logicalPort;           // from the Host header, else the scheme's default
  ArmRequest* armRecord;
  ArmApplication* armObject;
  int dwlmStatus;
};

struct QXRequest {
  RequestInfo* requestInfo;
  VhostGroup* vhostGroup;
  ServerGroup* serverGroup;
  Server* server;
  Config* config;            // pinned for this request
  Transport* transport;
  HTClient* client;
  List* wlmServerList;
  const char* affinityCookie;  // the winning Uri's; owned by the Config
  const char* affinityURL;     // the winning Uri's; owned by the Config
  int rrPosition;
  int rrPickCount;
};

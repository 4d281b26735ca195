// The per-request records shared by http/, servers/ and engine/: RequestInfo
// (the browser request as routing sees it), ExtRequestInfo (the browser's
// connection) and QXRequest (one request of the engine); the functions are
// defined in engine/request.cc and engine/request_info.cc. Each belongs to one request thread; their
// texts live in the RequestInfo's memory pool unless a field says otherwise.
// A QXRequest made by requestDup lives in that pool and shares the RequestInfo
// and the pinned Config of its original: only its Stream is its own.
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
struct RouteDecision;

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
  // The Config its request pinned, from queltaBeginRequest to
  // queltaEndRequest; null outside. The web-server callbacks read settings here.
  const Config* config;
  // The route the web-server adapter's first look chose, or null; the engine
  // takes it only while it pins the Config the decision names.
  const RouteDecision* routeDecision;
  // The name of the app server that answered (cut to fit), set when the
  // request ends; empty when none did. The web-server adapter logs it.
  char servedBy[64];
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
  // The server whose retry this request's pick claimed, until the outcome
  // is recorded on it (null otherwise); only this request releases the claim.
  Server* retryClaim;
  // The marked-down servers this request tried as a last resort (bit i: the
  // group's i-th server).
  uint64_t triedMarkedDown;
};

// A RequestInfo with its own memory pool, or null.
RequestInfo* requestInfoCreate();
// Every field empty or 0, dwlmStatus kDwlmStatusInitial; for a RequestInfo its caller holds.
void requestInfoInit(RequestInfo* info);
// Destroys the pool (if any) and frees the record. Null is accepted.
void requestInfoDestroy(RequestInfo* info);
void extRequestInfoInit(ExtRequestInfo* ext);

// A QXRequest of its own (new RequestInfo and pool, the pinned current
// Config, a new HTClient), or null. For requests the engine makes itself.
QXRequest* requestCreate();
// A QXRequest from the original's pool sharing its RequestInfo and Config
// (not pinned again) with a duplicate HTClient; null on failure. Never pass it
// to requestDestroy or queltaEndRequest: end only its Stream.
QXRequest* requestDup(QXRequest* request);
// Ends a request made by requestCreate and frees it with its RequestInfo.
void requestDestroy(QXRequest* request);
// Whether the pick that just gave `server` to the request claimed its retry:
// the request's retryClaim is the server then, else null.
void requestNoteRetryClaim(QXRequest* request, Server* server);

const char* requestInfoGetHostname(const RequestInfo* info);
void requestInfoSetHostname(RequestInfo* info, const char* hostname);
int requestInfoGetPhysicalPort(const RequestInfo* info);
void requestInfoSetPhysicalPort(RequestInfo* info, int port);
const char* requestInfoGetMethod(const RequestInfo* info);
void requestInfoSetMethod(RequestInfo* info, const char* method);
char* requestInfoGetUri(const RequestInfo* info);
void requestInfoSetUri(RequestInfo* info, char* uri);
const char* requestInfoGetEncodedUri(const RequestInfo* info);
void requestInfoSetEncodedUri(RequestInfo* info, const char* encodedUri);
const char* requestInfoGetQueryString(const RequestInfo* info);
void requestInfoSetQueryString(RequestInfo* info, const char* queryString);
int64_t requestInfoGetRequestTime(const RequestInfo* info);
void requestInfoSetRequestTime(RequestInfo* info, int64_t requestTime);
void* requestInfoGetServerContext(const RequestInfo* info);
void requestInfoSetServerContext(RequestInfo* info, void* context);
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* info);
ReqMetricsDetail* requestInfoGetReqMetricsDetail(const RequestInfo* info);
void requestInfoSetReqMetricsDetail(RequestInfo* info, ReqMetricsDetail* detail);
ReqMetricsCorrelator* requestInfoGetReqMetricsCorrelator(const RequestInfo* info);
void requestInfoSetReqMetricsCorrelator(RequestInfo* info, ReqMetricsCorrelator* correlator);
MPool* requestInfoGetPool(const RequestInfo* info);
void requestInfoSetPool(RequestInfo* info, MPool* pool);
int requestInfoGetLogicalPort(const RequestInfo* info);
void requestInfoSetLogicalPort(RequestInfo* info, int port);
ArmRequest* requestInfoGetArmRecord(const RequestInfo* info);
void requestInfoSetArmRecord(RequestInfo* info, ArmRequest* record);
ArmApplication* requestInfoGetArmObject(const RequestInfo* info);
void requestInfoSetArmObject(RequestInfo* info, ArmApplication* object);
int requestInfoGetDwlmStatus(const RequestInfo* info);
void requestInfoSetDwlmStatus(RequestInfo* info, int status);

// ExtRequestInfo fields, by name.
const char* extRequestInfoGetAuthType(const ExtRequestInfo* ext);
void extRequestInfoSetAuthType(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetClientCert(const ExtRequestInfo* ext);
void extRequestInfoSetClientCert(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetCipherSuite(const ExtRequestInfo* ext);
void extRequestInfoSetCipherSuite(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetIsSecure(const ExtRequestInfo* ext);
void extRequestInfoSetIsSecure(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetProtocol(const ExtRequestInfo* ext);
void extRequestInfoSetProtocol(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetRemoteAddr(const ExtRequestInfo* ext);
void extRequestInfoSetRemoteAddr(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetRemoteHost(const ExtRequestInfo* ext);
void extRequestInfoSetRemoteHost(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetRemoteUser(const ExtRequestInfo* ext);
void extRequestInfoSetRemoteUser(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetServerName(const ExtRequestInfo* ext);
void extRequestInfoSetServerName(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetPort(const ExtRequestInfo* ext);
void extRequestInfoSetPort(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetScheme(const ExtRequestInfo* ext);
void extRequestInfoSetScheme(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetSslSessionId(const ExtRequestInfo* ext);
void extRequestInfoSetSslSessionId(ExtRequestInfo* ext, const char* value);
const char* extRequestInfoGetCorrelator(const ExtRequestInfo* ext);
void extRequestInfoSetCorrelator(ExtRequestInfo* ext, const char* value);

RequestInfo* requestGetRequestInfo(const QXRequest* request);
void requestSetRequestInfo(QXRequest* request, RequestInfo* info);
VhostGroup* requestGetVhostGroup(const QXRequest* request);
void requestSetVhostGroup(QXRequest* request, VhostGroup* group);
ServerGroup* requestGetServerGroup(const QXRequest* request);
void requestSetServerGroup(QXRequest* request, ServerGroup* group);
Server* requestGetServer(const QXRequest* request);
void requestSetServer(QXRequest* request, Server* server);
Config* requestGetConfig(const QXRequest* request);
void requestSetConfig(QXRequest* request, Config* config);
Transport* requestGetTransport(const QXRequest* request);
void requestSetTransport(QXRequest* request, Transport* transport);
HTClient* requestGetClient(const QXRequest* request);
void requestSetClient(QXRequest* request, HTClient* client);
List* requestGetWlmServerList(const QXRequest* request);
void requestSetWlmServerList(QXRequest* request, List* list);
const char* requestGetAffinityCookie(const QXRequest* request);
void requestSetAffinityCookie(QXRequest* request, const char* name);
const char* requestGetAffinityURL(const QXRequest* request);
void requestSetAffinityURL(QXRequest* request, const char* name);
int requestGetRRPosition(const QXRequest* request);
void requestSetRRPosition(QXRequest* request, int position);
int requestGetRRPickCount(const QXRequest* request);
void requestSetRRPickCount(QXRequest* request, int count);

/*
 * Sets up and frees the record of the browser request, and reads and writes its fields one at a
 * time. requestInfoCreate zeroes the record through requestInfoInit and then gives it a memory
 * pool; requestInfoDestroy releases both. In between, the setters only store what they are given:
 * they copy no text, check no range and free no earlier value. A text set here must therefore stay
 * valid as long as the record is read, which text from the record's own pool does. Nothing here
 * takes a lock.
 */
#include <cstdlib>
#include <cstring>

#include "core/request.h"
#include "engine/partition_table.h"
#include "foundation/log.h"
#include "foundation/mpool.h"

// The record is plain heap memory and not part of its own pool, so it needs a separate free when
// the pool cannot be made. A record without a pool is never returned: the result is a complete one
// or null.
RequestInfo* requestInfoCreate() {
  RequestInfo* info = static_cast<RequestInfo*>(std::malloc(sizeof(RequestInfo)));
  if (info == nullptr) {
    QX_LOG(ERROR, "qx_request_info: requestInfoCreate: malloc failed");
    return nullptr;
  }
  // Has to run before the pool is created, since it zeroes the whole record and would wipe the
  // pool pointer.
  requestInfoInit(info);
  info->pool = mpoolCreate();
  if (info->pool == nullptr) {
    QX_LOG(ERROR, "qx_request_info: requestInfoCreate: unable to create mpool");
    std::free(info);
    return nullptr;
  }
  return info;
}

// Not for a record in use: the pool pointer would be cleared without the pool being destroyed. The
// record comes out with no pool.
void requestInfoInit(RequestInfo* info) {
  std::memset(info, 0, sizeof *info);
  // Zero is not a DwlmStatus value, the first being 20, so zeroing alone would not mark the lookup
  // as not started.
  info->dwlmStatus = kDwlmStatusInitial;
}

// Accepts null, which requestDestroy passes on when requestInfoCreate failed. The pool goes first
// because its pointer is read from the record. Pointers to anything allocated from the pool, such
// as the request's texts, are dead afterwards.
void requestInfoDestroy(RequestInfo* info) {
  if (info == nullptr) return;
  mpoolDestroy(info->pool);
  std::free(info);
}

// The ExtRequestInfo inside a RequestInfo is already zeroed by requestInfoInit. After this call a
// null field means the value was not set.
void extRequestInfoInit(ExtRequestInfo* ext) { std::memset(ext, 0, sizeof *ext); }

const char* requestInfoGetHostname(const RequestInfo* info) { return info->hostname; }
void requestInfoSetHostname(RequestInfo* info, const char* hostname) { info->hostname = hostname; }
int requestInfoGetPhysicalPort(const RequestInfo* info) { return info->physicalPort; }
void requestInfoSetPhysicalPort(RequestInfo* info, int port) { info->physicalPort = port; }
const char* requestInfoGetMethod(const RequestInfo* info) { return info->method; }
void requestInfoSetMethod(RequestInfo* info, const char* method) { info->method = method; }
// Returned as writable text because matching shortens it in place. Whatever is set must be
// writable too, so not a string literal, and a length taken before matching may no longer hold
// after it.
char* requestInfoGetUri(const RequestInfo* info) { return info->uri; }
void requestInfoSetUri(RequestInfo* info, char* uri) { info->uri = uri; }
const char* requestInfoGetEncodedUri(const RequestInfo* info) { return info->encodedUri; }
void requestInfoSetEncodedUri(RequestInfo* info, const char* encodedUri) { info->encodedUri = encodedUri; }
const char* requestInfoGetQueryString(const RequestInfo* info) { return info->queryString; }
void requestInfoSetQueryString(RequestInfo* info, const char* queryString) { info->queryString = queryString; }
int64_t requestInfoGetRequestTime(const RequestInfo* info) { return info->requestTime; }
void requestInfoSetRequestTime(RequestInfo* info, int64_t requestTime) { info->requestTime = requestTime; }
// Stored untyped and never freed here; whoever set it keeps the ownership.
void* requestInfoGetServerContext(const RequestInfo* info) { return info->serverContext; }
void requestInfoSetServerContext(RequestInfo* info, void* context) { info->serverContext = context; }
// Points into the record itself, so it must not be freed and ends with the RequestInfo. Writes
// through it change the record directly.
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* info) { return &info->extRequestInfo; }
// Null means that no metrics are kept for this request; queltaReplyToBrowser tests for that before
// it adds the bytes sent.
ReqMetricsDetail* requestInfoGetReqMetricsDetail(const RequestInfo* info) { return info->reqMetricsDetail; }
void requestInfoSetReqMetricsDetail(RequestInfo* info, ReqMetricsDetail* detail) { info->reqMetricsDetail = detail; }
ReqMetricsCorrelator* requestInfoGetReqMetricsCorrelator(const RequestInfo* info) { return info->reqMetricsCorrelator; }
void requestInfoSetReqMetricsCorrelator(RequestInfo* info, ReqMetricsCorrelator* correlator) {
  info->reqMetricsCorrelator = correlator;
}
MPool* requestInfoGetPool(const RequestInfo* info) { return info->pool; }
// requestInfoDestroy destroys whichever pool is set at that time. A pool replaced here is not
// destroyed, so the caller has to keep track of it.
void requestInfoSetPool(RequestInfo* info, MPool* pool) { info->pool = pool; }
int requestInfoGetLogicalPort(const RequestInfo* info) { return info->logicalPort; }
void requestInfoSetLogicalPort(RequestInfo* info, int port) { info->logicalPort = port; }
ArmRequest* requestInfoGetArmRecord(const RequestInfo* info) { return info->armRecord; }
void requestInfoSetArmRecord(RequestInfo* info, ArmRequest* record) { info->armRecord = record; }
ArmApplication* requestInfoGetArmObject(const RequestInfo* info) { return info->armObject; }
void requestInfoSetArmObject(RequestInfo* info, ArmApplication* object) { info->armObject = object; }
// A plain int that should hold a DwlmStatus value; the setter does not check it.
int requestInfoGetDwlmStatus(const RequestInfo* info) { return info->dwlmStatus; }
void requestInfoSetDwlmStatus(RequestInfo* info, int status) { info->dwlmStatus = status; }

const char* extRequestInfoGetAuthType(const ExtRequestInfo* ext) { return ext->authType; }
void extRequestInfoSetAuthType(ExtRequestInfo* ext, const char* value) { ext->authType = value; }
const char* extRequestInfoGetClientCert(const ExtRequestInfo* ext) { return ext->clientCert; }
void extRequestInfoSetClientCert(ExtRequestInfo* ext, const char* value) { ext->clientCert = value; }
const char* extRequestInfoGetCipherSuite(const ExtRequestInfo* ext) { return ext->cipherSuite; }
void extRequestInfoSetCipherSuite(ExtRequestInfo* ext, const char* value) { ext->cipherSuite = value; }
// Text, not a flag: "false" is a non-null pointer too, so callers must compare the characters and
// not test the pointer.
const char* extRequestInfoGetIsSecure(const ExtRequestInfo* ext) { return ext->isSecure; }
void extRequestInfoSetIsSecure(ExtRequestInfo* ext, const char* value) { ext->isSecure = value; }
const char* extRequestInfoGetProtocol(const ExtRequestInfo* ext) { return ext->protocol; }
void extRequestInfoSetProtocol(ExtRequestInfo* ext, const char* value) { ext->protocol = value; }
const char* extRequestInfoGetRemoteAddr(const ExtRequestInfo* ext) { return ext->remoteAddr; }
void extRequestInfoSetRemoteAddr(ExtRequestInfo* ext, const char* value) { ext->remoteAddr = value; }
const char* extRequestInfoGetRemoteHost(const ExtRequestInfo* ext) { return ext->remoteHost; }
void extRequestInfoSetRemoteHost(ExtRequestInfo* ext, const char* value) { ext->remoteHost = value; }
const char* extRequestInfoGetRemoteUser(const ExtRequestInfo* ext) { return ext->remoteUser; }
void extRequestInfoSetRemoteUser(ExtRequestInfo* ext, const char* value) { ext->remoteUser = value; }
const char* extRequestInfoGetServerName(const ExtRequestInfo* ext) { return ext->serverName; }
void extRequestInfoSetServerName(ExtRequestInfo* ext, const char* value) { ext->serverName = value; }
// Separate from the number in RequestInfo's logicalPort. Setting one does not update the other, so
// code that changes the port has to set both, for example 443 and "443".
const char* extRequestInfoGetPort(const ExtRequestInfo* ext) { return ext->port; }
void extRequestInfoSetPort(ExtRequestInfo* ext, const char* value) { ext->port = value; }
const char* extRequestInfoGetScheme(const ExtRequestInfo* ext) { return ext->scheme; }
void extRequestInfoSetScheme(ExtRequestInfo* ext, const char* value) { ext->scheme = value; }
const char* extRequestInfoGetSslSessionId(const ExtRequestInfo* ext) { return ext->sslSessionId; }
void extRequestInfoSetSslSessionId(ExtRequestInfo* ext, const char* value) { ext->sslSessionId = value; }
const char* extRequestInfoGetCorrelator(const ExtRequestInfo* ext) { return ext->correlator; }
void extRequestInfoSetCorrelator(ExtRequestInfo* ext, const char* value) { ext->correlator = value; }

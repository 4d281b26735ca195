/*
 * Opens, hands over and ends the transaction that measures a request. iis_armStart gathers server
 * variables and an incoming correlator, has armStart open the transaction, puts its handle and
 * correlator into request headers, and only then stores the record in the slot. The slot owns the
 * record until iis_armStop empties it and frees the record. A slot left empty means the request is
 * not measured.
 */
#include "iis/filter_arm.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/request.h"
#include "foundation/log.h"
#include "iis/filter_variable.h"
#include "metrics/arm.h"

namespace {

// Room for 1024 characters of correlator text and the terminator.
constexpr DWORD kCorrelatorHeaderSize = 1025;

// Turns a failed read into null, so that ext tells a missing variable from an empty one.
const char* variable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size) {
  return filterReadVariable(pfc, name, buffer, size, nullptr) ? buffer : nullptr;
}

}  // namespace

void iis_armStart(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, RequestInfo* info,
                  void** slot) {
  QX_LOG(DEBUG, "iis_plugin: iis_armStart");
  ArmApplication* app = static_cast<ArmApplication*>(info->armObject);
  // ext points into these arrays, which last for this call; armStart below reads them within it.
  char remoteHost[256], remoteAddr[64], protocol[32], secure[8], user[256], serverName[256];
  ExtRequestInfo& ext = info->extRequestInfo;
  ext.remoteHost = variable(pfc, "REMOTE_HOST", remoteHost, sizeof remoteHost);
  ext.remoteAddr = variable(pfc, "REMOTE_ADDR", remoteAddr, sizeof remoteAddr);
  ext.protocol = variable(pfc, "SERVER_PROTOCOL", protocol, sizeof protocol);
  const char* isSecure = variable(pfc, "SERVER_PORT_SECURE", secure, sizeof secure);
  ext.scheme = isSecure != nullptr && std::strcmp(isSecure, "1") == 0 ? "HTTPS" : "HTTP";
  ext.remoteUser = variable(pfc, "REMOTE_USER", user, sizeof user);
  ext.serverName = variable(pfc, "SERVER_NAME", serverName, sizeof serverName);

  char incoming[kCorrelatorHeaderSize];
  DWORD size = sizeof incoming;
  const bool found = headers->GetHeader(pfc, const_cast<char*>("arm_correlator:"), incoming, &size) != FALSE;
  if (found) {
    // The reported size counts the terminator: 10 ends the text at index 9. Size 0, or one beyond
    // the buffer, falls back to its last byte.
    incoming[size > 0 && size <= sizeof incoming ? size - 1 : sizeof incoming - 1] = '\0';
    // Browser text: the Logger escapes its control bytes.
    QX_LOG(DEBUG, "iis_plugin: iis_armStart: incoming arm_correlator header found. arm_correlator : %s", incoming);
  } else if (size > sizeof incoming) {
    QX_LOG(ERROR, "qx_arm: _deStringifyCorrelator: %d: %d: %s", 20, static_cast<int>(size),
           "Incoming Correlator too large");
  } else {
    QX_LOG(DEBUG, "iis_plugin: iis_armStart: incoming arm_correlator header not found");
  }

  ArmRequest* record = armStart(app, info, found ? incoming : nullptr);
  if (record == nullptr) return;
  char handle[24];
  // Decimal, padded to 16 digits: 42 becomes 0000000000000042. The longest value, 19 digits and a
  // sign, still fits.
  std::snprintf(handle, sizeof handle, "%.16" PRId64, static_cast<int64_t>(record->startHandle));
  QX_LOG(DEBUG, "iis_plugin: checkRequest: Adding header %s %s", kHeaderStartHandle, handle);
  if (!headers->AddHeader(pfc, const_cast<char*>(kHeaderStartHandle), handle)) {
    QX_LOG(DEBUG, "iis_plugin: iis_armStart: startHandle addheader failed : %d", static_cast<int>(GetLastError()));
    // armStatusFor maps 3 to unknown. The slot is not set yet, so the record has to be freed here.
    armStop(record->startHandle, 3);
    std::free(record);
    return;
  }
  // The transaction's own correlator replaces an upstream one: the app
  // server's measurement joins this transaction, whose parent that was.
  if (record->correlator[0] != '\0') {
    char* name = const_cast<char*>("arm_correlator:");
    // A header too large to read is present all the same, so it is replaced as well, not joined by
    // a second one.
    const BOOL set = found || size > sizeof incoming ? headers->SetHeader(pfc, name, record->correlator)
                                                     : headers->AddHeader(pfc, name, record->correlator);
    if (!set) {
      QX_LOG(DEBUG, "iis_plugin: iis_armStart: correlator addheader/setheader failed : %d",
             static_cast<int>(GetLastError()));
      armStop(record->startHandle, 3);
      std::free(record);
      return;
    }
  }
  *slot = record;
}

void iis_armStop(void** slot, DWORD httpStatus) {
  // A second call finds the slot null and does nothing.
  if (slot == nullptr || *slot == nullptr) return;
  ArmRequest* record = static_cast<ArmRequest*>(*slot);
  *slot = nullptr;
  if (record->started) {
    QX_LOG(DEBUG, "iis_plugin: HttpFilterProc: tranStatus = %d, startHandle = %.16" PRIx64,
           static_cast<int>(httpStatus), static_cast<uint64_t>(record->startHandle));
    armStop(record->startHandle, static_cast<int>(httpStatus));
  }
  std::free(record);
}

// Asks only for an existing application, so that termination does not create one; armUnInitialize
// accepts null.
void iis_armTerminate() { armUnInitialize(armApplicationIfCreated()); }

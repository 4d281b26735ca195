/*
 * Measures requests through the ARM agent's library. One application record per process is created
 * under a lock and published through an atomic pointer; armStart needs it registered and retries
 * the registration when it is not. A started request gets its own zeroed record, whose handles and
 * flags armBlock and armUnBlock use, while armStop needs just the start handle. Negative agent
 * results count as failures; positive ones are logged and the work goes on.
 */
#include "metrics/arm.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/request.h"
#include "foundation/log.h"
#include "metrics/arm_library.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

// The values array in armStart must follow this order and count, since names and values are
// matched by position.
constexpr const char* kContextNames[] = {"HostInfo",   "Port",      "RemoteAddress", "Protocol",     "Scheme",
                                         "QueryString", "RemoteUser", "ServerName",    "ServerVersion"};
constexpr int kContextCount = 9;
constexpr const char kServerVersion[] = "Quelta/4";

// Guards the creation of the application and the later registration retry. It is not recursive, so
// armInitialize, which runs with it held, must not take it.
std::mutex applicationLock;
std::atomic<ArmApplication*> application{nullptr};

// A negative result is an error, a positive one a warning.
void logResult(const char* what, int step, arm_error_t rc) {
  if (rc < 0)
    QX_LOG(ERROR, "qx_arm: %s: %d: %d", what, step, static_cast<int>(rc));
  else if (rc > 0)
    QX_LOG(WARNING, "qx_arm: %s: %d: %d", what, step, static_cast<int>(rc));
}

// Keeps null out of the agent's value list and out of the host loop in armStart.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

ArmApplication* armApplicationIfCreated() { return application.load(std::memory_order_acquire); }

ArmApplication* armGetApplication() {
  // The acquire pairs with the release store below: whoever sees the pointer also sees the filled
  // record.
  if (ArmApplication* app = application.load(std::memory_order_acquire)) return app;
  std::lock_guard<std::mutex> hold(applicationLock);
  // Another thread may have created the application while this one waited for the lock.
  if (ArmApplication* app = application.load(std::memory_order_relaxed)) return app;
  // Nothing is stored in this case, so a later call tries again.
  if (armLibraryGet() == nullptr) return nullptr;
  auto* app = static_cast<ArmApplication*>(std::calloc(1, sizeof(ArmApplication)));
  if (app == nullptr) return nullptr;
  std::snprintf(app->groupName, sizeof app->groupName, "%s", "QueltaPlugin");
  char computer[256] = {};
  if (!osComputerName(computer, sizeof computer)) std::snprintf(computer, sizeof computer, "%s", "localhost");
  // The process id is padded to ten digits: 4321 gives PID=0000004321. The longest text, 255 + 5 +
  // 10 characters, fits the 300 bytes.
  std::snprintf(app->instanceName, sizeof app->instanceName, "%s/PID=%.10u", computer, osProcessId());
  QX_LOG(DEBUG, "iis_plugin: arm_IISinit pid= %08X", osProcessId());
  armInitialize(app);
  // Published even when registration failed; initialized is then 0 and armStart tries again.
  application.store(app, std::memory_order_release);
  return app;
}

// Runs three steps in order, as the second and third use the id the first one fills in. An error
// ends the sequence with initialized still 0, so a retry starts over from the first step.
void armInitialize(ArmApplication* app) {
  const ArmLibrary* arm = armLibraryGet();
  if (app == nullptr || arm == nullptr) return;
  static const arm_property_t kIdentity[] = {{"PluginType", "Quelta"}};
  arm_error_t rc = arm->registerApplication("ORQ Webserving Plugin", kIdentity, 1, 0, &app->appId);
  logResult("_armInitialize", 1, rc);
  if (rc < 0) return;
  rc = arm->startApplication(&app->appId, app->groupName, app->instanceName, 0, &app->appHandle);
  logResult("_armInitialize", 2, rc);
  if (rc < 0) return;
  rc = arm->registerTransaction(&app->appId, "WebRequest", kContextNames, kContextCount, 0, &app->tranClassId);
  logResult("_armInitialize", 3, rc);
  // Only a registered transaction class makes transactions possible.
  if (rc >= 0) app->initialized = 1;
}

// Clearing initialized makes a repeated call do nothing. The record itself is not freed, as the
// atomic pointer still refers to it.
void armUnInitialize(ArmApplication* app) {
  const ArmLibrary* arm = armLibraryGet();
  if (app == nullptr || arm == nullptr || !app->initialized) return;
  logResult("_armUnInitialize", 1, arm->destroyApplication(&app->appId, 0));
  app->initialized = 0;
}

ArmRequest* armStart(ArmApplication* app, const RequestInfo* info, const char* parent) {
  QX_LOG(DEBUG, "qx_arm: armStart: In armStart");
  const ArmLibrary* arm = armLibraryGet();
  if (app == nullptr || arm == nullptr || info == nullptr) return nullptr;
  if (!app->initialized) {
    // Serialised with the first registration: two requests must not both
    // register again.
    std::lock_guard<std::mutex> hold(applicationLock);
    if (!app->initialized) {
      armInitialize(app);
      QX_LOG(DEBUG, "qx_arm: armStart: Secondary Initialization: %d: %d", 1, app->initialized);
    }
    // This request goes unmeasured, but the next one tries the registration again.
    if (!app->initialized) {
      QX_LOG(ERROR, "qx_arm: armStart: Secondary Initialization Failed: %d", 2);
      return nullptr;
    }
  }
  const ExtRequestInfo& ext = info->extRequestInfo;
  auto* record = static_cast<ArmRequest*>(std::calloc(1, sizeof(ArmRequest)));
  if (record == nullptr) return nullptr;

  char host[512];
  size_t n = 0;
  // Upper-cased, so that Example.com and EXAMPLE.COM give the same context value. A name beyond
  // 511 characters is cut, which leaves room for the terminator.
  for (const char* h = orEmpty(info->hostname); *h != '\0' && n + 1 < sizeof host; ++h)
    host[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*h)));
  host[n] = '\0';
  char port[16];
  std::snprintf(port, sizeof port, "%d", info->logicalPort);
  const char* values[kContextCount] = {host,           port,          orEmpty(ext.remoteAddr), orEmpty(ext.protocol),
                                       orEmpty(ext.scheme), orEmpty(info->queryString), orEmpty(ext.remoteUser),
                                       orEmpty(ext.serverName), kServerVersion};

  if (parent != nullptr) {
    const int length = armDeStringifyCorrelator(parent, record->parent.opaque);
    int16_t declared = 0;
    // Text that gave no bytes skips the agent; rc 0 then leads to the invalid branch through
    // length. With 32 bytes decoded, a declared length of 24 passes and 48 is rejected.
    const arm_error_t rc = length > 0 ? arm->getCorrelatorLength(&record->parent, &declared) : 0;
    if (rc < 0) {
      QX_LOG(WARNING, "qx_arm: armStart: %d: %d: r_arm_get_correlator_length", 4, static_cast<int>(rc));
    } else if (length <= 0 || declared <= 0 || declared > length) {
      // A length beyond the bytes that came would pass the agent zeros.
      QX_LOG(WARNING, "qx_arm: armStart: %d: Invalid Parent Correlator: %s", 5, parent);
    } else {
      record->parentValid = 1;
      QX_LOG(DEBUG, "qx_arm: armStart: %d: Valid Parent Correlator: %s", 6, parent);
    }
    // Wipes bytes decoded from a rejected correlator. The transaction itself still starts, without
    // a parent.
    if (!record->parentValid) std::memset(&record->parent, 0, sizeof record->parent);
  }

  // Stays null when the agent gives no arrival time, and the start goes ahead without one.
  const arm_arrival_time_t* arrival = nullptr;
  if (arm->getArrivalTime(&record->arrival) >= 0)
    arrival = &record->arrival;
  else
    QX_LOG(WARNING, "qx_arm: armStart: %d: Invalid Arrival Time Buffer; Response time may be truncated", 7);

  arm_correlator_t current{};
  const arm_error_t rc =
      arm->startTransaction(app->appHandle, &app->tranClassId, record->parentValid ? &record->parent : nullptr, 0,
                            values, kContextCount, arrival, &record->startHandle, &current);
  if (rc < 0) {
    QX_LOG(ERROR, "qx_arm: armStart: %d: %d", 8, static_cast<int>(rc));
    std::free(record);
    return nullptr;
  }
  record->started = 1;
  QX_LOG(DEBUG, "qx_arm: armStart: %d: %.16" PRIx64, 9, static_cast<uint64_t>(record->startHandle));
  int16_t length = 0;
  // On failure the text stays empty from calloc, and iis_armStart then leaves the arm_correlator
  // header as it came.
  if (arm->getCorrelatorLength(&current, &length) >= 0 && length > 0)
    armStringifyCorrelator(current.opaque, length, record->correlator, sizeof record->correlator);
  return record;
}

int armStatusFor(int httpStatus) {
  // Tested first, because 3 would otherwise count as good, as 0 and 399 do. 404 gives failed, 503
  // aborted.
  if (httpStatus == 3) return ARM_STATUS_UNKNOWN;
  if (httpStatus < 400) return ARM_STATUS_GOOD;
  if (httpStatus < 500) return ARM_STATUS_FAILED;
  return ARM_STATUS_ABORTED;
}

void armStop(arm_handle_t startHandle, int httpStatus) {
  const ArmLibrary* arm = armLibraryGet();
  if (arm == nullptr) return;
  logResult("armStop", 1, arm->stopTransaction(startHandle, armStatusFor(httpStatus), 0));
}

void armBlock(ArmRequest* request) {
  // A second block would overwrite blockHandle, which armUnBlock needs to end the first.
  if (request == nullptr || !request->started || request->blocked) return;
  const ArmLibrary* arm = armLibraryGet();
  if (arm == nullptr) return;
  const arm_error_t rc = arm->blockTransaction(request->startHandle, 0, &request->blockHandle);
  logResult("armBlock", 1, rc);
  // After an error blocked stays 0, so the matching armUnBlock does nothing.
  if (rc >= 0) request->blocked = 1;
}

void armUnBlock(ArmRequest* request) {
  if (request == nullptr || !request->blocked) return;
  const ArmLibrary* arm = armLibraryGet();
  if (arm == nullptr) return;
  logResult("armUnBlock", 1, arm->unblockTransaction(request->startHandle, request->blockHandle, 0));
  // Cleared even when the agent reports an error, so one block is not ended twice and the next
  // wait can block again.
  request->blocked = 0;
}

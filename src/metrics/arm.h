// ARM transactions of forwarded requests: the process's application record,
// a request's transaction from its start in the filter to its stop at the
// log notification, and the block around the waits for an app server.
// Every failure is logged and leaves the request unmeasured.
#pragma once

#include <cstdint>

#include "metrics/arm_correlator.h"
#include "quelta/arm4.h"

struct RequestInfo;

struct ArmApplication {
  arm_id_t appId;
  arm_handle_t appHandle;
  arm_id_t tranClassId;
  int initialized;
  char groupName[32];
  char instanceName[300];
};

struct ArmRequest {
  arm_correlator_t parent;
  int parentValid;
  arm_handle_t startHandle;
  arm_handle_t blockHandle;
  int started;
  int blocked;
  char correlator[kArmCorrelatorTextMax + 1];  // this transaction's, as text; empty when none
  arm_arrival_time_t arrival;
};

// The process's application, created and registered on the first call
// (later calls return it as it is); null when the agent is not loaded.
ArmApplication* armGetApplication();
// The application when one was created; never creates it.
ArmApplication* armApplicationIfCreated();
// Registers the application, starts its instance and registers the
// transaction class; initialized once a step succeeded.
void armInitialize(ArmApplication* app);
// Destroys the application with the agent (at filter termination).
void armUnInitialize(ArmApplication* app);

// Starts the transaction of a request: info carries the context values
// (host, port, query, remote address, user, protocol, scheme, server), parent
// the incoming correlator text or null. The record (malloc'ed, the caller
// frees it) or null when no transaction started.
ArmRequest* armStart(ArmApplication* app, const RequestInfo* info, const char* parent);
// The ARM status of an HTTP status: 3 stays unknown, below 400 good, 400 to
// 499 failed, 500 and above aborted.
int armStatusFor(int httpStatus);
void armStop(arm_handle_t startHandle, int httpStatus);
// Around a wait for the app server; nothing for a record that has not started.
void armBlock(ArmRequest* request);
void armUnBlock(ArmRequest* request);

// The ARM transaction of a request the filter hands to an app server: started
// when the filter takes it, held in its IISReqBlock, stopped at the log
// notification with the logged HTTP status.
#pragma once

#include "platform/isapi/httpfilt.h"

struct RequestInfo;

inline constexpr const char kHeaderStartHandle[] = "x-orq-incoming-starthandle:";

// Starts the transaction and adds "x-orq-incoming-starthandle" and the
// transaction's "arm_correlator"; *record (the IISReqBlock's slot) holds it.
// Never fails the request: a header that cannot be set stops the
// transaction again (status unknown).
void iis_armStart(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, RequestInfo* info,
                  void** record);
// Stops the slot's transaction, if any, frees it and clears the slot.
void iis_armStop(void** record, DWORD httpStatus);
// Ends the process's ARM application (filter termination).
void iis_armTerminate();

// The filter's side of the module's status page: the request is answered
// here, through the web server's own calls, and never reaches the extension
// or an app server. The client is the connection's peer (REMOTE_ADDR).
#pragma once

#include "platform/isapi/httpfilt.h"

// 1 when the request (its decoded path and its query, or null) is for the
// status page of the current Config and has been answered or refused;
// *result is then what the filter returns. 0 leaves the request untouched.
int filterAnswerStatusPage(HTTP_FILTER_CONTEXT* pfc, const char* uri, const char* query, DWORD* result);

// Error pages: the answer to a forwarded request that failed before anything
// went to the browser. The web server's own custom error, a page file from the
// error-page directory read at filter start, or the bare status line.
// Stateless; every call opens its own file.
#pragma once

#include "platform/isapi/httpext.h"

// The browser's HTTP status and its text for a non-zero engine status.
int errorPageStatusFor(int engineStatus, const char** text);

// Answers the browser with `status` and `text`; the caller has set the ECB's
// status code. Always 0: the request is over whatever the writes gave.
int sendErrorMessage(EXTENSION_CONTROL_BLOCK* ecb, int status, const char* text);
// The same with the error-page directory given (null or empty: none).
int errorPageSend(EXTENSION_CONTROL_BLOCK* ecb, const char* directory, int status, const char* text);

// The date of an HTTP head for `when` (seconds since the epoch), GMT, with
// English day and month names. out needs 30 bytes.
void errorPageFormatDate(long long when, char* out, int size);

// The extension's entry points (HttpExtensionProc) and the end of a forwarded
// request: the engine's status becomes the web server's result, the final
// chunk of a chunked answer, an error page while nothing has gone to the
// browser, or an ended connection once something has. One request thread.
#pragma once

#include "iis/callbacks.h"

// Finishes the request that `context` describes after the engine returned
// `status`: HSE_STATUS_SUCCESS, or HSE_STATUS_ERROR with the browser answered
// by an error page or its connection ended.
DWORD extensionFinishRequest(IISExtContext* context, int status);

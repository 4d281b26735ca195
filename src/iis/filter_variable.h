// Server variables as the filter reads them.
#pragma once

#include "platform/isapi/httpfilt.h"

// Reads a server variable into buffer; the text is terminated even when the
// web server filled the buffer to its last byte (empty when the read fails).
// reported, when given, gets the size the web server reported.
BOOL filterReadVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size, DWORD* reported);

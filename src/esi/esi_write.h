// Writing a page to the browser: the assembled page (its headers from the
// app server's answer or from those cached with it, the total length, each
// include replaced by the response obtained for it), the app server's answer
// streamed through unchanged when nothing was processed, or 304 when the
// browser's copy is current. Runs on the page's request thread; the bodies
// are written from the buffers the responses hold.
#pragma once

#include <cstdint>

#include "esi/esi_request.h"
#include "esi/esi_response.h"

// 0, or the status of the failing write (7: the browser has gone; 11: the
// app server's body ended early, so the browser's answer must be cut off).
int esiResponseWrite(EsiRequest* esiReq);
int esiResponseWriteBody(const EsiPageNode* node, EsiRequest* esiReq, int* counter);
int esiResponsePassThru(EsiRequest* esiReq, QXRequest* request);
// The total length of the response's own data elements.
int64_t esiResponseGetContentLength(const EsiResponse* response);
// The page's length: its data and that of every response written in place
// of its includes.
int64_t esiPageGetContentLength(const EsiPageNode* node);
int esiHdrInfoCopy(const EsiHdrInfo* info, EsiRequest* esiReq, QXRequest* request);

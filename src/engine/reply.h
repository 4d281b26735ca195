// The reply to the browser: the app server's status and headers through the
// web server's write-headers callback, then the body piece by piece from the
// app server's Stream to the write-body callback, one block in memory at a
// time. Runs on the request's thread with the request's own objects.
#pragma once

struct QXRequest;

// 0 when the whole response went out; 7 when the browser has gone; 11 when
// the app server's body ended before its framing said (the browser
// connection must then be aborted, not finished); else a callback's status.
int queltaReplyToBrowser(QXRequest* request);

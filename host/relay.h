// Relaying a response body from the module's app-server socket to the
// browser inside the kernel (HSE_REQ_QRV_RELAY_FROM_SOCKET): splice(2) from
// the socket into a pipe and from the pipe into the browser's socket, so the
// bytes are never copied into user space and back. Each worker keeps a few
// empty pipes for reuse; a pipe left holding bytes after a failure is closed,
// never reused.
#pragma once

#include "platform/isapi/host_support.h"

namespace qrvhost {

struct Exchange;

// Whether this request's browser connection can take a relay at all (plain,
// not TLS).
bool relayOffered(const Exchange* exchange);
// The relay request: TRUE when all of relay->cbToRelay reached the browser.
// FALSE with ERROR_NOT_SUPPORTED when it is refused with nothing done (the
// response is not a body by length that this many bytes fit, or no pipe can
// be had); any other FALSE after relay->cbRelayed bytes, with
// relay->fSourceFailed telling the app server's side from the browser's.
BOOL relayFromSocket(Exchange* exchange, QRV_SOCKET_RELAY* relay);

}  // namespace qrvhost

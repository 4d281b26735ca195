// Relaying what remains of a large answer body by length straight from the
// app server's socket to the browser, when the web server offers it
// (ServerCallbacks::relayBody): the bytes then never pass through this
// module's buffers. The body-relay loops ask first and go on reading as
// before for whatever was not relayed.
#pragma once

struct HTResponse;
struct QXRequest;

// Below this many bytes still in the socket the relay's set-up costs more
// than the copies it saves.
inline constexpr int kRelayMinBytes = 16 * 1024;

// 1 when what is left of the response's body is one queltaRelayBody offers
// the web server: plain, by length, at least kRelayMinBytes beyond the read
// buffer, on a socket with a time-out (so non-blocking). Whether the web
// server takes it is its own answer.
int queltaBodyRelayable(const HTResponse* response);

// Relays the rest of the body of the request's answer when it is plain (no
// TLS), by length, has at least kRelayMinBytes left in the socket and the web
// server takes it; the bytes already read go first through writeBody. 0 when
// the relay did not apply or went through; 7 when the browser failed. An app
// server that ended or failed mid-body leaves the response in error with
// 0, so that the caller's next read reports the cut as it always has.
int queltaRelayBody(QXRequest* request);

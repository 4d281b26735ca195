/*
 * Implements the SecureOps functions on a FakeSecure, which serves as both configuration and
 * session. Each step returns the result scripted for it; reads consume input, writes collect in
 * output, and the socket, timeout and closes are recorded for the test.
 */
#include "support/fake_secure.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

FakeSecure* fake(void* session) { return static_cast<FakeSecure*>(session); }

int socOpen(SecurityConfig* config, void** session) {
  FakeSecure* f = reinterpret_cast<FakeSecure*>(config);
  // On failure *session is not written, so the caller has no session to close.
  if (f->openResult != 0) return f->openResult;
  *session = f;
  return 0;
}

int setSocket(void* session, QxSocket socket) {
  fake(session)->socket = socket;
  return fake(session)->setSocketResult;
}

int setTimeout(void* session, int timeoutSeconds) {
  fake(session)->timeout = timeoutSeconds;
  return fake(session)->setTimeoutResult;
}

int handshake(void* session) { return fake(session)->handshakeResult; }

int partnerCert(void* session, char* dn, int dnSize, char* serial, int serialSize) {
  FakeSecure* f = fake(session);
  if (f->certResult != 0) return f->certResult;
  // Cuts a long text to fit and still terminates it: a 20-character name in a buffer of 16 keeps
  // 15 characters.
  std::snprintf(dn, static_cast<size_t>(dnSize), "%s", f->dn.c_str());
  std::snprintf(serial, static_cast<size_t>(serialSize), "%s", f->serial.c_str());
  return 0;
}

int read(void* session, char* buffer, int length, int* count) {
  FakeSecure* f = fake(session);
  *count = 0;
  // Input comes before the scripted result: "hello" read 3 bytes at a time gives 3, then 2, and
  // only then readResult with a count of 0.
  if (f->inputPos < f->input.size()) {
    const size_t n = std::min(f->input.size() - f->inputPos, static_cast<size_t>(length));
    std::memcpy(buffer, f->input.data() + f->inputPos, n);
    f->inputPos += n;
    *count = static_cast<int>(n);
    return 0;
  }
  return f->readResult;
}

int write(void* session, const char* buffer, int length, int* count) {
  FakeSecure* f = fake(session);
  *count = 0;
  // A write is taken whole or not at all; a failing one leaves output unchanged and the count 0.
  if (f->writeResult != 0) return f->writeResult;
  f->output.append(buffer, static_cast<size_t>(length));
  *count = length;
  return 0;
}

int close(void* session) {
  FakeSecure* f = fake(session);
  ++f->closes;
  // F_GETFD fails on a closed descriptor, so this shows whether the session was closed before its
  // socket.
  f->socketOpenAtClose = f->socket >= 0 && fcntl(f->socket, F_GETFD) != -1;
  return f->closeResult;
}

// Filled by position, so the order must follow the members of SecureOps.
const SecureOps fakeOps = {socOpen, setSocket, setTimeout, handshake, partnerCert, read, write, close,
                           FakeSecure::errorText};

}  // namespace

const SecureOps& FakeSecure::ops() { return fakeOps; }

const char* FakeSecure::errorText(int code) {
  switch (code) {
    case 502:
      return "timed out";
    case 0:
      return "ok";
    default:
      return "fake failure";
  }
}

// FakeSecure: a scripted stand-in for the TLS binding's SecureOps, so that
// the TLS paths of Rio and Stream can be driven without a TLS library. The
// FakeSecure itself is the session; passed as the SecurityConfig, socOpen
// hands it out as the session.
#pragma once

#include <string>

#include "http/rio.h"

struct FakeSecure {
  // Results of the set-up steps.
  int openResult = 0;
  int setSocketResult = 0;
  int setTimeoutResult = 0;
  int handshakeResult = 0;
  int closeResult = 0;
  // Partner certificate; certResult non-zero means no information.
  int certResult = 0;
  std::string dn;
  std::string serial;
  // Input handed out by read, then readResult (0 = end of file).
  std::string input;
  size_t inputPos = 0;
  int readResult = 0;
  // Output taken by write until writeResult is non-zero.
  std::string output;
  int writeResult = 0;
  // What the Stream told the session, and how it was ended.
  int socket = -1;
  int timeout = -1;
  int closes = 0;
  bool socketOpenAtClose = false;

  SecurityConfig* asConfig() { return reinterpret_cast<SecurityConfig*>(this); }
  SecureHandle handle() { return SecureHandle{&ops(), this}; }
  static const SecureOps& ops();
  static const char* errorText(int code);
};

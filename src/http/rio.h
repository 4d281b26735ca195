// Rio: buffered reading and writing over one connected socket, either plainly
// or through a TLS session, with the server's I/O time-out on every wait and a
// sticky error state. A Rio owns its buffers and closes its socket; it belongs
// to one request thread at a time and has no lock.
#pragma once

#include "platform/socket.h"

struct SecurityConfig;

// The operations of a secure connection, supplied by the TLS binding. Results
// are the toolkit's: 0 success, kSecureTimedOut when the I/O time-out fired,
// any other value a failure that strerror describes.
struct SecureOps {
  int (*socOpen)(SecurityConfig* config, void** session);
  int (*setSocket)(void* session, QxSocket socket);
  // The I/O time-out in seconds, which the binding's socket callbacks apply.
  int (*setTimeout)(void* session, int timeoutSeconds);
  int (*handshake)(void* session);
  // The partner certificate's DN and serial number; an element the
  // certificate lacks is left empty. Non-zero when there is no information.
  int (*partnerCert)(void* session, char* dn, int dnSize, char* serial, int serialSize);
  int (*read)(void* session, char* buffer, int length, int* count);
  int (*write)(void* session, const char* buffer, int length, int* count);
  // Ends the session and releases it.
  int (*close)(void* session);
  const char* (*strerror)(int code);
};

constexpr int kSecureTimedOut = 502;

// One TLS session over a socket: the binding's table and its own state.
struct SecureHandle {
  const SecureOps* ops;
  void* session;
};

// errorFlags bits.
constexpr int kRioWriteFailed = 1;
constexpr int kRioReadFailed = 2;
constexpr int kRioTimedOut = 4;
constexpr int kRioCallFailed = 8;

constexpr int kRioBufferSize = 4096;

struct Rio {
  QxSocket socket;
  SecureHandle* secureHandle;  // not owned; set for TLS connections
  int timeout;                 // seconds; below 1 no time-out
  char* readBuffer;
  char* writeBuffer;
  int readPos;
  int writePos;
  int bufferSize;
  int readEnd;
  int errorFlags;
  int eof;
  int errorCode;
  const char* peerInfo;  // not owned
};

Rio* ropen(QxSocket socket, int timeout, SecureHandle* secureHandle, const char* peerInfo);
void rclose(Rio* rio);
int rread(void* buffer, int size, int count, Rio* rio);
char* rgets(char* buffer, int size, Rio* rio);
int rwrite(const void* buffer, int size, int count, Rio* rio);
int rputs(const char* text, Rio* rio);
int rflush(Rio* rio);
int rdiscard(Rio* rio);
int r_writen(Rio* rio, const char* buffer, int length, SecureHandle* secureHandle);
int wait_on_socket(QxSocket socket, int timeout, int forRead);
int rsetnonblocking(QxSocket socket);
int rerror(Rio* rio);
int reof(Rio* rio);
int rerrorcode(Rio* rio);

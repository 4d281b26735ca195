// Stream: one open connection to an app-server transport, owning its Rio and,
// for HTTPS, its TLS session and the partner certificate's description. Used
// by one request thread at a time; between requests it waits in its
// Transport's idle queue, whose lock hands it over.
#pragma once

#include <cstdint>

#include "http/rio.h"

struct Stream {
  QxSocket socket;             // closed by the Rio
  Rio* rio;                    // owned
  SecureHandle* secureHandle;  // owned; null for plain HTTP
  int closeOnEnd;
  char* peerInfo;              // owned; "PARTNER CERTIFICATE DN=..., Serial=..." for TLS
  int64_t queuedAt;            // seconds since the epoch; set when queued for reuse
};

// openStream results.
constexpr int kStreamOpened = 0;
constexpr int kStreamTlsFailed = 2;
constexpr int kStreamNoMemory = 3;

// The TLS binding installs its table once the TLS library is loaded; it stays
// for the life of the process. HTTPS Streams cannot be opened before.
void streamInstallSecureOps(const SecureOps* ops);
const SecureOps* streamSecureOps();

// A Stream over a connected socket, TLS when securityConfig is given. On
// failure the socket stays open for the caller to close.
Stream* openStream(QxSocket socket, int timeout, SecurityConfig* securityConfig, int* resultOut);
int destroyStream(Stream* stream);
int flushStream(Stream* stream);
int streamRead(Stream* stream, void* buffer, int length);
int streamWrite(Stream* stream, const void* buffer, int length);
char* streamReadLine(Stream* stream, char* buffer, int size);
int streamWriteString(Stream* stream, const char* text, int length);
int streamGetCloseOnEnd(Stream* stream);
void streamSetCloseOnEnd(Stream* stream, int closeOnEnd);
Rio* streamGetRio(Stream* stream);
QxSocket streamGetSocket(Stream* stream);
int64_t streamGetQueuedAt(Stream* stream);
void streamSetQueuedAt(Stream* stream, int64_t queuedAt);

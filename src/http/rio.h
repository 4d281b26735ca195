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
  // Set by a write, cleared by the next read from the socket: the peer has
  // just been sent something, so its answer cannot be there yet and the read
  // waits first instead of trying a recv that would only say "not yet".
  int answerPending;
};

// A healthy Rio with empty buffers, or null when memory runs out.
Rio* ropen(QxSocket socket, int timeout, SecureHandle* secureHandle, const char* peerInfo);
// Flushes a healthy Rio, closes its socket and frees it. The TLS session must
// be ended before. Null is accepted.
void rclose(Rio* rio);
// Reads size x count bytes; returns the whole items read (fewer at end of file
// or on failure, -1 when a TLS read straight into the buffer failed).
int rread(void* buffer, int size, int count, Rio* rio);
// Up to size bytes, as many as are buffered or arrive with one receive: it
// waits only when nothing is buffered. 0 at the end or on a failure.
int rreadsome(void* buffer, int size, Rio* rio);
// One line of at most size - 1 bytes, line feed included, zero-terminated;
// null when nothing was read or the Rio failed meanwhile.
char* rgets(char* buffer, int size, Rio* rio);
// The input buffered and not yet consumed, in place: *data points at it in
// the read buffer and the result is its length; 0 when nothing is buffered
// or the Rio failed. A reader that scans it there takes what it used with
// rconsume and may write into the bytes taken until the next read.
inline int rbufferedInPlace(Rio* rio, char** data) {
  if (rio == nullptr || rio->errorFlags != 0 || rio->eof) return 0;
  *data = rio->readBuffer + rio->readPos;
  return rio->readEnd - rio->readPos;
}
// Consumes count bytes of those rbufferedInPlace showed.
inline void rconsume(Rio* rio, int count) { rio->readPos += count; }
// When the read buffer is empty, waits for input and fills it, consuming
// nothing, so that the next line can be read in place. 1 when input is
// buffered afterwards (or was already); 0 at the end of the connection or on
// a failure, recorded as any read records it.
int rfillIfEmpty(Rio* rio);
// Writes size x count bytes through the output buffer; returns the items
// taken, 0 on failure.
int rwrite(const void* buffer, int size, int count, Rio* rio);
// The text without its terminator; its length, or -1 when not all was taken.
int rputs(const char* text, Rio* rio);
// Writes the output buffer out: -1 when the Rio was already in error, else 0;
// a failure shows in rerror afterwards.
int rflush(Rio* rio);
// Flushes a healthy Rio and drops unread input, for the next request on the
// same connection. 0 for a null Rio, else 1.
int rdiscard(Rio* rio);
// Writes all bytes straight to the socket or TLS session; the length, or a
// value below 1 on failure.
int r_writen(Rio* rio, const char* buffer, int length, SecureHandle* secureHandle);
// Waits for the socket to become readable (forRead 1) or writable; a timeout
// below 1 waits without limit. Above 0 ready, 0 timed out, below 0 failed.
int wait_on_socket(QxSocket socket, int timeout, int forRead);
// Non-blocking mode on; 0 or the socket error.
int rsetnonblocking(QxSocket socket);
// The time-out of every later wait, of the TLS session's too; below 1 none.
void rsettimeout(Rio* rio, int seconds);
int rerror(Rio* rio);
// Input bytes received and not yet consumed: what reads can take without waiting.
int rbuffered(const Rio* rio);
// rbuffered and, on a plain connection, what the system holds for the socket
// beyond it (one system call). A TLS connection's system bytes are records
// not yet opened: they are not counted.
int rarrived(const Rio* rio);
// Waits at most `seconds` for input without consuming it: 1 when some is
// buffered or has come (or the connection ended), 0 when the time passed
// (seconds below 1: at once), -1 for a Rio in error. A quiet peer is not an
// error here: no flag is set.
int rwaitinput(Rio* rio, int seconds);
int reof(Rio* rio);
int rerrorcode(Rio* rio);

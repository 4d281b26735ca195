/*
 * Opens, uses and tears down connections that carry HTTP over a socket, with optional TLS reached
 * through an installed table of function pointers. openStream builds the pieces in order: zeroed
 * Stream, TLS session if a security config is given, then the Rio on top of both. Each failure
 * along the way goes through destroyStream, which copes with a partly built Stream. After that,
 * reads and writes go through the Rio, which was handed the TLS handle at opening. The table must
 * be installed before the first TLS open.
 */
#include "http/stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/os.h"

namespace {

// Null until a table is installed. Only the pointer is held, so the table must outlive every
// session opened with it.
std::atomic<const SecureOps*> installedOps{nullptr};

constexpr int kPeerInfoMax = 9999;
constexpr const char* kNoInformation = "No Information Available";

// Never returns null, so the result can go straight to a %s in the log calls.
const char* tlsText(const SecureOps* ops, int rc) {
  const char* text = ops->strerror != nullptr ? ops->strerror(rc) : nullptr;
  return text != nullptr ? text : "";
}

// The partner certificate's description, or null when the session has none.
char* partnerCertificateText(SecureHandle* secure) {
  char dn[kPeerInfoMax + 1] = "";
  char serial[kPeerInfoMax + 1] = "";
  // A nonzero result is taken as no certificate. An empty DN or serial still yields a description,
  // with the placeholder text in its place.
  if (secure->ops->partnerCert(secure->session, dn, sizeof dn, serial, sizeof serial) != 0) return nullptr;
  char text[kPeerInfoMax + 1];
  int size = sizeof text;
  // A description that does not fit is kept cut at the limit.
  osSnprintf(text, &size, "PARTNER CERTIFICATE DN=%s, Serial=%s", dn[0] != '\0' ? dn : kNoInformation,
             serial[0] != '\0' ? serial : kNoInformation);
  // A heap copy that destroyStream frees; when memory runs out it is null, just as for a missing
  // certificate.
  return strdup(text);
}

// Steps of the TLS set-up; each failure is logged here. Returns the openStream
// result: kStreamOpened once the handshake is done.
int secureStream(Stream* stream, SecurityConfig* securityConfig, int timeout) {
  // Read once and kept in the handle, so the session is closed through the same table that opened
  // it.
  const SecureOps* ops = streamSecureOps();
  if (ops == nullptr) {
    QX_LOG(ERROR, "lib_stream: openStream: Failed in r_tlx_secure_soc_open: %s(tlx rc = %d)", "TLS library not loaded",
           -1);
    return kStreamTlsFailed;
  }
  SecureHandle* secure = new (std::nothrow) SecureHandle{ops, nullptr};
  if (secure == nullptr) {
    QX_LOG(ERROR, "lib_stream: openStream: Failed to create stream");
    return kStreamNoMemory;
  }
  // Attached before the session is opened, so that destroyStream frees the handle whichever later
  // step fails.
  stream->secureHandle = secure;

  int rc = ops->socOpen(securityConfig, &secure->session);
  if (rc != 0) {
    // destroyStream closes any non-null session, so one that failed to open must not leave a value
    // here.
    secure->session = nullptr;
    QX_LOG(ERROR, "lib_stream: openStream: Failed in r_tlx_secure_soc_open: %s(tlx rc = %d)", tlsText(ops, rc), rc);
    return kStreamTlsFailed;
  }
  rc = ops->setSocket(secure->session, stream->socket);
  if (rc != 0) {
    QX_LOG(ERROR, "lib_stream: openStream: Failed in r_tlx_attribute_set_numeric_value: %s(tlx rc = %d)",
           tlsText(ops, rc), rc);
    return kStreamTlsFailed;
  }
  QX_LOG(DEBUG, "lib_stream: openStream: setting TLX_USER_DATA (timeout=%d)", timeout);
  rc = ops->setTimeout(secure->session, timeout);
  if (rc != 0) {
    QX_LOG(ERROR, "lib_stream: openStream: Failed in r_tlx_attribute_set_buffer: %s(tlx rc = %d)", tlsText(ops, rc),
           rc);
    return kStreamTlsFailed;
  }
  rc = ops->handshake(secure->session);
  // Read before rc is checked, so that the log line of a failed handshake can name the partner.
  stream->peerInfo = partnerCertificateText(secure);
  if (rc != 0) {
    if (rc == kSecureTimedOut) {
      QX_LOG(ERROR, "lib_stream: timeout during handshake operation");
    }
    QX_LOG(ERROR, "lib_stream: openStream: Failed in r_tlx_secure_soc_init: %s(tlx rc = %d) %s", tlsText(ops, rc), rc,
           stream->peerInfo != nullptr ? stream->peerInfo : "");
    return kStreamTlsFailed;
  }
  return kStreamOpened;
}

}  // namespace

// The release store pairs with the acquire load in streamSecureOps: a thread that sees the pointer
// also sees the table's contents written before it.
void streamInstallSecureOps(const SecureOps* ops) { installedOps.store(ops, std::memory_order_release); }

const SecureOps* streamSecureOps() { return installedOps.load(std::memory_order_acquire); }

Stream* openStream(QxSocket socket, int timeout, SecurityConfig* securityConfig, int* resultOut) {
  QX_LOG(DEBUG, "lib_stream: openStream: Opening the stream");
  // Zeroed memory leaves rio, secureHandle and peerInfo null, which destroyStream relies on when
  // opening stops halfway.
  Stream* stream = static_cast<Stream*>(std::calloc(1, sizeof(Stream)));
  if (stream == nullptr) {
    QX_LOG(ERROR, "lib_stream: openStream: Failed to create stream");
    *resultOut = kStreamNoMemory;
    return nullptr;
  }
  stream->socket = socket;

  if (securityConfig != nullptr) {
    QX_LOG(DEBUG, "lib_stream: openStream: Stream is SSL");
    const int result = secureStream(stream, securityConfig, timeout);
    if (result != kStreamOpened) {
      // rio is still null here, so no rclose runs and the socket stays with the caller.
      destroyStream(stream);
      *resultOut = result;
      return nullptr;
    }
  }

  stream->rio = ropen(socket, timeout, stream->secureHandle, stream->peerInfo);
  if (stream->rio == nullptr) {
    destroyStream(stream);
    *resultOut = kStreamNoMemory;
    return nullptr;
  }
  *resultOut = kStreamOpened;
  return stream;
}

int destroyStream(Stream* stream) {
  if (stream == nullptr) return 1;
  QX_LOG(DEBUG, "lib_stream: destroyStream: Destroying the stream");
  // The TLS session ends before its socket is closed: output still buffered
  // goes out through the session, and the session never touches a socket
  // number that may already belong to another connection.
  if (stream->rio != nullptr && rerror(stream->rio) == 0) rflush(stream->rio);
  if (SecureHandle* secure = stream->secureHandle) {
    if (secure->session != nullptr) {
      const int rc = secure->ops->close(secure->session);
      if (rc != 0) {
        QX_LOG(ERROR, "lib_stream: destroyStream: Failed in r_tlx_secure_soc_close: %s(tlx rc = %d)",
               tlsText(secure->ops, rc), rc);
      }
    }
    // The handle is deleted next, so the Rio must lose its pointer before rclose works on it.
    if (stream->rio != nullptr) stream->rio->secureHandle = nullptr;
    delete secure;
  }
  if (stream->rio != nullptr) rclose(stream->rio);
  // Freed after rclose because ropen was given this same pointer.
  std::free(stream->peerInfo);
  std::free(stream);
  return 1;
}

int flushStream(Stream* stream) {
  QX_LOG(DEBUG, "lib_stream: flushStream: Flushing the stream");
  if (stream != nullptr) rdiscard(stream->rio);
  return 1;
}

// Returns what arrived, which may be less than asked: 40 of 100 bytes gives 40. Zero bytes gives
// -1, so the caller cannot tell an end of data from an error.
int streamRead(Stream* stream, void* buffer, int length) {
  const int n = rread(buffer, 1, length, stream->rio);
  return n < 1 ? -1 : n;
}

// All or nothing for the caller: 60 of 100 bytes written gives -1, though those 60 may already be
// on their way.
int streamWrite(Stream* stream, const void* buffer, int length) {
  const int n = rwrite(buffer, 1, length, stream->rio);
  return n < length ? -1 : length;
}

char* streamReadLine(Stream* stream, char* buffer, int size) { return rgets(buffer, size, stream->rio); }

// length does not limit the output; it is only compared with the count rputs returns, so it must
// be the text's full length.
int streamWriteString(Stream* stream, const char* text, int length) {
  return rputs(text, stream->rio) == length ? length : -1;
}

int streamGetCloseOnEnd(Stream* stream) { return stream->closeOnEnd; }

void streamSetCloseOnEnd(Stream* stream, int closeOnEnd) { stream->closeOnEnd = closeOnEnd; }

Rio* streamGetRio(Stream* stream) { return stream->rio; }

QxSocket streamGetSocket(Stream* stream) { return stream->socket; }

int64_t streamGetQueuedAt(Stream* stream) { return stream->queuedAt; }

void streamSetQueuedAt(Stream* stream, int64_t queuedAt) { stream->queuedAt = queuedAt; }

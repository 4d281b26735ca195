#include "http/rio.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

constexpr int kMaxSendChunk = 512000;
// The largest piece handed to one direct read or write, which take int sizes.
constexpr int64_t kMaxPiece = 1 << 30;

const char* secureText(int rc, const char* timeoutText) { return rc == kSecureTimedOut ? timeoutText : ""; }

void logPeer(const Rio* rio, const char* op) {
  if (rio->peerInfo == nullptr) return;
  QX_LOG(DEBUG, "lib_rio: %s: %s", op, rio->peerInfo);
}

// recv into dst with the Rio's waits; with a spill buffer, what goes beyond
// length lands there. Right after a write it waits first:
// the peer's answer cannot be there yet. An interrupted call and a would-block
// are retried; a time-out (a recv that timed out counts as would-block) or a
// failed wait is recorded in the Rio. Returns the count, 0 at end of file, or
// -1 with the socket error as the thread's last error.
int plainRecv(Rio* rio, char* dst, int length, char* spill = nullptr, int spillLength = 0) {
  bool mustWait = rio->answerPending != 0;
  rio->answerPending = 0;
  for (;;) {
    if (!mustWait) {
      const int n = spill != nullptr ? sockRecvSpilling(rio->socket, dst, length, spill, spillLength)
                                     : sockRecv(rio->socket, dst, length);
      if (n >= 0) return n;
      int err = sockLastError();
      if (err == kSockErrTimedOut) {
        err = kSockErrWouldBlock;
        sockSetLastError(err);
      }
      if (err == kSockErrInterrupted) continue;
      if (err != kSockErrWouldBlock) return -1;
    }
    mustWait = false;
    // Without a time-out this waits as long as it takes, so a socket left
    // non-blocking never turns into a busy loop or an instant time-out.
    const int ready = wait_on_socket(rio->socket, rio->timeout, 1);
    if (ready == 0) {
      rio->errorFlags |= kRioReadFailed | kRioTimedOut;
      rio->errorCode = kSockErrWouldBlock;
      return -1;
    }
    if (ready < 0) {
      rio->errorFlags |= kRioReadFailed;
      rio->errorCode = sockLastError();
      return -1;
    }
  }
}

void recordPlainReadFailure(Rio* rio) {
  if (rio->errorFlags == 0) {
    rio->errorFlags = kRioReadFailed | kRioCallFailed;
    rio->errorCode = sockLastError();
  }
  QX_LOG(DEBUG, "%s line %d : Read failed, rc=%d", "lib_rio", __LINE__, rio->errorCode);
}

void logSecureReadFailure(const Rio* rio, int rc) {
  logPeer(rio, "rread");
  QX_LOG(DEBUG, "%s line %d : Read failed, rc=%d %s", "lib_rio", __LINE__, rio->errorCode,
         secureText(rc, "(SSL read timeout)"));
}

// Refills the input buffer; returns its first byte (consumed) or -1.
int rfill(Rio* rio) {
  rio->readPos = 0;
  rio->readEnd = 0;
  int n;
  if (SecureHandle* secure = rio->secureHandle) {
    int count = 0;
    const int rc = secure->ops->read(secure->session, rio->readBuffer, rio->bufferSize, &count);
    if (rc != 0) {
      if (rc == kSecureTimedOut) {
        rio->errorFlags = kRioReadFailed | kRioTimedOut;
        rio->errorCode = kSockErrWouldBlock;
      } else {
        rio->errorFlags = kRioReadFailed | kRioCallFailed;
        rio->errorCode = rc;
      }
      logSecureReadFailure(rio, rc);
      return -1;
    }
    n = count > 0 ? count : 0;
  } else {
    n = plainRecv(rio, rio->readBuffer, rio->bufferSize);
  }
  if (n == 0) {
    rio->eof = 1;
    return -1;
  }
  if (n < 0) {
    recordPlainReadFailure(rio);
    return -1;
  }
  rio->readEnd = n;
  rio->readPos = 1;
  return static_cast<unsigned char>(rio->readBuffer[0]);
}

// Takes up to `want` buffered input bytes into dst; returns how many.
int64_t takeBuffered(Rio* rio, char* dst, int64_t want) {
  const int64_t take = std::min<int64_t>(rio->readEnd - rio->readPos, want);
  if (take <= 0) return 0;
  std::memcpy(dst, rio->readBuffer + rio->readPos, static_cast<size_t>(take));
  rio->readPos += static_cast<int>(take);
  return take;
}

}  // namespace

Rio* ropen(QxSocket socket, int timeout, SecureHandle* secureHandle, const char* peerInfo) {
  Rio* rio = static_cast<Rio*>(std::calloc(1, sizeof(Rio)));
  if (rio == nullptr) return nullptr;
  rio->readBuffer = static_cast<char*>(std::malloc(kRioBufferSize));
  rio->writeBuffer = static_cast<char*>(std::malloc(kRioBufferSize));
  if (rio->readBuffer == nullptr || rio->writeBuffer == nullptr) {
    std::free(rio->readBuffer);
    std::free(rio->writeBuffer);
    std::free(rio);
    return nullptr;
  }
  rio->socket = socket;
  rio->secureHandle = secureHandle;
  rio->timeout = timeout;
  rio->bufferSize = kRioBufferSize;
  rio->peerInfo = peerInfo;
  return rio;
}

void rclose(Rio* rio) {
  if (rio == nullptr) return;
  if (rio->errorFlags == 0) rflush(rio);
  std::free(rio->readBuffer);
  std::free(rio->writeBuffer);
  sockClose(rio->socket);
  QX_LOG(DEBUG, "lib_rio: rclose: socket %lld closed", sockLogValue(rio->socket));
  std::free(rio);
}

int rread(void* buffer, int size, int count, Rio* rio) {
  if (rio == nullptr || rio->errorFlags != 0 || rio->eof || buffer == nullptr || size < 1 || count < 1) return 0;
  char* dst = static_cast<char*>(buffer);
  const int64_t want = static_cast<int64_t>(size) * count;
  int64_t got = takeBuffered(rio, dst, want);
  if (got == want) return count;

  // A small remainder goes through the input buffer.
  while (want - got < rio->bufferSize) {
    const int c = rfill(rio);
    if (c < 0) return static_cast<int>(got / size);
    dst[got++] = static_cast<char>(c);
    got += takeBuffered(rio, dst + got, want - got);
    if (got == want) return count;
  }

  // A large one is read straight into the caller's buffer.
  while (got < want) {
    const int piece = static_cast<int>(std::min(want - got, kMaxPiece));
    int n;
    if (SecureHandle* secure = rio->secureHandle) {
      int moved = 0;
      const int rc = secure->ops->read(secure->session, dst + got, piece, &moved);
      if (rc != 0) {
        if (rc == kSecureTimedOut) {
          rio->errorFlags = kRioReadFailed | kRioTimedOut;
        } else if (rio->errorFlags == 0) {
          rio->errorFlags = kRioReadFailed;
        }
        rio->errorCode = rc;
        logSecureReadFailure(rio, rc);
        return -1;
      }
      n = moved > 0 ? moved : 0;
    } else {
      // The input buffer is empty here: it takes what follows the piece, so
      // that a read that ends the caller's bytes also shows whether the
      // socket had more (a short read tells the host's loop it is empty).
      n = plainRecv(rio, dst + got, piece, rio->readBuffer, rio->bufferSize);
      if (n > piece) {
        rio->readPos = 0;
        rio->readEnd = n - piece;
        n = piece;
      }
    }
    if (n == 0) {
      rio->eof = 1;
      break;
    }
    if (n < 0) {
      recordPlainReadFailure(rio);
      break;
    }
    got += n;
  }
  return static_cast<int>(got / size);
}

char* rgets(char* buffer, int size, Rio* rio) {
  if (rio == nullptr || buffer == nullptr || rio->errorFlags != 0 || rio->eof || size - 1 < 1) return nullptr;
  const int limit = size - 1;
  int n = 0;
  bool lineEnd = false;
  while (n < limit && !lineEnd) {
    if (rio->readPos >= rio->readEnd) {
      const int c = rfill(rio);
      if (c < 0) break;
      buffer[n++] = static_cast<char>(c);
      lineEnd = c == '\n';
      continue;
    }
    const char* from = rio->readBuffer + rio->readPos;
    int take = std::min(rio->readEnd - rio->readPos, limit - n);
    if (const void* lf = std::memchr(from, '\n', static_cast<size_t>(take))) {
      take = static_cast<int>(static_cast<const char*>(lf) - from) + 1;
      lineEnd = true;
    }
    std::memcpy(buffer + n, from, static_cast<size_t>(take));
    n += take;
    rio->readPos += take;
  }
  if (n == 0) return nullptr;
  buffer[n] = '\0';
  return rio->errorFlags != 0 ? nullptr : buffer;
}

int rfillIfEmpty(Rio* rio) {
  if (rio == nullptr || rio->errorFlags != 0 || rio->eof) return 0;
  if (rio->readPos < rio->readEnd) return 1;
  if (rfill(rio) < 0) return 0;
  rio->readPos = 0;  // the first byte stays for the reader
  return 1;
}

int rwrite(const void* buffer, int size, int count, Rio* rio) {
  if (rio == nullptr || rio->errorFlags != 0 || rio->eof || buffer == nullptr || size < 1 || count < 1) return 0;
  const char* src = static_cast<const char*>(buffer);
  const int64_t total = static_cast<int64_t>(size) * count;
  if (total <= rio->bufferSize - rio->writePos) {
    std::memcpy(rio->writeBuffer + rio->writePos, src, static_cast<size_t>(total));
    rio->writePos += static_cast<int>(total);
    return count;
  }
  rflush(rio);
  // A failed flush leaves nothing to write behind.
  if (rio->errorFlags != 0) return 0;
  if (total <= rio->bufferSize - rio->writePos) {
    std::memcpy(rio->writeBuffer + rio->writePos, src, static_cast<size_t>(total));
    rio->writePos += static_cast<int>(total);
    return count;
  }
  int64_t written = 0;
  while (written < total) {
    const int piece = static_cast<int>(std::min(total - written, kMaxPiece));
    const int n = r_writen(rio, src + written, piece, rio->secureHandle);
    if (n < 1) {
      if (rio->errorFlags == 0) {
        rio->errorFlags = kRioWriteFailed;
        rio->errorCode = sockLastError();
      }
      QX_LOG(DEBUG, "%s line %d : Write failed, rc=%d", "lib_rio", __LINE__, rio->errorCode);
      return 0;
    }
    written += n;
  }
  return static_cast<int>(written / size);
}

int rputs(const char* text, Rio* rio) {
  if (text == nullptr) return -1;
  const size_t len = std::strlen(text);
  if (len > INT_MAX) return -1;
  const int n = rwrite(text, 1, static_cast<int>(len), rio);
  return n == static_cast<int>(len) ? n : -1;
}

int rflush(Rio* rio) {
  if (rio == nullptr || rio->errorFlags != 0) return -1;
  if (rio->writePos > 0) {
    const int n = r_writen(rio, rio->writeBuffer, rio->writePos, rio->secureHandle);
    if (n < rio->writePos) {
      // A flush that timed out keeps the time-out bit, so that the caller
      // sees the fired ServerIOTimeout as it does for any other write.
      rio->errorFlags = kRioWriteFailed | kRioCallFailed | (rio->errorFlags & kRioTimedOut);
      if (rio->errorCode == 0) rio->errorCode = sockLastError();
      QX_LOG(ERROR, "%s line %d : Write failed, rc=%d", "lib_rio", __LINE__, rio->errorCode);
    }
  }
  rio->writePos = 0;
  return 0;
}

int rdiscard(Rio* rio) {
  if (rio == nullptr) return 0;
  if (rio->errorFlags == 0) rflush(rio);
  rio->readPos = 0;
  rio->readEnd = 0;
  return 1;
}

int r_writen(Rio* rio, const char* buffer, int length, SecureHandle* secureHandle) {
  if (length < 1) return 0;
  if (secureHandle != nullptr) {
    int done = 0;
    while (done < length) {
      int moved = 0;
      int rc = secureHandle->ops->write(secureHandle->session, buffer + done, length - done, &moved);
      // A write that reports success but moved nothing would never finish.
      if (rc == 0 && moved <= 0) rc = -1;
      if (rc != 0) {
        logPeer(rio, "r_writen");
        rio->errorFlags = rc == kSecureTimedOut ? (kRioWriteFailed | kRioTimedOut | kRioCallFailed)
                                                : (kRioWriteFailed | kRioCallFailed);
        rio->errorCode = rc;
        QX_LOG(DEBUG, "%s line %d : Write failed, rc=%d %s", "lib_rio", __LINE__, rio->errorCode,
               secureText(rc, "(SSL write timeout)"));
        return -1;
      }
      done += moved;
    }
    return length;
  }

  int done = 0;
  while (done < length) {
    const int piece = std::min(length - done, kMaxSendChunk);
    int n;
    do {
      n = sockSend(rio->socket, buffer + done, piece);
    } while (n < 0 && sockLastError() == kSockErrInterrupted);
    if (n < 0 && sockLastError() == kSockErrWouldBlock) {
      // Without a time-out the wait has no limit (the socket would have
      // blocked in send just the same).
      const int ready = wait_on_socket(rio->socket, rio->timeout, 0);
      if (ready == 0) {
        rio->errorFlags |= kRioWriteFailed | kRioTimedOut;
        rio->errorCode = kSockErrWouldBlock;
      } else if (ready < 0) {
        rio->errorFlags |= kRioWriteFailed;
        rio->errorCode = sockLastError();
      } else {
        do {
          n = sockSend(rio->socket, buffer + done, piece);
        } while (n < 0 && sockLastError() == kSockErrInterrupted);
      }
    }
    if (n < 1) {
      rio->errorFlags |= kRioWriteFailed;
      if (rio->errorCode == 0 && n < 0) rio->errorCode = sockLastError();
      QX_LOG(DEBUG, "%s line %d : Write failed, rc=%d", "lib_rio", __LINE__, rio->errorCode);
      return n;
    }
    done += n;
  }
  rio->answerPending = 1;
  return length;
}

int wait_on_socket(QxSocket socket, int timeout, int forRead) {
  QX_LOG(TRACE, "lib_rio: Blocking for read(2), waiting %d", timeout);
  const int rc = sockWait(socket, timeout < 1 ? -1 : timeout, forRead);
  if (rc == 0) {
    QX_LOG(DEBUG, "lib_rio: wait_on_socket: ServerIOTimeout fired.");
  } else if (rc < 0) {
    const int err = sockLastError();
    QX_LOG(DEBUG, "lib_rio: wait_on_socket: Problem on the poll=%d= errno=%d.", rc, err);
  }
  return rc;
}

int rsetnonblocking(QxSocket socket) { return sockSetNonBlocking(socket, 1) == 0 ? 0 : sockLastError(); }

void rsettimeout(Rio* rio, int seconds) {
  if (rio == nullptr) return;
  rio->timeout = seconds;
  if (SecureHandle* secure = rio->secureHandle) secure->ops->setTimeout(secure->session, seconds);
}

int rreadsome(void* buffer, int size, Rio* rio) {
  if (rio == nullptr || rio->errorFlags != 0 || rio->eof || buffer == nullptr || size < 1) return 0;
  char* dst = static_cast<char*>(buffer);
  int64_t got = takeBuffered(rio, dst, size);
  if (got > 0) return static_cast<int>(got);
  const int c = rfill(rio);
  if (c < 0) return 0;
  dst[0] = static_cast<char>(c);
  return 1 + static_cast<int>(takeBuffered(rio, dst + 1, size - 1));
}

int rerror(Rio* rio) { return rio->errorFlags; }

int reof(Rio* rio) { return rio->eof; }

int rerrorcode(Rio* rio) { return rio->errorCode; }

int rbuffered(const Rio* rio) { return rio != nullptr ? rio->readEnd - rio->readPos : 0; }

int rarrived(const Rio* rio) {
  if (rio == nullptr) return 0;
  const int buffered = rbuffered(rio);
  if (rio->secureHandle != nullptr || rio->eof || rio->errorFlags != 0) return buffered;
  const int pending = sockPendingInput(rio->socket);
  return pending > INT_MAX - buffered ? INT_MAX : buffered + pending;
}

int rwaitinput(Rio* rio, int seconds) {
  if (rio == nullptr || rio->errorFlags != 0) return -1;
  if (rio->readEnd > rio->readPos || rio->eof) return 1;
  if (seconds < 1) return 0;
  SecureHandle* secure = rio->secureHandle;
  if (secure == nullptr) {
    const int rc = sockWait(rio->socket, seconds, 1);
    return rc > 0 ? 1 : rc == 0 ? 0 : -1;
  }
  // A TLS socket also turns readable for records without data (session
  // tickets), so the wait is a read under the shorter time-out; a read that
  // timed out leaves the session as it was and the Rio healthy.
  secure->ops->setTimeout(secure->session, seconds);
  const int first = rfill(rio);
  secure->ops->setTimeout(secure->session, rio->timeout);
  if (first >= 0) {
    rio->readPos = 0;  // the byte stays for the reader
    return 1;
  }
  if (rio->eof) return 1;
  if (rio->errorFlags == (kRioReadFailed | kRioTimedOut)) {
    rio->errorFlags = 0;
    rio->errorCode = 0;
    return 0;
  }
  return -1;
}

/*
 * Builds a request for an app server in pool memory and sends it over a stream. Setters fill the
 * record; htrequestWrite then composes the request line and headers as one text, flushes it, waits
 * for a 100 answer where one is expected, and passes the content on from the body source, by
 * length or in chunks. The record also carries what a further try needs: contentConsumed counts
 * the bytes taken from the source, and postBuffer keeps them while the limits allow. The outcome
 * codes tell the caller whether to try again.
 */
#include "http/htrequest.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/log_mask.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "http/htresponse.h"
#include "http/stream.h"

namespace {

// Also the smallest step by which the buffer for kept content grows, unless the limit is lower.
constexpr int kWorkBufferSize = 65536;
// A full piece gets the size line "FFFF" and fits in the work buffer, which is one byte larger.
constexpr int kChunkReadSize = 65535;

bool sameName(const char* a, const char* b) { return equalsNoCase(a, b); }

// A short write counts as a failure. Nothing to write counts as success, and the stream is not
// touched.
bool writeBytes(Stream* stream, const char* data, int length) {
  return length <= 0 || streamWrite(stream, data, length) == length;
}

bool writeText(Stream* stream, const char* text) {
  return writeBytes(stream, text, static_cast<int>(std::strlen(text)));
}

// 255 gives "FF\r\n". The length must be positive, because a size of 0 marks the end of chunked
// content.
bool writeChunkHeader(Stream* stream, int length) {
  char header[16];
  std::snprintf(header, sizeof header, "%X\r\n", static_cast<unsigned>(length));
  return writeText(stream, header);
}

// Headers the engine itself adds; a browser cannot have them dropped by
// naming them in its Connection header.
bool isEngineHeader(const char* name) {
  // The first two tests match by prefix, the others by the full name.
  return name[0] == '$' || strncasecmp(name, "_QX", 3) == 0 || sameName(name, "rmcorrelator") ||
         sameName(name, "arm_correlator") || sameName(name, "Host");
}

// Content that htrequestWrite sends after the headers.
bool sendsByLength(const HTRequest* request) { return request->hasContent && request->contentLength > 0; }
// Reads request->chunked, so the writers set that flag before they ask. Content with neither a
// positive length nor the chunked flag counts as none.
bool sendsContent(const HTRequest* request) {
  return sendsByLength(request) || (request->hasContent && request->chunked);
}

// The limit passed on includes the reserved slots, so callers compare headerCount with maxHeaders
// first. The array may be replaced here; a headers pointer taken earlier is then out of date.
int makeRoom(HTRequest* request) {
  if (request->headerCount < request->headerCapacity) return 1;
  return htheaderSlotsMakeRoom(request->pool, &request->headers, &request->headerCapacity, request->headerCount,
                               request->maxHeaders + request->reservedHeaders);
}

// Moves the later headers down over every header of that name.
int removeHeaders(HTHeader** headers, int* count, const char* name) {
  int kept = 0;
  for (int i = 0; i < *count; ++i) {
    if (sameName(headers[i]->name, name)) continue;
    headers[kept++] = headers[i];
  }
  const int removed = *count - kept;
  // Clears the slots left over at the end, so that everything past the count stays null.
  for (int i = kept; i < *count; ++i) headers[i] = nullptr;
  *count = kept;
  return removed;
}

// Several Connection headers add up to one list: "close" and then "X-A" give "close,X-A". The
// joined text is a new pool copy whose two extra bytes are the comma and the terminator.
// headerRole later looks names up in it.
void appendConnectionTokens(HTRequest* request, const char* value) {
  if (value == nullptr || *value == '\0') return;
  const char* old = request->connectionTokens;
  const size_t oldLength = old != nullptr ? std::strlen(old) : 0;
  const size_t valueLength = std::strlen(value);
  char* joined = static_cast<char*>(mpoolAlloc(request->pool, oldLength + valueLength + 2));
  if (joined == nullptr) return;
  if (old != nullptr) {
    std::memcpy(joined, old, oldLength);
    joined[oldLength] = ',';
    std::memcpy(joined + oldLength + 1, value, valueLength + 1);
  } else {
    std::memcpy(joined, value, valueLength + 1);
  }
  request->connectionTokens = joined;
}

// Keeps a copy of a piece of content for a retry, growing the buffer as the
// content arrives, never beyond `limit`. False when it does not fit or memory
// runs out; the caller then stops buffering.
bool postBufferAppend(HTRequest* request, const char* data, int length, int64_t limit) {
  // Computed in 64 bits, so that the sum cannot wrap before it is compared with the limit.
  const int64_t need = static_cast<int64_t>(request->postBufferLength) + length;
  if (need > limit) return false;
  if (need > request->postBufferCapacity) {
    const int64_t grown = std::max<int64_t>(2 * static_cast<int64_t>(request->postBufferCapacity), kWorkBufferSize);
    // Doubling is held to the limit, yet never falls below what is needed. With a capacity of
    // 65536, a need of 70000 and a limit of 100000, doubling gives 131072 and the buffer gets
    // 100000. As need is at most limit here, and limit comes from an int, the cast loses nothing.
    const int capacity = static_cast<int>(std::max(need, std::min(grown, limit)));
    QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Allocating buffer of %d for POST content ", capacity);
    char* buffer = static_cast<char*>(mpoolAlloc(request->pool, static_cast<size_t>(capacity)));
    if (buffer == nullptr) {
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Allocation failed for %d bytes of POST content ", capacity);
      return false;
    }
    // The pool block cannot be extended in place, so the earlier pieces move to the new one.
    if (request->postBufferLength > 0) std::memcpy(buffer, request->postBuffer, request->postBufferLength);
    request->postBuffer = buffer;
    request->postBufferCapacity = capacity;
  }
  std::memcpy(request->postBuffer + request->postBufferLength, data, static_cast<size_t>(length));
  request->postBufferLength += length;
  return true;
}

// The write outcome after a failed content write: only kept content can be
// sent again.
int contentWriteFailed(HTRequest* request) {
  htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
  // Relies on the piece having been appended before it was written: bytes lost in the failed write
  // are then still in postBuffer. When a piece could not be kept, the flag is already 0.
  if (request->postBuffered) {
    QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Write failed and request will be retried");
    return kHTWriteRetry;
  }
  QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Write failed and request is not retried");
  return kHTWriteNoRetry;
}

// A flush that reports success is not enough; the error state of the Rio is asked as well.
bool flushFailed(Stream* stream) {
  Rio* rio = streamGetRio(stream);
  return rflush(rio) != 0 || rerror(rio) != 0;
}

// Waits for the app server's answer to "Expect: 100-Continue". kHTWriteOk
// when it was 100 or did not come within the continue time-out (a server
// that never sends it, such as an HTTP/1.0 one, then reads the content all
// the same), else the outcome.
int readContinue(HTRequest* request, Stream* stream) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Waiting for the continue response");
  if (rwaitinput(streamGetRio(stream), request->continueTimeout) == 0) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: No continue response within %d s; sending the content",
           request->continueTimeout);
    return kHTWriteOk;
  }
  // Normally the response of the HTClient, set when the client was created, so that a final answer
  // read here is already where the client looks for it. A request used without a client gets a
  // response of its own.
  if (request->continueAnswer == nullptr) request->continueAnswer = htresponseCreate(request->pool, request->maxHeaders);
  HTResponse* answer = request->continueAnswer;
  if (answer == nullptr) {
    htrequestSetError(request, "ALLOCATION_FAILURE", kHTAllocationFailure, __LINE__);
    return kHTWriteNoMemory;
  }
  switch (htresponseReadContinue(answer, stream)) {
    case kHTContinueReceived:
      // The server has answered, so the request no longer counts as fresh. The time-out above
      // leaves the flag as it was.
      request->freshRequest = 0;
      return kHTWriteOk;
    case kHTContinueFinalAnswer:
      request->freshRequest = 0;
      // The application's own answer (a redirect, a challenge, a refusal):
      // it goes to the browser, and the content it did not want is never
      // sent, so the rest of this connection is unknown and it is not reused.
      QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Read %d; not sending the post content", answer->status);
      streamSetCloseOnEnd(stream, 1);
      return kHTWriteAnswered;
    default:
      break;
  }
  if (answer->errorCode == kHTInvalidFormat) {
    // The server answered, with something that is not HTTP.
    request->freshRequest = 0;
    htrequestSetError(request, "INVALID_FORMAT", kHTInvalidFormat, __LINE__);
    return kHTWriteBadAnswer;
  }
  QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Failed to read the first line of the continue response");
  htrequestSetError(request, "READ_FAILED", kHTReadFailed, __LINE__);
  // Nothing usable arrived, so freshRequest is left alone and another try is allowed, unless the
  // cause was a lack of memory.
  return answer->errorCode == kHTAllocationFailure ? kHTWriteNoMemory : kHTWriteRetry;
}

// Without a source the result is 500, which lies outside the 400 to 499 range that
// writeContentByLength reports as refused. The length is cleared first, so it is defined on that
// path too.
int readBodyPiece(HTRequest* request, char* buffer, int size, int* length) {
  *length = 0;
  const RequestBodySource& body = request->bodySource;
  if (body.read == nullptr) return 500;
  return body.read(body.context, buffer, size, length);
}

// Sends exactly contentLength bytes: first what an earlier try kept, then the rest from the
// source. Each new piece is counted, kept and only then written, and that order is what makes a
// retry after a failed write possible.
int writeContentByLength(HTRequest* request, Stream* stream, char* work, int postBufferSize) {
  if (Logger* l = logFor(LOG_DEBUG)) {
    logDebug(l, "lib_htrequest: htrequestWrite: Writing the request content");
    logDebug(l, "lib_htrequest: htrequestWrite: content length is %" PRId64, request->contentLength);
  }
  // A negative PostBufferSize (a configured size that wrapped) means "as much
  // as may ever be kept", not "whatever the browser declares".
  const int64_t bufferLimit = postBufferSize < 0 ? kHTMaxPostBuffer : std::min(postBufferSize, kHTMaxPostBuffer);
  // Decided from the declared length before anything is read, so content that cannot fit is never
  // partly kept. This overwrites the flag of an earlier try, which htrequestWrite has tested by
  // now.
  if (request->contentLength <= bufferLimit) {
    request->postBuffered = 1;
  } else {
    request->postBuffered = 0;
    QX_LOG(DEBUG,
           "lib_htrequest: htrequestWrite: Post content is not buffered. Content length- %" PRId64 " Buffer size- %d",
           request->contentLength, postBufferSize);
  }

  int64_t sent = 0;
  if (request->postBuffered && request->postBufferLength > 0) {
    if (!writeBytes(stream, request->postBuffer, request->postBufferLength)) {
      htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed to write the buffered content and request will be retried");
      // Another try is possible because the buffer itself is untouched by the failed write.
      return kHTWriteRetry;
    }
    // A try that broke off with 65536 of 100000 bytes kept resumes here with sent = 65536, and the
    // loop asks the source for the remaining 34464 only.
    sent = request->postBufferLength;
  }
  while (sent < request->contentLength) {
    // Never asks for more than the declared rest, so bytes beyond the content stay unread.
    const int want = static_cast<int>(std::min<int64_t>(kWorkBufferSize, request->contentLength - sent));
    int length = 0;
    const int rc = readBodyPiece(request, work, want, &length);
    if (rc != 0) {
      if (rc != 7) QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed to read the body 1");
      htrequestSetError(request, "READ_FAILED", kHTReadFailed, __LINE__);
      // A status from 400 to 499 from the source is told apart from other read failures, so that
      // the caller can treat it as a refusal.
      return rc >= 400 && rc <= 499 ? kHTWriteRefused : kHTWriteBrowserFailed;
    }
    if (length <= 0 || length > want) {
      // The browser's content ended before its declared length (or the web
      // server claims more than was asked): never pass it on as complete.
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Read %d bytes of content where %d were asked", length, want);
      htrequestSetError(request, "READ_FAILED", kHTReadFailed, __LINE__);
      return kHTWriteBrowserFailed;
    }
    request->freshRequest = 0;
    // Counted whether or not the piece is kept. A difference between this count and
    // postBufferLength is how htrequestWrite later sees that content is missing.
    request->contentConsumed += length;
    // Once the flag is 0 the remaining pieces are not appended, so the buffer never has a gap in
    // the middle. The contentLength bound keeps the buffer from growing larger than the content.
    if (request->postBuffered &&
        !postBufferAppend(request, work, length, std::min<int64_t>(bufferLimit, request->contentLength)))
      request->postBuffered = 0;
    if (!writeBytes(stream, work, length)) return contentWriteFailed(request);
    sent += length;
    QX_LOG(DEBUG, "lib_htrequest: htrequesWrite: Read %" PRId64 " of the expected %" PRId64 " bytes so far", sent,
           request->contentLength);
  }
  QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Done reading content with a contentLength %" PRId64,
         request->contentLength);
  // Written bytes may still sit in the stream's buffer, so a failure that shows only at the flush
  // is handled like a failed write.
  if (flushFailed(stream)) return contentWriteFailed(request);
  return kHTWriteOk;
}

// Same scheme as writeContentByLength, but the end is known only when the source delivers 0 bytes.
// That end is remembered in contentEnded, so a further try resends the kept content without asking
// the source again.
int writeChunkedContent(HTRequest* request, Stream* stream, char* work, int postSizeLimit, int postBufferSize) {
  const char* te = htrequestGetHeader(request, "Transfer-Encoding");
  if (Logger* l = logFor(LOG_DEBUG)) {
    if (te != nullptr && strncasecmp(te, "chunked", 7) == 0)
      logDebug(l, "lib_htrequest: htrequestWrite: transfer-encoding value is chunked");
    else
      logDebug(l, "lib_htrequest: htrequestWrite: transfer-encoding value is not chunked");
  }
  const int64_t bufferLimit = std::min(postBufferSize, kHTMaxPostBuffer);
  // Here a negative size means that nothing is kept, unlike in writeContentByLength. bufferLimit
  // is then not used.
  if (postBufferSize < 1) {
    request->postBuffered = 0;
    QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Post content is not buffered. Buffer size- %d", postBufferSize);
  } else {
    request->postBuffered = 1;
  }

  int64_t total = 0;
  if (request->postBuffered && request->postBufferLength > 0) {
    // The kept pieces go out as a single chunk: 65535 and 10 bytes are resent as one of 65545,
    // with the size line "10009". The chunk borders change, the content does not.
    if (!writeChunkHeader(stream, request->postBufferLength) ||
        !writeBytes(stream, request->postBuffer, request->postBufferLength) || !writeText(stream, "\r\n")) {
      htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Write failed and request will be retried");
      return kHTWriteRetry;
    }
    // Resent bytes count towards postSizeLimit as well, so the limit covers the whole content and
    // not just this try's part.
    total = request->postBufferLength;
  }
  QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Chunked request content");
  while (!request->contentEnded) {
    int length = 0;
    const int rc = readBodyPiece(request, work, kChunkReadSize, &length);
    // Tested before rc, so that a length outside the buffer is never used, whatever the source
    // returned.
    if (length < 0 || length > kChunkReadSize) {
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: just_read is %d; reading of chunked content failed rc=%d", length,
             rc);
      htrequestSetError(request, "READ_FAILED", kHTReadFailed, __LINE__);
      return kHTWriteBrowserFailed;
    }
    // A failed read is a browser that went away mid-upload, not the end of
    // the body: the last chunk would make a cut body look complete.
    if (rc != 0) {
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: reading of chunked content failed rc=%d after %" PRId64 " bytes",
             rc, total);
      htrequestSetError(request, "READ_FAILED", kHTReadFailed, __LINE__);
      return kHTWriteBrowserFailed;
    }
    if (length == 0) {
      QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: just_read is 0; end chunked content");
      // Set before the last chunk is written: if that write fails, the next try sends the kept
      // content and the end mark without another read.
      request->contentEnded = 1;
      break;
    }
    total += length;
    request->freshRequest = 0;
    request->contentConsumed += length;
    // Once a piece is not kept the content can no longer be sent again.
    if (request->postBuffered && !postBufferAppend(request, work, length, bufferLimit)) request->postBuffered = 0;
    // The length is not known in advance, so the limit is tested piece by piece, before the piece
    // is written. With a limit of 100000, pieces of 65535 and 40000 bytes make 105535: the first
    // has been sent, the second is not. A negative limit means none.
    if (postSizeLimit >= 0 && total > postSizeLimit) {
      QX_LOG(ERROR,
             "qx_common: queltaCreateClient: POST (request content) greater than the size limit; please adjust "
             "PostSizeLimit attribute for this server group if you wish to allow for this. %" PRId64 " > %d.",
             total, postSizeLimit);
      return kHTWriteTooLarge;
    }
    if (Logger* l = logFor(LOG_DEBUG)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(length));
      logDebug(l, "lib_htrequest: htrequestWrite: Writing chunk of size %s %d", hex, length);
    }
    if (!writeChunkHeader(stream, length) || !writeBytes(stream, work, length) || !writeText(stream, "\r\n"))
      return contentWriteFailed(request);
  }
  // A chunk of size 0 and an empty line end the content; there are no trailer fields.
  if (!writeText(stream, "0\r\n") || !writeText(stream, "\r\n") || flushFailed(stream))
    return contentWriteFailed(request);
  return kHTWriteOk;
}

}  // namespace

// Both texts are compared with case, so "accept: a" and "Accept: a" are different headers here,
// although name lookups elsewhere ignore case.
int isDuplicateHeader(HTRequest* request, const char* name, const char* value) {
  for (int i = 0; i < request->headerCount; ++i) {
    const HTHeader* h = request->headers[i];
    // The texts themselves decide: a crafted browser header that only
    // hashes like an engine header cannot suppress it.
    // The first letters first: most names differ there.
    if (h->name[0] == name[0] && std::strcmp(h->name, name) == 0 && std::strcmp(h->value, value) == 0) {
      QX_LOG(DEBUG, "lib_util: isDuplicateHeader: Name - Value pair already exists.");
      return 1;
    }
  }
  return 0;
}

// Returns a complete record or null. Fields not set here start as 0 or null from the memset, among
// them the URL, which must be set before a request line can be composed.
HTRequest* htrequestCreate(MPool* pool, int maxHeaders) {
  HTRequest* request = static_cast<HTRequest*>(mpoolAlloc(pool, sizeof(HTRequest)));
  if (request != nullptr) {
    std::memset(request, 0, sizeof *request);
    request->maxHeaders = std::clamp(maxHeaders, 0, kHTMaxHeaderSlots);
    request->reservedHeaders = kHTReservedHeaderSlots;
    // With maxHeaders 100 the array starts at 32 of at most 124 slots; with maxHeaders 0 it starts
    // at the 24 reserved ones.
    request->headerCapacity = std::min(kHTInitialHeaderSlots, request->maxHeaders + request->reservedHeaders);
    request->headers = htheaderSlotsCreate(pool, request->headerCapacity);
    // The defaults are never written through, only replaced by the setters'
    // copies; the engine's requests replace the method at once.
    request->protocol = const_cast<char*>("HTTP/1.1");
    request->method = const_cast<char*>("GET");
  }
  // The null test on request comes first and guards the field reads after it.
  if (request == nullptr || request->headers == nullptr || request->protocol == nullptr || request->method == nullptr) {
    QX_LOG(ERROR, "lib_htrequest: htrequestCreate: Failed to create request object");
    return nullptr;
  }
  request->pool = pool;
  request->freshRequest = 1;
  request->continueTimeout = kHTDefaultContinueTimeout;
  return request;
}

// Lets later setters use the reserved slots: 100 and 24 become 124 and 0. The sum stays the same,
// so the limit in makeRoom does not move, and a second call changes nothing.
void htrequestOpenReservedSlots(HTRequest* request) {
  request->maxHeaders += request->reservedHeaders;
  request->reservedHeaders = 0;
}

HTRequest* htrequestDup(HTRequest* request) {
  HTRequest* copy = request != nullptr ? static_cast<HTRequest*>(mpoolAlloc(request->pool, sizeof(HTRequest))) : nullptr;
  // The copy shares the header records but gets slots of its own, so that
  // headers set on one never show in the other.
  HTHeader** slots =
      copy != nullptr ? htheaderSlotsCreate(request->pool, request->headerCapacity) : nullptr;
  // Covers a null request and both failed allocations, since slots stays null in each case.
  if (slots == nullptr) {
    QX_LOG(ERROR, "lib_htrequest: htrequestDup: Failed to duplicate request object");
    return nullptr;
  }
  // Copies every pointer too, so both records refer to the same texts, kept content and
  // continueAnswer until a setter replaces one of them. htclientDup gives its copy another
  // continueAnswer.
  std::memcpy(copy, request, sizeof *copy);
  std::memcpy(slots, request->headers, static_cast<size_t>(request->headerCount) * sizeof(HTHeader*));
  // Must follow the memcpy of the record, which would otherwise put the original's array back.
  copy->headers = slots;
  return copy;
}

namespace {

// The field changes only after the copy succeeded, so a null text or a full pool leaves the former
// value in place. The old text is not freed, as it may be one of the constant defaults or be
// shared with a duplicate.
int setText(HTRequest* request, char** field, const char* text, const char* what) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestSet%s: |%s|", what, text ? text : "(null)");
  if (text == nullptr) return 0;
  char* copy = mpoolStrdup(request->pool, text);
  if (copy == nullptr) return 0;
  *field = copy;
  return 1;
}

}  // namespace

int htrequestSetURL(HTRequest* request, const char* url) { return setText(request, &request->url, url, "URL"); }

// Null is a valid value here, unlike for the other texts: it removes the query, and the request
// line then has no "?". An empty text still produces the "?".
int htrequestSetQueryString(HTRequest* request, const char* queryString) {
  if (queryString == nullptr) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestSetQueryString: cleared");
    request->queryString = nullptr;
    return 1;
  }
  return setText(request, &request->queryString, queryString, "QueryString");
}

int htrequestSetMethod(HTRequest* request, const char* method) {
  return setText(request, &request->method, method, "Method");
}

int htrequestSetProtocol(HTRequest* request, const char* protocol) {
  return setText(request, &request->protocol, protocol, "Protocol");
}

// Only a positive length selects sending by length; with 0 or less, content is sent only when the
// request is chunked.
void htrequestSetContentLength(HTRequest* request, int64_t contentLength) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestSetContentLength: %" PRId64, contentLength);
  request->contentLength = contentLength;
}

// A wish rather than the final word: htrequestWrite clears it for a request without content or
// with noExpect, and composeHeaders sets it whenever it writes the Expect header.
void htrequestSetExpectContinue(HTRequest* request, int expectContinue) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestSetExpectContinue: %d", expectContinue);
  request->expectContinue = expectContinue;
}

void htrequestSetHasContent(HTRequest* request, int hasContent) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestSetHasContent: %d", hasContent);
  request->hasContent = hasContent;
}

void htrequestSetRequestInfo(HTRequest* request, RequestInfo* info) { request->requestInfo = info; }
// The struct is copied, but its context pointer is handed to read for each piece, so what it
// points to must last until the content has been sent.
void htrequestSetBodySource(HTRequest* request, RequestBodySource source) { request->bodySource = source; }

// The flag starts as 1 and drops to 0 once content has been taken from the source or the server
// has answered.
void htrequestSetFreshRequest(HTRequest* request, int freshRequest) { request->freshRequest = freshRequest; }

void htrequestSetContinueTimeout(HTRequest* request, int seconds) { request->continueTimeout = seconds < 0 ? 0 : seconds; }

// Adds a header and does not replace one: another value under the same name becomes a second
// header. A null value removes every header of that name and returns how many there were, so 0
// then means "none found" and not an error.
int htrequestSetHeader(HTRequest* request, const char* name, const char* value) {
  if (name == nullptr) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestSetHeader: header name cannot be NULL");
    return 0;
  }
  // Tested before the null value, so a null Connection changes nothing and still returns 1.
  if (sameName(name, "Connection")) {
    // Not forwarded; the headers it names are hop-by-hop as well.
    appendConnectionTokens(request, value);
    return 1;
  }
  if (value == nullptr) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestSetHeader: removing the header name |%s|", name);
    return removeHeaders(request->headers, &request->headerCount, name);
  }
  // Comes before the test for room, so that repeating a header succeeds even when the slots are
  // full.
  if (isDuplicateHeader(request, name, value)) return 1;
  if (request->headerCount >= request->maxHeaders) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached.");
    return 0;
  }
  if (!makeRoom(request)) return 0;
  HTHeader* header = htheaderCreate(request->pool, name, value);
  if (header == nullptr) return 0;
  if (sameName(name, "Host")) request->hasHost = 1;
  // The count rises only after the record exists, so a failure above leaves the list unchanged.
  request->headers[request->headerCount++] = header;
  return 1;
}

// For texts of known length that need not be terminated. It skips the duplicate search of
// htrequestSetHeader, so the same pair added twice is sent twice.
int htrequestAddHeaderN(HTRequest* request, const char* name, size_t nameLength, const char* value,
                        size_t valueLength) {
  if (nameLength == 10 && strncasecmp(name, "Connection", 10) == 0) {
    // appendConnectionTokens measures its text with strlen, so the counted value needs a
    // terminated copy first.
    char* tokens = mpoolStrndup(request->pool, value, valueLength);
    if (tokens == nullptr) return 0;
    appendConnectionTokens(request, tokens);
    return 1;
  }
  if (request->headerCount >= request->maxHeaders) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached.");
    return 0;
  }
  if (!makeRoom(request)) return 0;
  HTHeader* header = htheaderCreateN(request->pool, name, nameLength, value, valueLength);
  if (header == nullptr) return 0;
  if (nameLength == 4 && strncasecmp(name, "Host", 4) == 0) request->hasHost = 1;
  request->headers[request->headerCount++] = header;
  return 1;
}

int htrequestAddHeaderInPlace(HTRequest* request, const char* name, const char* value) {
  return htrequestAddHeadersInPlace(request, &name, &value, 1);
}

// One allocation holds all the records, while the names and values stay where they are and must
// outlive the request. Returns how many were added: five headers with three slots left give 3, and
// the first three are in the list.
int htrequestAddHeadersInPlace(HTRequest* request, const char* const* names, const char* const* values, int count,
                               const size_t* nameLengths) {
  if (count <= 0) return 0;
  HTHeader* records = static_cast<HTHeader*>(mpoolAlloc(request->pool, static_cast<size_t>(count) * sizeof(HTHeader)));
  if (records == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    if (request->headerCount >= request->maxHeaders) {
      QX_LOG(DEBUG, "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached.");
      return i;
    }
    if (!makeRoom(request)) return i;
    // Nothing writes through a request header's texts.
    records[i].name = const_cast<char*>(names[i]);
    records[i].value = const_cast<char*>(values[i]);
    records[i].nameLength = nameLengths != nullptr ? nameLengths[i] : std::strlen(names[i]);
    records[i].valueLength = std::strlen(values[i]);
    request->headers[request->headerCount++] = &records[i];
  }
  return count;
}

// Keeps the order of the headers that stay. The array and the count are read once at the start, so
// drop must not add or remove headers of this request itself.
int htrequestRemoveHeadersIf(HTRequest* request, bool (*drop)(const char* name, const void* context),
                             const void* context) {
  HTHeader** headers = request->headers;
  const int count = request->headerCount;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (drop(headers[i]->name, context)) continue;
    headers[kept++] = headers[i];
  }
  for (int i = kept; i < count; ++i) headers[i] = nullptr;
  request->headerCount = kept;
  return count - kept;
}

// Replaces the first Cookie header that starts with the same name, or adds a new one. A text
// without "=" is refused.
int htrequestSetCookie(HTRequest* request, const char* text) {
  if (text == nullptr) return 0;
  // Made before the search, so that once a match is found the replacement cannot fail.
  HTHeader* cookie = htheaderCreate(request->pool, "Cookie", text);
  if (cookie == nullptr) return 0;
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr) {
    QX_LOG(ERROR, "lib_htrequest: htrequestSetCookie: no '=' in cookie: |%s|", logMaskCookies(text).c_str());
    return 0;
  }
  // The "=" belongs to the compared part: for "a=1" the prefix is the 2 bytes "a=", which matches
  // "a=0" but not "ab=0".
  const size_t prefix = static_cast<size_t>(equals - text) + 1;
  for (int i = 0; i < request->headerCount; ++i) {
    HTHeader* h = request->headers[i];
    if (sameName(h->name, "Cookie") && std::strncmp(h->value, text, prefix) == 0) {
      QX_LOG(DEBUG, "lib_htrequest: htrequestSetCookie: replacing |%s| with |%s|", logMaskCookies(h->value).c_str(),
             logMaskCookies(text).c_str());
      // Takes over the slot, so the order stays and no free slot is needed. The old record is not
      // changed, since a duplicate of this request may still point to it.
      request->headers[i] = cookie;
      return 1;
    }
  }
  // Reached only when nothing was replaced, as only a new header needs room.
  if (request->headerCount >= request->maxHeaders) {
    QX_LOG(ERROR, "lib_htrequest: htrequestSetCookie: too many headers");
    return 0;
  }
  if (!makeRoom(request)) return 0;
  QX_LOG(DEBUG, "lib_htrequest: htrequestSetCookie: adding new cookie");
  request->headers[request->headerCount++] = cookie;
  return 1;
}

// The first match wins. The result points into the header's record and is not a copy.
const char* htrequestGetHeader(HTRequest* request, const char* name) {
  for (int i = 0; i < request->headerCount; ++i)
    if (sameName(request->headers[i]->name, name)) return request->headers[i]->value;
  return nullptr;
}

// Returns the whole value of a Cookie header, not the value of one cookie; htrequestGetCookieValue
// splits it into items.
const char* htrequestGetCookie(HTRequest* request, const char* name) {
  for (int i = 0; i < request->headerCount; ++i) {
    const HTHeader* h = request->headers[i];
    if (sameName(h->name, "Cookie") && std::strstr(h->value, name) != nullptr) return h->value;
  }
  return nullptr;
}

// Collects the values of that cookie from all Cookie headers, in order: "a=1; b=2, a=3" gives "1"
// and "3" for "a". The values are pool copies; the list goes to the caller. Null stands for no
// match as well as for no memory, so a returned list is never empty.
List* htrequestGetCookieValue(HTRequest* request, const char* name) {
  List* values = listCreate();
  if (values == nullptr) {
    QX_LOG(ERROR, "lib_htrequest: htrequestGetCookieValue: failed to create list for %s cookie", name);
    return nullptr;
  }
  const size_t nameLength = std::strlen(name);
  bool found = false;
  for (int i = 0; i < request->headerCount; ++i) {
    const HTHeader* h = request->headers[i];
    if (!sameName(h->name, "Cookie") || h->value[0] == '\0') continue;
    const char* p = h->value;
    while (*p != '\0') {
      while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
      const char* item = p;
      const size_t itemLength = std::strcspn(item, ";,");
      p = item + itemLength;
      // Steps over the separator, but not over the terminator, where the outer loop has to stop.
      if (*p != '\0') ++p;
      // Bounded by the item, so a "=" of a later cookie is not taken for this one's.
      const char* equals = static_cast<const char*>(std::memchr(item, '=', itemLength));
      if (equals == nullptr) continue;
      // The length is compared as well as the text, so "a" does not match "ab=1". Cookie names are
      // compared with case.
      if (static_cast<size_t>(equals - item) != nameLength || std::strncmp(item, name, nameLength) != 0) continue;
      // For "a=1" this is 3 - 1 - 1 = 1. "a=" gives 0 and so an empty value, which still counts as
      // found.
      const size_t valueLength = itemLength - nameLength - 1;
      char* value = mpoolStrndup(request->pool, equals + 1, valueLength);
      if (value == nullptr) continue;
      QX_LOG(DEBUG, "lib_htrequest: htrequestGetCookieValue: name='%s', value='%s'", name,
             logMaskSession(value).c_str());
      if (listAddToTail(values, value)) found = true;
    }
  }
  if (!found) {
    QX_LOG(DEBUG, "lib_htrequest: htrequestGetCookieValue: No cookie found for: '%s'", name);
    listDestroy(values);
    return nullptr;
  }
  return values;
}

const char* htrequestGetMethod(HTRequest* request) { return request->method; }
const char* htrequestGetURL(HTRequest* request) { return request->url; }
const char* htrequestGetQueryString(HTRequest* request) { return request->queryString; }
const char* htrequestGetProtocol(HTRequest* request) { return request->protocol; }
int64_t htrequestGetContentLength(HTRequest* request) { return request->contentLength; }
int htrequestGetHeaderCount(HTRequest* request) { return request->headerCount; }
HTHeader** htrequestGetHeaders(HTRequest* request) { return request->headers; }
int htrequestGetHasHost(HTRequest* request) { return request->hasHost; }
int htrequestGetHasContent(HTRequest* request) { return request->hasContent; }
int htrequestGetPostBuffered(HTRequest* request) { return request->postBuffered; }
int htrequestGetFreshRequest(HTRequest* request) { return request->freshRequest; }
int htrequestGetExpectContinue(HTRequest* request) { return request->expectContinue; }
RequestInfo* htrequestGetRequestInfo(HTRequest* request) { return request->requestInfo; }

// Keeps the latest failure only, as a later call overwrites the code. The name and the line go to
// the log and are not stored.
void htrequestSetError(HTRequest* request, const char* name, int code, int line) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestSetError: Setting the error to: |%s|(%d, Line: %d)", name, code, line);
  request->hasError = 1;
  request->errorCode = code;
}

namespace {

// The request head is composed in the pool and handed to the stream in one
// write: a write per piece cost more than the copying.
class HeadText {
 public:
  // Takes no memory yet; the first add allocates.
  explicit HeadText(MPool* pool) : pool_(pool) {}
  // After a failed allocation a short text may still fit and be added while a longer one was left
  // out, so the text may have holes. Callers must test failed() before they use data().
  void add(const char* text, size_t length) {
    // Compares with the room left instead of adding two lengths, which could wrap; length_ never
    // exceeds capacity_.
    if (length > capacity_ - length_ && !grow(length)) return;
    std::memcpy(data_ + length_, text, length);
    length_ += length;
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  // "name: value\r\n" with one test for room.
  void addHeaderLine(const char* name, size_t nameLength, const char* value, size_t valueLength) {
    // The four extra bytes are the colon, the blank, the CR and the LF.
    const size_t length = nameLength + valueLength + 4;
    if (length > capacity_ - length_ && !grow(length)) return;
    char* p = data_ + length_;
    std::memcpy(p, name, nameLength);
    p += nameLength;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value, valueLength);
    p += valueLength;
    *p++ = '\r';
    *p = '\n';
    length_ += length;
  }
  // N counts the terminator of the literal, which is left out.
  template <size_t N>
  void addLiteral(const char (&text)[N]) { add(text, N - 1); }
  void addDecimal(int64_t value) {
    // The longest value has 19 digits and a sign, so 24 bytes are enough.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Digits are produced from the last to the first, hence the filling from the end. The loop
    // runs at least once, so 0 gives "0".
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) *--p = '-';
    add(p, static_cast<size_t>(end - p));
  }
  bool failed() const { return failed_; }
  const char* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  bool grow(size_t more) {
    // After one failure no further allocation is tried, and failed() stays true for the life of
    // the object.
    if (failed_) return false;
    // Doubling keeps the number of copies low, and the sum covers a single text larger than that:
    // with a capacity of 1024, a length of 1000 and 2000 more, the new capacity is 3000.
    const size_t capacity = std::max<size_t>({2 * capacity_, length_ + more, 1024});
    char* grown = static_cast<char*>(mpoolAlloc(pool_, capacity));
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    if (length_ > 0) std::memcpy(grown, data_, length_);
    data_ = grown;
    capacity_ = capacity;
    return true;
  }
  MPool* pool_;
  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// What the writer does with a header, told by its name: the browser's
// framing and hop-by-hop headers never reach the app server, as the writer
// frames the content itself from what it actually sends.
enum class HeaderRole { kForward, kNotForwarded, kContentLength, kExpect };

// Names compared by length first: most headers are none of these.
HeaderRole headerRole(const HTRequest* request, const char* name, size_t length) {
  // Names of other lengths than those below keep this role without a single comparison.
  HeaderRole role = HeaderRole::kForward;
  switch (length) {
    case 2:
      if (sameName(name, "TE")) role = HeaderRole::kNotForwarded;
      break;
    case 6:
      if (sameName(name, "Expect")) role = HeaderRole::kExpect;
      break;
    case 7:
      if (sameName(name, "Upgrade") || sameName(name, "Trailer")) role = HeaderRole::kNotForwarded;
      break;
    case 10:
      if (sameName(name, "Connection") || sameName(name, "Keep-Alive")) role = HeaderRole::kNotForwarded;
      break;
    case 14:
      if (sameName(name, "Content-Length")) role = HeaderRole::kContentLength;
      break;
    case 16:
      if (sameName(name, "Proxy-Connection")) role = HeaderRole::kNotForwarded;
      break;
    case 17:
      if (sameName(name, "Transfer-Encoding")) role = HeaderRole::kNotForwarded;
      break;
    default:
      break;
  }
  // Applies the list from the Connection headers: "close, X-Trace" keeps X-Trace from being
  // forwarded, while naming Host has no effect. Content-Length is left out of this test because
  // its role already stops it, and composeHeaders still needs to know that it was there.
  if (role == HeaderRole::kForward || role == HeaderRole::kExpect) {
    if (request->connectionTokens != nullptr && !isEngineHeader(name) &&
        headerListHasToken(request->connectionTokens, name))
      role = HeaderRole::kNotForwarded;
  }
  return role;
}

// False means that a part is missing, and nothing has been added in that case. A lack of memory
// does not show in the result but in head->failed().
bool composeRequestLine(const HTRequest* request, HeadText* head) {
  if (request->method == nullptr || request->url == nullptr || request->protocol == nullptr) return false;
  head->add(request->method);
  head->addLiteral(" ");
  head->add(request->url);
  if (request->queryString != nullptr) {
    head->addLiteral("?");
    head->add(request->queryString);
  }
  head->addLiteral(" ");
  head->add(request->protocol);
  head->addLiteral("\r\n");
  if (Logger* l = logFor(LOG_DETAIL)) {
    if (request->queryString != nullptr)
      logDetail(l, "   %s %s?%s %s", request->method, request->url, request->queryString, request->protocol);
    else
      logDetail(l, "   %s %s %s", request->method, request->url, request->protocol);
  }
  return true;
}

// The headers the app server may see and the framing headers for the
// content that htrequestWrite actually sends, then the empty line;
// request->chunked is already set.
void composeHeaders(HTRequest* request, HeadText* head) {
  const bool withContent = sendsContent(request);
  Logger* detail = logFor(LOG_DETAIL);
  bool wroteExpect = false;
  bool browserLength = false;
  for (int i = 0; i < request->headerCount; ++i) {
    const HTHeader* h = request->headers[i];
    const HeaderRole role = headerRole(request, h->name, h->nameLength);
    if (role == HeaderRole::kNotForwarded) continue;
    if (role == HeaderRole::kContentLength) {
      // Only its presence is noted. The number written below is request->contentLength, never the
      // header's own text.
      browserLength = true;
      continue;
    }
    // An Expect header with another value is passed on like an ordinary header and causes no wait.
    if (role == HeaderRole::kExpect && sameName(h->value, "100-Continue")) {
      // Only a request that sends content waits for the 100, and only once.
      if (!withContent || wroteExpect || request->noExpect) continue;
      // htrequestWrite reads this after the head is sent, so a browser's own Expect header makes
      // it wait as well.
      request->expectContinue = 1;
      wroteExpect = true;
    }
    head->addHeaderLine(h->name, h->nameLength, h->value, h->valueLength);
    if (detail != nullptr) logDetail(detail, "   %s: %s", h->name, htheaderLogValue(h->name, h->value));
  }

  // An offset and not a pointer, because adding text can move the buffer.
  const size_t framingStart = head->length();
  // At most one framing header is written, and a positive length wins over chunked, the same
  // choice htrequestWrite makes for the content. A request that came with Content-Length but sends
  // nothing states a length of 0.
  if (sendsByLength(request)) {
    head->addLiteral("Content-Length: ");
    head->addDecimal(request->contentLength);
  } else if (request->chunked) {
    head->addLiteral("Transfer-Encoding: chunked");
  } else if (browserLength) {
    head->addLiteral("Content-Length: 0");
  }
  // Something was added only if the length grew. The test for failure keeps the log line from
  // printing an incomplete text.
  if (head->length() > framingStart && !head->failed()) {
    if (detail != nullptr)
      logDetail(detail, "   %.*s", static_cast<int>(head->length() - framingStart), head->data() + framingStart);
    head->addLiteral("\r\n");
  }

  // Content is announced with Expect even when neither the browser nor the configuration asked for
  // it; noExpect is the one way to send it without waiting.
  if (withContent && !wroteExpect && !request->noExpect) {
    head->addLiteral("Expect: 100-Continue\r\n");
    if (detail != nullptr) logDetail(detail, "   Expect: 100-Continue");
    request->expectContinue = 1;
  }
  head->addLiteral("\r\n");
}

// An incomplete head is refused before a byte is written, so it never reaches the stream. The last
// argument only names the caller in the log.
bool writeHead(Stream* stream, const HeadText& head, const char* function) {
  if (head.failed()) {
    QX_LOG(ERROR, "lib_htrequest: %s: Failed to allocate memory for the request head", function);
    return false;
  }
  if (!writeBytes(stream, head.data(), static_cast<int>(head.length()))) {
    QX_LOG(ERROR, "lib_htrequest: %s: Failed writing the request head", function);
    return false;
  }
  return true;
}

}  // namespace

// Writes the line without flushing it; a flush has to follow, such as the one in
// htrequestWriteBody.
int htrequestWriteRequestLine(HTRequest* request, Stream* stream) {
  HeadText head(request->pool);
  return composeRequestLine(request, &head) && writeHead(stream, head, "htrequestWriteRequestLine") ? 1 : 0;
}

// Sets request->chunked, which htrequestWriteBody reads to choose its framing, so the headers must
// be written before the content. Like the request line, they are not flushed here.
int htrequestWriteHeaders(HTRequest* request, Stream* stream) {
  request->chunked = htrequestGetHeader(request, "Transfer-Encoding") != nullptr ? 1 : 0;
  HeadText head(request->pool);
  composeHeaders(request, &head);
  return writeHead(stream, head, "htrequestWriteHeaders") ? 1 : 0;
}

// Makes one try at sending the request and returns its outcome. It may be called again for the
// same request: the head is composed anew, and content kept by the earlier try is sent before the
// source is read further.
int htrequestWrite(HTRequest* request, Stream* stream, int postSizeLimit, int postBufferSize) {
  // Must come first: sendsContent and composeHeaders both depend on this flag. Only the presence
  // of the header counts, not its value.
  request->chunked = htrequestGetHeader(request, "Transfer-Encoding") != nullptr ? 1 : 0;
  // The work buffer is for the content only; it is taken before anything is
  // written so that a shortage never leaves half a request on the wire.
  char* work = nullptr;
  if (sendsContent(request)) {
    work = static_cast<char*>(mpoolAlloc(request->pool, kWorkBufferSize));
    if (work == nullptr) {
      htrequestSetError(request, "ALLOCATION_FAILURE", kHTAllocationFailure, __LINE__);
      QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed to allocate memory");
      return kHTWriteNoMemory;
    }
  }
  QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: Writing the request reqInfo is %s:",
         request->requestInfo != nullptr ? "OK" : "NULL");
  // A retry can send the content again only when every byte taken from the
  // web server so far was kept; nothing is written otherwise.
  if (sendsContent(request) && request->contentConsumed > 0 &&
      !(request->postBuffered && request->postBufferLength == request->contentConsumed)) {
    // On a first try nothing has been consumed and this is not reached. After a failure, 65536
    // bytes consumed and 65536 kept may go on, while 131072 consumed with 65536 kept ends here,
    // before a head is sent that the content could not follow.
    QX_LOG(ERROR, "lib_htrequest: htrequestWrite: The content was not kept and cannot be sent again");
    htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
    return kHTWriteNoRetry;
  }
  HeadText head(request->pool);
  if (!composeRequestLine(request, &head)) {
    QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed writing the request line");
    htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
    return kHTWriteRetry;
  }
  if (request->noExpect) {
    // Cleared so that the wait further down is skipped; composeHeaders leaves out the header for
    // the same flag.
    request->expectContinue = 0;
  } else if (request->expectContinue) {
    if (sendsContent(request)) {
      QX_LOG(
          DEBUG,
          "lib_htrequest: htrequestWrite:   WaitForContinue specified in config, adding Expect: 100-Continue header");
      // On a further try the header is already there and the duplicate test keeps it single;
      // should two differ in case, composeHeaders sends the first only. The result can be ignored,
      // because composeHeaders adds the header itself when there was no slot for it.
      htrequestSetHeader(request, "Expect", "100-Continue");
    } else {
      // A request without content gets no 100 to wait for.
      QX_LOG(DEBUG, "lib_htrequest: htrequestWrite: No content; not waiting for a continue response");
      request->expectContinue = 0;
    }
  }
  // Can turn expectContinue on, so that flag is final only after this call.
  composeHeaders(request, &head);
  // writeHead tests this too, but would report it like a failed write; tested here, a lack of
  // memory gets its own outcome instead of a retry.
  if (head.failed()) {
    QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed to allocate memory for the request head");
    htrequestSetError(request, "ALLOCATION_FAILURE", kHTAllocationFailure, __LINE__);
    return kHTWriteNoMemory;
  }
  // The flush has to come before the wait below: the server cannot answer a head that is still in
  // the stream's buffer.
  if (!writeHead(stream, head, "htrequestWrite") || flushFailed(stream)) {
    QX_LOG(ERROR, "lib_htrequest: htrequestWrite: Failed writing the request headers");
    htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
    return kHTWriteRetry;
  }
  if (request->expectContinue) {
    const int outcome = readContinue(request, stream);
    // Any other outcome ends the try with no content sent, including the case where the server has
    // already given its final answer.
    if (outcome != kHTWriteOk) return outcome;
  }
  if (!sendsContent(request)) {
    if (flushFailed(stream)) {
      htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
      return kHTWriteRetry;
    }
    return kHTWriteOk;
  }
  // The same order of tests as for the framing headers, so the content matches what the head
  // announced. work is set here, because it was allocated under the same sendsContent condition.
  if (sendsByLength(request)) return writeContentByLength(request, stream, work, postBufferSize);
  return writeChunkedContent(request, stream, work, postSizeLimit, postBufferSize);
}

// Sends one piece supplied by the caller, for content that does not come from the body source. In
// a chunked request a length of 0 or less writes the end mark, so the caller must finish with such
// a call; otherwise it writes nothing and only flushes.
int htrequestWriteBody(HTRequest* request, Stream* stream, const char* data, int length) {
  QX_LOG(DEBUG, "lib_htrequest: htrequestWriteBody");
  bool ok;
  if (request->chunked) {
    if (length <= 0)
      ok = writeText(stream, "0\r\n\r\n");
    else
      ok = writeChunkHeader(stream, length) && writeBytes(stream, data, length) && writeText(stream, "\r\n");
  } else {
    ok = writeBytes(stream, data, length);
  }
  // Flushed after each piece, so a broken connection shows at the piece that meets it and not at
  // the end.
  if (!ok || flushFailed(stream)) {
    htrequestSetError(request, "WRITE_FAILED", kHTWriteFailed, __LINE__);
    return 0;
  }
  return 1;
}

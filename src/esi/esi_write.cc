/*
 * Sends the answer for a page through the engine's callbacks. esiResponseWrite picks one of three
 * ways: streaming the app server's answer through, a 304 without a body, or the assembled page.
 * For the last it settles status and headers first, then walks the tree of page nodes depth first,
 * writing data elements and descending at each include. A non-zero status from a write stops the
 * work and goes back to the caller.
 */
#include "esi/esi_write.h"

#include <cinttypes>
#include <cstdio>

#include "esi/esi_settings.h"

namespace {

constexpr int kBodyCutShort = 11;

int sendNotModified(EsiRequest* esiReq, QXRequest* request, const char* who) {
  const EsiCallbacks* cb = esiReq->callbacks;
  const int set = cb->responseSetStatus(request, 304);
  if (set != 0) {
    ESI_LOG(ERROR, "ESI: %s: failed to set status to 304: rc = %d", who, set);
    return set;
  }
  // A 304 carries no body, so the headers that describe one are dealt with before the headers go
  // out. Only the status call above and the final write decide the result.
  cb->responseSetReason(request, "Not Modified");
  if (cb->responseGetHeader(request, "Content-Length") != nullptr)
    cb->responseSetHeader(request, "Content-Length", nullptr);
  if (cb->responseGetHeader(request, "Transfer-Encoding") != nullptr)
    cb->responseSetHeader(request, "Transfer-Encoding", nullptr);
  return cb->responseWriteHeaders(request);
}

}  // namespace

int64_t esiResponseGetContentLength(const EsiResponse* response) {
  if (response == nullptr) {
    ESI_LOG(DEBUG, "ESI: esiResponseGetContentLength: no response");
    return 0;
  }
  int64_t length = 0;
  // Include elements add nothing here; esiPageGetContentLength adds their responses from the child
  // nodes.
  for (const EsiElement& e : response->elements)
    if (e.kind == ESI_ELE_DATA) length += e.length;
  ESI_LOG(DEBUG, "ESI: esiResponseGetContentLength: length= %" PRId64, length);
  return length;
}

// Sums the tree by recursion: a page with 100 and 50 bytes of data and one include of 30 gives
// 180. A null node, or one without a response, adds no data of its own. The total has to match
// what esiResponseWriteBody sends, as it becomes the Content-Length.
int64_t esiPageGetContentLength(const EsiPageNode* node) {
  if (node == nullptr) return 0;
  int64_t length = esiResponseGetContentLength(node->response);
  for (const EsiPageNode* child : node->includes) length += esiPageGetContentLength(child);
  return length;
}

// Only sets status, reason and headers on the request's response; the caller writes them out
// later. The first failure ends the copy, leaving what was set before it in place.
int esiHdrInfoCopy(const EsiHdrInfo* info, EsiRequest* esiReq, QXRequest* request) {
  ESI_LOG(DEBUG, "ESI: esiHdrInfoCopy");
  const EsiCallbacks* cb = esiReq->callbacks;
  int rc = cb->responseSetStatus(request, info->status);
  if (rc != 0) {
    ESI_LOG(ERROR, "ESI: esiHdrInfoCopy: failed to set status");
    return rc;
  }
  rc = cb->responseSetReason(request, info->reason.c_str());
  if (rc != 0) {
    ESI_LOG(ERROR, "ESI: esiHdrInfoCopy: failed to set message");
    return rc;
  }
  for (const EsiHdr& h : info->headers) {
    rc = cb->responseSetHeader(request, h.name.c_str(), h.value.c_str());
    if (rc != 0) {
      ESI_LOG(ERROR, "ESI: esiHdrInfoCopy: failed to set header");
      return rc;
    }
  }
  ESI_LOG(DEBUG, "ESI: esiHdrInfoCopy: success");
  return 0;
}

int esiResponsePassThru(EsiRequest* esiReq, QXRequest* request) {
  ESI_LOG(DEBUG, "ESI: esiResponsePassThru");
  const EsiCallbacks* cb = esiReq->callbacks;
  if (esiReq->notModified) {
    ESI_LOG(DETAIL, "ESI: esiResponsePassThru: sending 304 (Not Modified)");
    return sendNotModified(esiReq, request, "esiResponsePassThru");
  }
  int rc = cb->responseWriteHeaders(request);
  if (rc != 0) {
    // 7 means the browser has gone, which is no error of the server's, so it is returned without
    // an ERROR line.
    if (rc != 7) ESI_LOG(ERROR, "ESI: esiResponsePassThru: failed to write headers: rc = %d", rc);
    return rc;
  }
  // The relay callback is optional. A non-zero result ends the answer here; after 0 the loop below
  // still reads until the body is reported finished.
  if (cb->responseRelayBody != nullptr && (rc = cb->responseRelayBody(request)) != 0) return rc;
  for (;;) {
    int length = 0;
    const char* piece = cb->responseReadBody(request, &length);
    // A null piece or a length of 0 is the normal end of the body; a negative length marks one
    // that broke off.
    if (piece == nullptr || length < 1) {
      if (length < 0) {
        // Finishing the browser's answer now would present a cut body as
        // the whole one.
        ESI_LOG(ERROR, "ESI: esiResponsePassThru: the app server's response body ended early");
        return kBodyCutShort;
      }
      break;
    }
    rc = cb->responseWriteBody(request, piece, length);
    if (rc != 0) {
      if (rc != 7) ESI_LOG(ERROR, "ESI: esiResponsePassThru: failed to write body: rc = %d", rc);
      return rc;
    }
  }
  ESI_LOG(DEBUG, "ESI: esiResponsePassThru: success");
  return 0;
}

// The counter is shared by the whole recursion and only numbers the calls in the log. A node
// without a response writes nothing and returns 0, so an include that yielded nothing leaves a gap
// in the page rather than ending it.
int esiResponseWriteBody(const EsiPageNode* node, EsiRequest* esiReq, int* counter) {
  const int call = ++*counter;
  if (node == nullptr || node->response == nullptr) {
    ESI_LOG(DEBUG, "ESI: esiResponseWriteBody (%d): no response to write", call);
    return 0;
  }
  const EsiCallbacks* cb = esiReq->callbacks;
  // Index of the next include element, which pairs the elements with node->includes by position:
  // in data, include, data, include, the two includes take entries 0 and 1.
  size_t include = 0;
  for (const EsiElement& e : node->response->elements) {
    if (e.kind == ESI_ELE_DATA) {
      ESI_LOG(DEBUG, "ESI: esiResponseWriteBody (%d): writing %lld characters", call, static_cast<long long>(e.length));
      const int rc = cb->responseWriteBody(esiReq->request, e.data, static_cast<int>(e.length));
      if (rc != 0) {
        ESI_LOG(DEBUG, "ESI: esiResponseWriteBody (%d): write failed: rc = %d", call, rc);
        return rc;
      }
      continue;
    }
    const EsiPageNode* child = include < node->includes.size() ? node->includes[include] : nullptr;
    // Advances even when the child is null, or the later includes would get the wrong responses.
    ++include;
    const int rc = esiResponseWriteBody(child, esiReq, counter);
    if (rc != 0) {
      ESI_LOG(DEBUG, "ESI: esiResponseWriteBody (%d): failed", call);
      return rc;
    }
  }
  ESI_LOG(DEBUG, "ESI: esiResponseWriteBody (%d): success", call);
  return 0;
}

int esiResponseWrite(EsiRequest* esiReq) {
  const EsiCallbacks* cb = esiReq->callbacks;
  // esiResponseWriteBody writes through esiReq->request, so it must be the page's own request
  // before anything is sent.
  if (esiReq->pageRequest != nullptr) esiReq->request = esiReq->pageRequest;
  QXRequest* request = esiReq->request;
  // Decided before the page tree is touched, since passing through needs no root.
  if (esiReq->bypass) return esiResponsePassThru(esiReq, request);
  ESI_LOG(DEBUG, "ESI: esiResponseWrite");
  const EsiPageNode* root = esiReq->page->root;
  if (root == nullptr || root->response == nullptr) return -1;
  const EsiResponse* page = root->response;
  // A cached page brings its stored headers along. They go in before the steps below, so that a
  // 304 or the new Content-Length replaces the stored values and not the other way round.
  if (esiReq->topFromCache && page->hdrInfo != nullptr) {
    const int rc = esiHdrInfoCopy(page->hdrInfo, esiReq, request);
    if (rc != 0) return rc;
  }
  if (esiReq->notModified) {
    ESI_LOG(DETAIL, "ESI: esiResponseWrite: sending 304 (Not Modified)");
    return sendNotModified(esiReq, request, "esiResponseWrite");
  }
  if (cb->responseGetHeader(request, "Content-Length") != nullptr) {
    // The assembled page's own length, also when it is 0: the template's
    // length would leave the browser waiting for bytes that never come.
    const int64_t total = esiPageGetContentLength(root);
    ESI_LOG(DETAIL, "ESI: esiResponseWrite: Total response size %lld", static_cast<long long>(total));
    // Enough for any int64_t: at most 20 characters with the sign, and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, total);
    cb->responseSetHeader(request, "Content-Length", nullptr);
    const int rc = cb->responseSetHeader(request, "Content-Length", text);
    if (rc != 0) return rc;
  }
  // Status and length must be final by now, because the headers go out ahead of the body.
  int rc = cb->responseWriteHeaders(request);
  if (rc != 0) {
    ESI_LOG(DEBUG, "ESI: esiResponseWrite: failed to write headers: rc = %d", rc);
    return rc;
  }
  int counter = 0;
  rc = esiResponseWriteBody(root, esiReq, &counter);
  if (rc != 0) {
    ESI_LOG(DEBUG, "ESI: esiResponseWrite: failed to write body");
    return rc;
  }
  ESI_LOG(DEBUG, "ESI: esiResponseWrite: success");
  return 0;
}

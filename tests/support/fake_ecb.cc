/*
 * Answers an ISAPI extension's calls from the fields of a FakeEcb. The constructor stores the
 * object's own address in ConnID and the four static callbacks in the control block, so a callback
 * finds its object again through the connection handle. A test sets the scripted fields and the
 * body first, runs the extension code on ecb, then looks at the recorded writes, heads and flags.
 * A refused or failed call returns FALSE and leaves its reason in SetLastError.
 */
#include "support/fake_ecb.h"

#include <algorithm>
#include <cstring>

struct FakeEcbAccess {
  static FakeEcb* of(HCONN connection) { return static_cast<FakeEcb*>(connection); }

  static BOOL WINAPI getServerVariable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeEcb* f = of(connection);
    auto it = f->variables.find(name);
    if (it == f->variables.end()) {
      // An unknown name leaves *size as it was, so only the error code tells it from a short
      // buffer.
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    const bool withoutTerminator = f->fillsBuffer == name;
    // With "80" the size is 3, terminator included; when fillsBuffer names the variable it is 2,
    // and a caller's 2-byte buffer is then filled with no terminator.
    const DWORD needed = static_cast<DWORD>(it->second.size() + (withoutTerminator ? 0 : 1));
    // Nothing is copied into a short buffer; the size needed goes back in *size, so the caller can
    // retry with a larger one.
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, it->second.data(), needed);  // the terminator, when counted
    *size = needed;
    return TRUE;
  }

  static BOOL WINAPI writeClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    FakeEcb* f = of(connection);
    // Taken before the entry is added, so the first call has index 0; failWritesFrom = 1 lets one
    // write through and fails the later ones.
    const int index = static_cast<int>(f->writes.size());
    f->writes.emplace_back(static_cast<const char*>(buffer), *bytes);
    f->writeFlags.push_back(flags);
    // A failed write is already in writes and writeFlags but never reaches written, so a test can
    // tell attempts from delivered bytes.
    if (f->failWritesFrom >= 0 && index >= f->failWritesFrom) {
      SetLastError(ERROR_NETNAME_DELETED);
      return FALSE;
    }
    f->written.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }

  static BOOL WINAPI readClient(HCONN connection, LPVOID buffer, LPDWORD size) {
    FakeEcb* f = of(connection);
    const size_t left = f->rest_.size() - f->restOffset_;
    // Without readFails an exhausted body falls through to a successful read of 0 bytes, which is
    // how the end shows.
    if (left == 0 && f->readFails) {
      *size = 0;
      SetLastError(ERROR_NETNAME_DELETED);
      return FALSE;
    }
    // The smallest limit wins: with 10 bytes left, a buffer of 8 and a readPiece of 4, the reads
    // give 4, 4, 2 and then 0.
    const size_t n = std::min({left, static_cast<size_t>(*size), f->readPiece});
    std::memcpy(buffer, f->rest_.data() + f->restOffset_, n);
    f->restOffset_ += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
  }

  static BOOL WINAPI serverSupport(HCONN connection, DWORD request, LPVOID buffer, LPDWORD, LPDWORD dataType) {
    FakeEcb* f = of(connection);
    // A case that accepts the request returns TRUE itself; a break means refusal and ends at the
    // shared ERROR_INVALID_PARAMETER below.
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER: {
        if (f->failHeads) break;
        // This request passes the status in buffer and the header text in the dataType argument,
        // and has no keep-alive flag, so keepConn is recorded as false.
        const char* headers = reinterpret_cast<const char*>(dataType);
        f->heads.push_back({request, buffer != nullptr ? static_cast<const char*>(buffer) : "",
                            headers != nullptr ? headers : "", false});
        return TRUE;
      }
      case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
        if (f->failHeads) break;
        auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
        // Status and headers are taken by their counts, so a wrong count shows in the recorded
        // head.
        f->heads.push_back({request, std::string(info->pszStatus, info->cchStatus),
                            std::string(info->pszHeader, info->cchHeader), info->fKeepConn != 0});
        return TRUE;
      }
      case HSE_REQ_QRV_SEND_RESPONSE_HEAD: {
        if (!f->takesHeadData) break;
        auto* head = static_cast<QRV_RESPONSE_HEAD*>(buffer);
        // A null head only asks whether the request is supported. It is answered before failHeads
        // is looked at, so a server can offer the request and still fail the real head.
        if (head == nullptr) return TRUE;
        if (f->failHeads) break;
        std::string lines;
        for (DWORD i = 0; i < head->cHeaders; ++i) {
          // Names and values are terminated as well as counted; a text that
          // is not shows in the head, so that every comparison fails.
          const QRV_HEADER& h = head->pHeaders[i];
          // Reads the byte just past each counted text, so the caller's buffers must extend at
          // least one byte beyond their counts.
          if (h.pszName[h.cchName] != '\0' || h.pszValue[h.cchValue] != '\0') lines.append("<unterminated>");
          lines.append(head->pHeaders[i].pszName, head->pHeaders[i].cchName);
          lines.append(": ");
          lines.append(head->pHeaders[i].pszValue, head->pHeaders[i].cchValue);
          lines.append("\r\n");
        }
        // The empty line is added even without headers, so the body can be found: one header A
        // with value b and the body hi give "A: b\r\n\r\nhi".
        lines.append("\r\n");
        lines.append(reinterpret_cast<const char*>(head->pbBody), head->cbBody);
        f->heads.push_back({request, std::to_string(head->dwStatus) + " " + std::string(head->pszReason, head->cchReason),
                            lines, head->fKeepConn != 0});
        return TRUE;
      }
      case HSE_REQ_SEND_CUSTOM_ERROR:
        f->customErrors.push_back(static_cast<HSE_CUSTOM_ERROR_INFO*>(buffer)->pszStatus);
        return TRUE;
      case HSE_REQ_CLOSE_CONNECTION:
        f->closeConnection = true;
        return TRUE;
      case HSE_REQ_ABORTIVE_CLOSE:
        if (!f->offersAbortiveClose) break;
        f->abortiveClose = true;
        return TRUE;
      case HSE_REQ_SET_FLUSH_FLAG:
        // The flag travels in the pointer itself: non-null turns it on, null turns it off, and
        // nothing is read through it.
        f->flushFlag = buffer != nullptr;
        return TRUE;
      case HSE_REQ_QRV_GET_HEADERS: {
        if (!f->listsHeaders) break;
        // Built anew for each request. The entries point into the strings of listedHeaders, so the
        // list handed out holds only until those change or the next such request.
        f->listed_.clear();
        for (const auto& h : f->listedHeaders) {
          f->listed_.push_back({h.first.c_str(), h.second.c_str(), static_cast<DWORD>(h.first.size()),
                                static_cast<DWORD>(h.second.size())});
        }
        auto* list = static_cast<QRV_HEADER_LIST*>(buffer);
        list->pHeaders = f->listed_.data();
        list->cHeaders = static_cast<DWORD>(f->listed_.size());
        return TRUE;
      }
      case HSE_REQ_QRV_GET_FILTER_VALUES:
        if (!f->keepsFilterValues) break;
        *static_cast<const QRV_FILTER_VALUES**>(buffer) = f->filterValues;
        return TRUE;
      case HSE_REQ_GET_CERT_INFO_EX: {
        ++f->certRequests;
        auto* info = static_cast<CERT_CONTEXT_EX*>(buffer);
        // As the web server does: as much as fits, and the whole length.
        const size_t n = std::min(f->certificate.size(), static_cast<size_t>(info->cbAllocated));
        std::memcpy(info->CertContext.pbCertEncoded, f->certificate.data(), n);
        // The whole length is reported even when less was copied: 2000 bytes into 1000 allocated
        // copies 1000, reports 2000 and still returns TRUE, so the caller must compare the two.
        info->CertContext.cbCertEncoded = static_cast<DWORD>(f->certificate.size());
        return TRUE;
      }
      default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
};

FakeEcb::FakeEcb() {
  ecb.cbSize = sizeof(ecb);
  ecb.dwVersion = HSE_VERSION;
  // The block refers to this very object, so a FakeEcb must stay where it was constructed while
  // its ecb is in use.
  ecb.ConnID = this;
  ecb.dwHttpStatusCode = 200;
  ecb.GetServerVariable = FakeEcbAccess::getServerVariable;
  ecb.WriteClient = FakeEcbAccess::writeClient;
  ecb.ReadClient = FakeEcbAccess::readClient;
  ecb.ServerSupportFunction = FakeEcbAccess::serverSupport;
}

// Rewinds the reads as well. With "abc" and "defg", cbAvailable is 3 and cbTotalBytes is 7, the
// difference being what ReadClient still has to deliver.
void FakeEcb::setBody(const std::string& preloaded, const std::string& rest) {
  preloaded_ = preloaded;
  rest_ = rest;
  restOffset_ = 0;
  ecb.cbAvailable = static_cast<DWORD>(preloaded_.size());
  // Points into preloaded_ rather than to a copy, so the body may only be changed through this
  // method, which sets pointer and counts together.
  ecb.lpbData = reinterpret_cast<LPBYTE>(preloaded_.data());
  ecb.cbTotalBytes = static_cast<DWORD>(preloaded_.size() + rest_.size());
}

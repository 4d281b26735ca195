/*
 * Plays the web server towards an ISAPI filter, with the request kept as a URL, an ordered header
 * list and a map of variables. The constructor wires the callbacks into context and headers and
 * stores the object in ServerContext, through which they find it again. Changes made by the filter
 * go straight into requestHeaders, so later lookups, ALL_RAW and the header list show them.
 */
#include "support/fake_filter.h"

#include <strings.h>

#include <cstring>

namespace {

// One value per thread, as on Windows, starting at 0; a successful callback does not reset it.
thread_local DWORD lastError;

// Filters name headers with a colon, as in "Host:", while requestHeaders holds "Host"; one
// trailing colon is removed and a bare name passes unchanged.
std::string bare(const char* name) {
  std::string n(name);
  if (!n.empty() && n.back() == ':') n.pop_back();
  return n;
}

// The size counts the terminator, so "80" needs 3 bytes. A shorter buffer is left alone and the
// size needed is returned in *size.
BOOL deliver(const std::string& value, LPVOID buffer, LPDWORD size) {
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (*size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

}  // namespace

extern "C" DWORD GetLastError(void) { return lastError; }
extern "C" void SetLastError(DWORD code) { lastError = code; }

struct FakeFilterAccess {
  static FakeFilter* of(HTTP_FILTER_CONTEXT* pfc) { return static_cast<FakeFilter*>(pfc->ServerContext); }

  static BOOL WINAPI getServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeFilter* f = of(pfc);
    // Made from the current headers on each call, before variables is consulted, so an ALL_RAW
    // entry there would have no effect.
    if (std::strcmp(name, "ALL_RAW") == 0) {
      std::string raw;
      for (const auto& h : f->requestHeaders) raw += h.first + ": " + h.second + "\r\n";
      return deliver(raw, buffer, size);
    }
    auto it = f->variables.find(name);
    if (it == f->variables.end()) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    return deliver(it->second, buffer, size);
  }

  static LPVOID WINAPI allocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    FakeFilter* f = of(pfc);
    // The object keeps ownership, so the filter never frees this memory and it lives as long as
    // the FakeFilter.
    f->allocations_.emplace_back(new char[size]);
    return f->allocations_.back().get();
  }

  static BOOL WINAPI getHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeFilter* f = of(pfc);
    // The name "url" stands for the request's URL, not a header, and is matched exactly and with
    // case.
    if (std::strcmp(name, "url") == 0) return deliver(f->url, buffer, size);
    const std::string* v = f->header(bare(name));
    if (v == nullptr) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    return deliver(*v, buffer, size);
  }

  static BOOL WINAPI setHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FakeFilter* f = of(pfc);
    if (std::strcmp(name, "url") == 0) {
      f->url = value;
      return TRUE;
    }
    const std::string n = bare(name);
    auto& hs = f->requestHeaders;
    // Removes every header of that name, whatever its case, before adding the new one at the end.
    // Two Cookie headers set to "a" become one, and an empty value leaves none.
    for (auto it = hs.begin(); it != hs.end();)
      it = strcasecmp(it->first.c_str(), n.c_str()) == 0 ? hs.erase(it) : it + 1;
    if (*value != '\0') hs.emplace_back(n, value);
    return TRUE;
  }

  static BOOL WINAPI writeClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
    of(pfc)->written.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }

  static BOOL WINAPI serverSupport(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID data, ULONG_PTR, ULONG_PTR) {
    FakeFilter* f = of(pfc);
    if (request == SF_REQ_QRV_SET_FILTER_VALUES && f->keepsFilterValues && data != nullptr) {
      // Only the pointer is kept, so the filter's values must outlive any look at keptValues.
      f->keptValues = static_cast<const QRV_FILTER_VALUES*>(data);
      return TRUE;
    }
    // Also reached by filter values that were not kept, whether the server does not offer that or
    // data was null.
    if (request != SF_REQ_QRV_GET_HEADERS || !f->listsHeaders) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    ++f->headerListRequests;
    f->listed_.clear();
    for (const auto& h : f->requestHeaders) {
      // The entries point into requestHeaders, so the list is good only until a header is set or
      // added or the list is requested again.
      f->listed_.push_back({h.first.c_str(), h.second.c_str(), static_cast<DWORD>(h.first.size()),
                            static_cast<DWORD>(h.second.size())});
    }
    auto* list = static_cast<QRV_HEADER_LIST*>(data);
    list->pHeaders = f->listed_.data();
    list->cHeaders = static_cast<DWORD>(f->listed_.size());
    return TRUE;
  }

  static BOOL WINAPI addHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    // Unlike setHeader this keeps existing headers of the same name, which is how duplicates
    // arise.
    of(pfc)->requestHeaders.emplace_back(bare(name), value);
    return TRUE;
  }
};

FakeFilter::FakeFilter() {
  context.cbSize = sizeof(context);
  context.ServerContext = this;
  context.GetServerVariable = FakeFilterAccess::getServerVariable;
  context.AllocMem = FakeFilterAccess::allocMem;
  context.WriteClient = FakeFilterAccess::writeClient;
  context.ServerSupportFunction = FakeFilterAccess::serverSupport;
  headers.GetHeader = FakeFilterAccess::getHeader;
  headers.SetHeader = FakeFilterAccess::setHeader;
  headers.AddHeader = FakeFilterAccess::addHeader;
}

// Gives the first match when a name occurs more than once; the pointer holds until requestHeaders
// changes.
const std::string* FakeFilter::header(const std::string& name) const {
  for (const auto& h : requestHeaders)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
  return nullptr;
}

int FakeFilter::count(const std::string& name) const {
  int n = 0;
  for (const auto& h : requestHeaders) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
  return n;
}

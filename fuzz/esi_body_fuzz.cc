// ESI body parser: any bytes give a split into literal text and includes or
// a refusal. The text pieces lie inside the body, in order and apart, and sum
// to the response's size; every include names a checked path of this site
// (a leading '/', no control bytes or blanks), at most one per "<esi:".
#include <string_view>

#include "esi/esi_control.h"
#include "esi/esi_response.h"
#include "esi_fuzz_plugin.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzzEsiInstall();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  EsiResponse* r = esiResponseCreateFromText(input.data(), static_cast<int64_t>(input.size()),
                                             esiControlCreate(nullptr, "content=\"ESI/1.0\""));
  FUZZ_CHECK(r != nullptr);
  if (esiResponseProcessBody(r) != 0) {
    FUZZ_CHECK(r->elements.empty());
    esiResponseDestroy(r);
    return 0;
  }
  size_t tags = 0;
  for (size_t at = input.find("<esi:"); at != std::string_view::npos; at = input.find("<esi:", at + 1)) ++tags;
  const char* end = r->body;
  uint64_t total = 0;
  size_t includes = 0;
  for (const EsiElement& e : r->elements) {
    if (e.kind == ESI_ELE_DATA) {
      FUZZ_CHECK(e.length > 0 && e.data >= end && e.data + e.length <= r->body + r->bodyLength);
      end = e.data + e.length;
      total += static_cast<uint64_t>(e.length);
      continue;
    }
    ++includes;
    for (const EsiUrl* url : {e.src, e.alt}) {
      if (url == nullptr) continue;
      const std::string_view path(esiUrlGetPath(url));
      FUZZ_CHECK(!path.empty() && path[0] == '/' && path.substr(0, 2) != "//");
      for (unsigned char c : std::string_view(url->full)) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    }
    FUZZ_CHECK(e.src != nullptr);
  }
  FUZZ_CHECK(total == r->size);
  FUZZ_CHECK(includes <= tags);
  FUZZ_CHECK(r->hasIncludes == (includes > 0));
  if (includes == 0 && input.find("<esi:") == std::string_view::npos) FUZZ_CHECK(total == input.size());
  esiResponseDestroy(r);
  return 0;
}

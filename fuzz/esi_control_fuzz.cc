// Surrogate-Control parser: any header value gives a control or a refusal;
// a control is cacheable only with rules, expires within a signed 32-bit
// max-age of its creation, and holds at most one dependency id per '='.
#include <algorithm>
#include <string>
#include <string_view>

#include "esi/esi_cache.h"
#include "esi/esi_control.h"
#include "esi_fuzz_plugin.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzzEsiInstall();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text(input.substr(0, input.find('\0')));

  EsiControl* control = esiControlCreate(nullptr, text.c_str());
  if (control == nullptr) return 0;
  FUZZ_CHECK(!control->cacheable || control->cacheIdRules != nullptr);
  const int64_t lifetime = control->expiration - control->created;
  FUZZ_CHECK(lifetime >= INT32_MIN && lifetime <= INT32_MAX);
  FUZZ_CHECK(esiListCount(control->dependencyIds) <= static_cast<int>(std::count(text.begin(), text.end(), '=')));
  for (EsiListEle* e = esiListFirst(control->dependencyIds); e != nullptr; e = esiListNext(e)) {
    const EsiGroupRef* ref = static_cast<const EsiGroupRef*>(esiListData(e));
    FUZZ_CHECK(ref->id != nullptr && ref->group == nullptr);
    FUZZ_CHECK(text.find(ref->id) != std::string::npos);
  }
  if (control->cacheIdRules != nullptr) FUZZ_CHECK(text.find(control->cacheIdRules) != std::string::npos);
  esiControlDestroy(control);
  return 0;
}

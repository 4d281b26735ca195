// The registry-export reader on arbitrary file contents, through the file
// QUELTA_REGISTRY names. The first line of the input is the key path to open
// (so section matching is reached), the rest is the export; every value of
// the key is then queried with buffers too small, exact and absent.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/registry.h"

namespace {

void queryValue(RegistryKey* key, const char* name) {
  size_t needed = 0;
  const int rc = registryQueryString(key, name, nullptr, &needed);
  FUZZ_CHECK(rc == kRegistrySuccess || rc == kRegistryNotFound);
  if (rc != kRegistrySuccess) return;
  FUZZ_CHECK(needed >= 1);
  std::unique_ptr<char[]> exact(new char[needed]);
  size_t size = needed;
  FUZZ_CHECK(registryQueryString(key, name, exact.get(), &size) == kRegistrySuccess && size == needed);
  FUZZ_CHECK(exact[needed - 1] == '\0');
  if (needed > 1) {
    std::unique_ptr<char[]> small(new char[needed - 1]);
    size = needed - 1;
    FUZZ_CHECK(registryQueryString(key, name, small.get(), &size) == kRegistryMoreData && size == needed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const bool environment = [] { return setenv("QUELTA_REGISTRY", fuzzInputPath(), 1) == 0; }();
  FUZZ_CHECK(environment);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string_view firstLine = input.substr(0, lf);
  const std::string keyPath(firstLine.substr(0, firstLine.find('\0')));
  const std::string_view file = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  fuzzWriteInput(reinterpret_cast<const unsigned char*>(file.data()), file.size());

  RegistryKey* key = registryOpenKey(keyPath.c_str());
  if (key == nullptr) return 0;
  queryValue(key, nullptr);
  queryValue(key, "");
  // Value names to look for: the quoted names in the file, as far as they go.
  for (size_t at = file.find('"'); at != std::string_view::npos; at = file.find('"', at + 1)) {
    const size_t end = file.find('"', at + 1);
    if (end == std::string_view::npos) break;
    const std::string name(file.substr(at + 1, end - at - 1));
    queryValue(key, name.c_str());
    at = end;
  }
  registryCloseKey(key);
  char out[16];
  registryReadString(keyPath.c_str(), "name", out, sizeof out);
  FUZZ_CHECK(std::strlen(out) < sizeof out);
  return 0;
}

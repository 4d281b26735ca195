// The XML reader on arbitrary file contents. The handlers keep their own
// stack of open elements: every end event must close the innermost element
// started, and a successful parse must close them all.
#include <strings.h>

#include <string>
#include <vector>

#include "config/sxp.h"
#include "fuzz_input.h"

namespace {

struct Events {
  std::vector<std::string> open;
  size_t count = 0;
};

int onStart(const char* name, List* attributes, void* userData) {
  Events* events = static_cast<Events*>(userData);
  FUZZ_CHECK(name != nullptr);  // empty for a quoted empty token, which is a name too
  if (attributes != nullptr) {
    ListCursor cursor;
    for (void* d = listGetFirst(attributes, &cursor); d != nullptr; d = listGetNext(attributes, &cursor)) {
      SxpAttribute* a = static_cast<SxpAttribute*>(d);
      FUZZ_CHECK(sxpAttributeGetName(a) != nullptr && sxpAttributeGetValue(a) != nullptr);
      events->count += std::string(sxpAttributeGetName(a)).size() + std::string(sxpAttributeGetValue(a)).size();
    }
  }
  events->open.emplace_back(name);
  // A handler that refuses an element stops the parse; exercised by name.
  return strcasecmp(name, "refuse") != 0;
}

int onEnd(const char* name, void* userData) {
  Events* events = static_cast<Events*>(userData);
  FUZZ_CHECK(name != nullptr);
  FUZZ_CHECK(!events->open.empty() && events->open.back() == name);
  events->open.pop_back();
  ++events->count;
  return strcasecmp(name, "refuseend") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  SxpParser* parser = sxpCreate(fuzzWriteInput(data, size));
  FUZZ_CHECK(parser != nullptr);
  Events events;
  sxpSetStartElementHandler(parser, onStart);
  sxpSetEndElementHandler(parser, onEnd);
  sxpSetUserData(parser, &events);
  if (sxpParse(parser)) FUZZ_CHECK(events.open.empty());
  sxpDestroy(parser);
  return 0;
}

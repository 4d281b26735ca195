// Session-affinity parsing: the input's first byte chooses the clone-id
// separator, the rest is a session id, a URL and a partition table at once.
// The results are compared with the counts a plain split gives, and the
// table is installed on a group and searched with the parsed ids.
#include <cstring>
#include <string>
#include <string_view>

#include "core/request.h"
#include "engine/affinity.h"
#include "engine/partition_table.h"
#include "foundation/list.h"
#include "foundation/mpool.h"
#include "fuzz_input.h"
#include "servers/clone.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

size_t count(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c ? 1 : 0;
  return n;
}

// Counts the pieces between semicolons that hold a colon: "a:b;c;d:e" gives 2. A trailing
// semicolon leaves an empty rest, which ends the loop without another piece.
size_t entriesWithColon(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    const size_t end = text.find(';');
    if (text.substr(0, end).find(':') != std::string_view::npos) ++n;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return n;
}

size_t length(List* list) {
  size_t n = 0;
  ListCursor c;
  for (void* p = listGetFirst(list, &c); p != nullptr; p = listGetNext(list, &c)) ++n;
  return n;
}

// The clone ids are fixed, so only an input that spells c1 or c2 can name a server of this group.
// The caller destroys the group.
ServerGroup* makeGroup() {
  ServerGroup* g = serverGroupCreate();
  for (const char* clone : {"c1", "c2"}) {
    Server* s = serverCreate();
    serverSetName(s, clone);
    serverSetCloneID(s, clone);
    serverGroupAddServer(g, s);
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // An empty input has no byte to choose the separator, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const char separator = (data[0] & 1) != 0 ? '+' : ':';
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The parsers take C strings and stop at a NUL, so the text is cut there too; otherwise the
  // counts would include bytes they never see.
  const std::string text(rest.substr(0, rest.find('\0')));
  MPool* pool = mpoolCreate();

  List* ids = queltaParseCloneID(pool, text.c_str(), separator);
  FUZZ_CHECK(ids != nullptr);
  // One id is expected per separator, not per piece: "s:c1:c2" has three pieces but must give two
  // ids.
  FUZZ_CHECK(length(ids) == count(text, separator));
  ListCursor c;
  for (void* p = listGetFirst(ids, &c); p != nullptr; p = listGetNext(ids, &c)) {
    const char* id = static_cast<const char*>(p);
    FUZZ_CHECK(std::strchr(id, separator) == nullptr && std::strchr(id, '*') == nullptr);
    // An empty id passes this check, because an empty string is found at position 0.
    FUZZ_CHECK(text.find(id) != std::string::npos);
  }

  // The parser gets a writable copy, so text stays intact for the counts and the table below.
  char* url = mpoolStrdup(pool, text.c_str());
  List* sessions = queltaParseSessionID(pool, url, "jsessionid");
  // These are upper bounds only, as other parameters may also hold an equals sign:
  // "a=1;jsessionid=x" allows up to two sessions, though one carries the name.
  FUZZ_CHECK(length(sessions) <= count(text, '=') && length(sessions) <= count(text, ';') + 1);
  for (void* p = listGetFirst(sessions, &c); p != nullptr; p = listGetNext(sessions, &c)) {
    const char* s = static_cast<const char*>(p);
    FUZZ_CHECK(std::strncmp(s, "jsessionid=", 11) == 0 && std::strchr(s, ';') == nullptr);
  }
  listDestroy(sessions);

  List* table = ParsePartitionIDs(text.c_str());
  FUZZ_CHECK(table != nullptr && length(table) == entriesWithColon(text));
  listDestroy(table);

  ServerGroup* group = makeGroup();
  // Any text must be accepted here, even one without a single usable entry.
  FUZZ_CHECK(serverGroupSetPartitionTable(group, text.c_str(), text.c_str()));
  QXRequest request{};
  int status = 0, noMatch = 0, dwlm = kDwlmStatusInitial;
  Server* server = serverGroupFindDwlmServer(group, ids, 1, &status, &dwlm, &noMatch, &request);
  // A missing server and noMatch equal to 1 must always come together; either one alone fails the
  // check.
  FUZZ_CHECK((server == nullptr) == (noMatch == 1));
  // The search above still reads ids, so the list goes only now, and before the pool it was parsed
  // with.
  listDestroy(ids);
  serverGroupDestroy(group);
  mpoolDestroy(pool);
  return 0;
}

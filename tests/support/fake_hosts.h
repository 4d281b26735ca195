// FakeHosts: while an instance lives, the host names it was given resolve to
// the numeric addresses listed for them, in that order, as a name server
// would answer for a name with several records. It stands in for getaddrinfo
// and freeaddrinfo inside the test binary that uses it (the engine's resolver
// calls are bound to these at link time); every other name resolves as usual.
// One instance at a time; the table is guarded for resolvers on any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

class FakeHosts {
 public:
  using Table = std::vector<std::pair<std::string, std::vector<std::string>>>;
  explicit FakeHosts(Table hosts);
  ~FakeHosts();
  FakeHosts(const FakeHosts&) = delete;
  FakeHosts& operator=(const FakeHosts&) = delete;
};

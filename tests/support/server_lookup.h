// The Server of a group by its name, for tests that build groups by hand.
#pragma once

#include <string>

#include "servers/server.h"
#include "servers/server_group.h"

inline Server* byName(ServerGroup* g, const std::string& name) {
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (name == serverGetName(s)) return s;
  return nullptr;
}

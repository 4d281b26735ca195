#include "servers/server_group.h"

#include <cstdlib>
#include <cstring>
#include <new>

ServerGroup* serverGroupCreate() { return new (std::nothrow) ServerGroup{}; }

int serverGroupSetName(ServerGroup* group, const char* name) {
  if (group == nullptr || name == nullptr) return 0;
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  std::free(group->name);
  group->name = copy;
  return 1;
}

const char* serverGroupGetName(const ServerGroup* group) { return group->name; }

void serverGroupDestroy(ServerGroup* group) {
  if (group == nullptr) return;
  std::free(group->name);
  delete group;
}

// ServerGroup: one group of app servers that routes send requests to. The
// Config owns its groups; routes refer to them by name and by pointer. For
// now the record carries only its name, which is fixed once it is read.
#pragma once

struct ServerGroup {
  char* name;
};

ServerGroup* serverGroupCreate();
// 0 when the copy cannot be made.
int serverGroupSetName(ServerGroup* group, const char* name);
const char* serverGroupGetName(const ServerGroup* group);
void serverGroupDestroy(ServerGroup* group);

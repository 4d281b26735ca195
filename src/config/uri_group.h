// UriGroup: a named set of Uris that a route refers to, kept in ascending
// order of score (equal scores in the order added) so that matching can stop
// early. Owns its Uris; read-only (lock-free) once the file has been read.
#pragma once

#include "foundation/list.h"

struct Uri;

struct UriGroup {
  char* name;
  List* uris;  // of Uri, ascending score; destroyed with the group
};

UriGroup* uriGroupCreate();
int uriGroupSetName(UriGroup* group, const char* name);
const char* uriGroupGetName(const UriGroup* group);
// Inserts after every Uri whose score is not greater; false (the caller keeps
// the Uri) only when memory runs out.
int uriGroupAddUri(UriGroup* group, Uri* uri);
Uri* uriGroupGetFirstUri(const UriGroup* group, ListCursor* cursor);
Uri* uriGroupGetNextUri(const UriGroup* group, ListCursor* cursor);
void uriGroupDestroy(UriGroup* group);

/*
 * Keeps a named list of URI patterns sorted by score as they are added. The position is worked out
 * once, at insertion, from the score the Uri has then, so a Uri needs its name set before it is
 * added; a later change of score does not move it. Iteration simply follows the list order, and
 * destroying the group destroys its Uris.
 */
#include "config/uri_group.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/uri.h"
#include "foundation/log.h"

UriGroup* uriGroupCreate() {
  UriGroup* g = new (std::nothrow) UriGroup;
  List* uris = g != nullptr ? listCreate() : nullptr;
  if (uris == nullptr) {
    delete g;
    QX_LOG(ERROR, "qx_uri_group: uriGroupCreate: Failed to create uri group");
    return nullptr;
  }
  listSetDestroyFunc(uris, [](void* u) { uriDestroy(static_cast<Uri*>(u)); });
  g->name = nullptr;
  g->uris = uris;
  QX_LOG(TRACE, "qx_uri_group: uriGroupCreate: Created a new uri group");
  return g;
}

int uriGroupSetName(UriGroup* group, const char* name) {
  if (group == nullptr || name == nullptr) return 0;
  // The copy is made before the old name is freed, so the group keeps its old name when memory
  // runs out.
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  std::free(group->name);
  group->name = copy;
  QX_LOG(TRACE, "qx_uri_group: uriGroupSetName: Setting the name %s", name);
  return 1;
}

const char* uriGroupGetName(const UriGroup* group) { return group->name; }

int uriGroupAddUri(UriGroup* group, Uri* uri) {
  List* uris = group->uris;
  // The comparison is strict: a new Uri that ties with the head is not put in front of it but goes
  // on to the search below.
  if (uris->head == nullptr || static_cast<Uri*>(uris->head->data)->score > uri->score) {
    QX_LOG(TRACE, "qx_uri_group: uriGroupAddUri: Adding uri %s to front of list", uri->name);
    return listAddToHead(uris, uri);
  }
  // The head's score is not greater than the new one here, so it is a valid predecessor to start
  // from. With scores 3, 5, 5, 9 and a new 5, the loop stops at the second 5 and the Uri lands
  // before the 9.
  ListElement* at = uris->head;
  while (at->next != nullptr && static_cast<Uri*>(at->next->data)->score <= uri->score) at = at->next;
  Uri* previous = static_cast<Uri*>(at->data);
  if (at->next == nullptr) {
    QX_LOG(TRACE, "qx_uri_group: uriGroupAddUri: Adding uri %s after %s(end of list)", uri->name, previous->name);
  } else if (Logger* l = logFor(LOG_DEBUG)) {
    // at->next is not null in this branch, so its data can be read for the message.
    const Uri* following = static_cast<Uri*>(at->next->data);
    logDebug(l, "qx_uri_group: uriGroupAddUri: Adding uri %s(%d) after %s(%d) and before %s(%d)", uri->name,
             uri->score, previous->name, previous->score, following->name, following->score);
  }
  return listAddAfter(uris, uri, previous);
}

Uri* uriGroupGetFirstUri(const UriGroup* group, ListCursor* cursor) {
  return static_cast<Uri*>(listGetFirst(group->uris, cursor));
}

Uri* uriGroupGetNextUri(const UriGroup* group, ListCursor* cursor) {
  return static_cast<Uri*>(listGetNext(group->uris, cursor));
}

void uriGroupDestroy(UriGroup* group) {
  if (group == nullptr) return;
  QX_LOG(DEBUG, "qx_uri_group: uriGroupDestroy: Destroying uri group %s", group->name != nullptr ? group->name : "");
  listDestroy(group->uris);
  std::free(group->name);
  delete group;
}

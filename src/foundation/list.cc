/*
 * Keeps a doubly linked list whose head and tail are both null when it is empty. Inserts return 1,
 * or 0 with the list unchanged when the data is null or no element can be allocated. Walking
 * starts with listGetFirst and goes on with listGetNext; the position lives only in the caller's
 * cursor, a plain element pointer that dangles once that element is removed.
 */
#include "foundation/list.h"

#include <new>

#include "foundation/log.h"

namespace {

ListElement* newElement(void* data) {
  ListElement* e = new (std::nothrow) ListElement;
  if (e == nullptr) return nullptr;
  e->data = data;
  e->previous = nullptr;
  e->next = nullptr;
  return e;
}

}  // namespace

List* listCreate() {
  List* list = new (std::nothrow) List;
  if (list == nullptr) return nullptr;
  list->orderFlag = 1;
  list->destroyFunc = nullptr;
  list->head = nullptr;
  list->tail = nullptr;
  return list;
}

void listSetDestroyFunc(List* list, ListDestroyFunc fn) {
  if (list != nullptr) list->destroyFunc = fn;
}

// A null data pointer would end every iteration early, so it is refused.
int listAdd(List* list, void* data) {
  if (data == nullptr) return 0;
  return list->orderFlag == 1 ? listAddToHead(list, data) : listAddToTail(list, data);
}

int listAddToHead(List* list, void* data) {
  if (data == nullptr) return 0;
  ListElement* e = newElement(data);
  if (e == nullptr) {
    QX_LOG(DEBUG, "qx_list: listAddToHead: Failed to create list element");
    return 0;
  }
  e->next = list->head;
  if (list->head != nullptr) list->head->previous = e;
  list->head = e;
  // In an empty list the new element is both ends.
  if (list->tail == nullptr) list->tail = e;
  return 1;
}

int listAddToTail(List* list, void* data) {
  if (data == nullptr) return 0;
  ListElement* e = newElement(data);
  if (e == nullptr) {
    QX_LOG(ERROR, "qx_list: listAddToTail: Failed to create list element");
    return 0;
  }
  e->previous = list->tail;
  if (list->tail != nullptr) list->tail->next = e;
  list->tail = e;
  if (list->head == nullptr) list->head = e;
  return 1;
}

// `after` is compared as a pointer, from the head on, so the first match counts. An empty list
// takes the data whatever `after` is; otherwise an unknown `after` adds nothing and gives 0.
int listAddAfter(List* list, void* data, void* after) {
  if (data == nullptr) return 0;
  if (list->head == nullptr) return listAddToHead(list, data);
  ListElement* at = list->head;
  while (at != nullptr && at->data != after) at = at->next;
  if (at == nullptr) return 0;
  // The insert below writes through at->next, which is null at the tail.
  if (at == list->tail) return listAddToTail(list, data);
  ListElement* e = newElement(data);
  if (e == nullptr) {
    QX_LOG(ERROR, "qx_list: listAddAfter: Failed to create list element");
    return 0;
  }
  e->previous = at;
  e->next = at->next;
  at->next->previous = e;
  at->next = e;
  return 1;
}

void* listGetFirst(List* list, ListCursor* cursor) {
  *cursor = list != nullptr ? list->head : nullptr;
  return *cursor != nullptr ? (*cursor)->data : nullptr;
}

void* listGetNext(List*, ListCursor* cursor) {
  if (*cursor == nullptr) return nullptr;
  *cursor = (*cursor)->next;
  return *cursor != nullptr ? (*cursor)->data : nullptr;
}

// Hands the data back to the caller without running destroyFunc; null means the list was empty.
void* listRemoveHead(List* list) {
  ListElement* e = list->head;
  if (e == nullptr) return nullptr;
  list->head = e->next;
  if (list->head != nullptr) {
    list->head->previous = nullptr;
  } else {
    list->tail = nullptr;
  }
  void* data = e->data;
  delete e;
  return data;
}

void listDestroy(List* list) {
  if (list == nullptr) return;
  ListElement* e = list->head;
  while (e != nullptr) {
    // Read first, since the element is gone after the delete.
    ListElement* next = e->next;
    if (list->destroyFunc != nullptr) list->destroyFunc(e->data);
    delete e;
    e = next;
  }
  delete list;
}

/*
 * A doubly linked list with head, tail and count, built on two helpers: newElement makes an
 * element and linkAfter puts it in place. Data handed to an insertion belongs to the list from
 * that moment, even if the insertion fails. Remove and pop give data back undestroyed, while
 * esiListRemoveAll applies the destroy function to it.
 */
#include "esi/esi_list.h"

#include "esi/esi_string.h"

namespace {

EsiListEle* newElement(EsiList* list, void* data) {
  EsiListEle* e = static_cast<EsiListEle*>(esiMalloc(sizeof(EsiListEle)));
  if (e == nullptr) {
    // The caller has already given the data away, so a list with a destroy function disposes of it
    // here; after a null return it must not be used.
    if (list->destroy != nullptr && data != nullptr) list->destroy(data);
    return nullptr;
  }
  e->data = data;
  e->prev = nullptr;
  e->next = nullptr;
  return e;
}

// Links e after `after`, or at the head when `after` is null.
void linkAfter(EsiList* list, EsiListEle* e, EsiListEle* after) {
  e->prev = after;
  // Must be read before after->next is overwritten below. In an empty list both ends come out as
  // e.
  e->next = after != nullptr ? after->next : list->head;
  if (e->next != nullptr)
    e->next->prev = e;
  else
    list->tail = e;
  if (after != nullptr)
    after->next = e;
  else
    list->head = e;
  ++list->count;
}

}  // namespace

EsiList* esiListCreate(EsiListCompare compare, EsiListDestroyFunc destroy) {
  EsiList* list = static_cast<EsiList*>(esiMalloc(sizeof(EsiList)));
  if (list != nullptr) esiListInit(list, compare, destroy);
  return list;
}

void esiListInit(EsiList* list, EsiListCompare compare, EsiListDestroyFunc destroy) {
  list->compare = compare;
  list->destroy = destroy;
  list->duplicatesAllowed = true;
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

EsiListEle* esiListAppend(EsiList* list, void* data) {
  EsiListEle* e = newElement(list, data);
  if (e != nullptr) linkAfter(list, e, list->tail);
  return e;
}

EsiListEle* esiListPush(EsiList* list, void* data) {
  EsiListEle* e = newElement(list, data);
  if (e != nullptr) linkAfter(list, e, nullptr);
  return e;
}

EsiListEle* esiListInsertOrdered(EsiList* list, void* data) {
  // The scan runs from the tail past greater elements only, so equal ones keep their order of
  // arrival and ascending input is placed at once. Inserting 2 into 1, 3, 3 stops at 1.
  EsiListEle* at = list->tail;
  while (at != nullptr && list->compare(at->data, data) > 0) at = at->prev;
  // A refused duplicate is destroyed and the element already there returned, so a non-null result
  // does not prove that data was stored.
  if (at != nullptr && !list->duplicatesAllowed && list->compare(at->data, data) == 0) {
    if (list->destroy != nullptr && data != nullptr) list->destroy(data);
    return at;
  }
  EsiListEle* e = newElement(list, data);
  if (e != nullptr) linkAfter(list, e, at);
  return e;
}

EsiListEle* esiListFirst(const EsiList* list) { return list != nullptr ? list->head : nullptr; }

EsiListEle* esiListNext(const EsiListEle* element) { return element != nullptr ? element->next : nullptr; }

EsiListEle* esiListPrev(const EsiListEle* element) { return element != nullptr ? element->prev : nullptr; }

void* esiListData(const EsiListEle* element) { return element != nullptr ? element->data : nullptr; }

void* esiListRemove(EsiList* list, EsiListEle* element) {
  if (element == nullptr) return nullptr;
  if (element->prev != nullptr)
    element->prev->next = element->next;
  else
    list->head = element->next;
  if (element->next != nullptr)
    element->next->prev = element->prev;
  else
    list->tail = element->prev;
  --list->count;
  void* data = element->data;
  // The element is gone after this; a loop that removes must fetch its successor first.
  esiFree(element);
  return data;
}

void* esiListPop(EsiList* list) { return esiListRemove(list, list->head); }

int esiListCount(const EsiList* list) { return list != nullptr ? list->count : 0; }

void esiListRemoveAll(EsiList* list) {
  if (list == nullptr) return;
  EsiListEle* e = list->head;
  // Detached first, so that a destroy function that looks at the list sees
  // it empty.
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
  while (e != nullptr) {
    EsiListEle* next = e->next;
    if (list->destroy != nullptr && e->data != nullptr) list->destroy(e->data);
    esiFree(e);
    e = next;
  }
}

void esiListDestroy(EsiList* list) {
  if (list == nullptr) return;
  esiListRemoveAll(list);
  // Only for a list from esiListCreate; one set up in place by esiListInit ends with
  // esiListRemoveAll.
  esiFree(list);
}

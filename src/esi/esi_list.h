// EsiList: the ordered doubly linked list of the ESI processor, with an
// element count. Data handed to a list belongs to it when the list has a
// destroy function: esiListRemoveAll and esiListDestroy apply it to every
// element's data, and an append that cannot allocate applies it at once.
// No locking: a shared list is guarded by its owner's lock.
#pragma once

using EsiListCompare = int (*)(const void* a, const void* b);  // <0, 0, >0 as strcmp
using EsiListDestroyFunc = void (*)(void* data);

struct EsiListEle {
  void* data;
  EsiListEle* prev;
  EsiListEle* next;
};

struct EsiList {
  EsiListCompare compare;
  EsiListDestroyFunc destroy;
  bool duplicatesAllowed;  // true at creation
  EsiListEle* head;
  EsiListEle* tail;
  int count;
};

EsiList* esiListCreate(EsiListCompare compare, EsiListDestroyFunc destroy);
// An empty list in storage of the caller's, which ends it with
// esiListRemoveAll (never esiListDestroy).
void esiListInit(EsiList* list, EsiListCompare compare, EsiListDestroyFunc destroy);

// At the end / at the front. The new element, or null when it cannot be
// allocated (the data is then destroyed when the list has a destroy function).
EsiListEle* esiListAppend(EsiList* list, void* data);
EsiListEle* esiListPush(EsiList* list, void* data);

// Walks from the tail towards the head past the elements greater than data
// and inserts after the first one that is not, so equal elements keep their
// insertion order. Without duplicates allowed, an equal element already there
// is returned and the new data destroyed.
EsiListEle* esiListInsertOrdered(EsiList* list, void* data);

EsiListEle* esiListFirst(const EsiList* list);
EsiListEle* esiListNext(const EsiListEle* element);
EsiListEle* esiListPrev(const EsiListEle* element);
void* esiListData(const EsiListEle* element);  // null for no element

// Unlink and free the element; the data is returned, not destroyed.
void* esiListRemove(EsiList* list, EsiListEle* element);
void* esiListPop(EsiList* list);  // the front; null when empty
int esiListCount(const EsiList* list);

void esiListRemoveAll(EsiList* list);
void esiListDestroy(EsiList* list);  // accepts null

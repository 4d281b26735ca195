// List: the one doubly linked list of the system. Elements hold untyped data
// pointers owned by whoever added them, unless the List has a destroy
// function, which listDestroy then calls on every element's data.
//
// listAdd inserts at the head, so iteration from the head yields the most
// recently added data first; configuration lookups rely on that order.
// No operation takes a lock: callers guard shared lists themselves.
#pragma once

struct ListElement {
  void* data;
  ListElement* previous;
  ListElement* next;
};

using ListDestroyFunc = void (*)(void*);

struct List {
  int orderFlag;  // 1: new elements go to the head; never changed
  ListDestroyFunc destroyFunc;
  ListElement* head;
  ListElement* tail;
};

// Cursor for listGetFirst/listGetNext, held by the caller.
using ListCursor = ListElement*;

List* listCreate();
void listSetDestroyFunc(List* list, ListDestroyFunc fn);
int listAdd(List* list, void* data);
int listAddToHead(List* list, void* data);
int listAddToTail(List* list, void* data);
int listAddAfter(List* list, void* data, void* after);
void* listGetFirst(List* list, ListCursor* cursor);
void* listGetNext(List* list, ListCursor* cursor);
void* listRemoveHead(List* list);
void listDestroy(List* list);

// A group's partition table and its version, published as one immutable
// state that requests read without the group lock. A replacement swaps the
// state in; the one it replaced is freed once no reader is inside a
// PartitionRead, at that replacement or a later one, else with the slot.
#pragma once

#include <atomic>

#include "foundation/list.h"

struct Mutex;

struct PartitionState {
  List* pairs;    // owned PCPairs
  char* version;  // owned, or null
  PartitionState* nextRetired;
};

struct PartitionSlot {
  std::atomic<PartitionState*> current;  // null until a table arrives
  std::atomic<int> readers;              // readers inside a PartitionRead
  PartitionState* retired;               // replaced states a reader may still hold; under the writers' lock
};

// Pins the slot's current state for the reader's scope: the table and
// version it holds stay valid until the reader ends.
class PartitionRead {
 public:
  explicit PartitionRead(PartitionSlot* slot);
  ~PartitionRead();
  PartitionRead(const PartitionRead&) = delete;
  PartitionRead& operator=(const PartitionRead&) = delete;
  // Null while there is no table.
  const PartitionState* state() const { return state_; }

 private:
  PartitionSlot* slot_;
  const PartitionState* state_;
};

// Takes `lock`, which serialises the writers. Installs `pairs` and `version`
// (both owned from here on; version may be null); 0 on lack of memory,
// leaving them with the caller.
int partitionSlotInstall(PartitionSlot* slot, Mutex* lock, List* pairs, char* version);
// Whether a table is installed, without pinning it.
bool partitionSlotHasTable(const PartitionSlot* slot);
// With its owner, no reader left: frees the current state and every retired one.
void partitionSlotDestroy(PartitionSlot* slot);

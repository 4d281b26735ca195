#include "servers/partition_state.h"

#include <cstdlib>
#include <new>

#include "foundation/os.h"

namespace {

void freeChain(PartitionState* state) {
  while (state != nullptr) {
    PartitionState* next = state->nextRetired;
    listDestroy(state->pairs);
    std::free(state->version);
    delete state;
    state = next;
  }
}

}  // namespace

// The reader announces itself before it loads the state, and the writer
// looks for readers after it swapped the state: in the one order of these
// sequentially consistent operations, a reader the writer does not see loads
// the new state, so every state retired before that look is free to go.
PartitionRead::PartitionRead(PartitionSlot* slot) : slot_(nullptr), state_(nullptr) {
  // Most groups never get a table: nothing to pin, nothing written.
  if (slot->current.load(std::memory_order_acquire) == nullptr) return;
  slot_ = slot;
  slot_->readers.fetch_add(1);
  state_ = slot_->current.load();
}

PartitionRead::~PartitionRead() {
  if (slot_ != nullptr) slot_->readers.fetch_sub(1);
}

int partitionSlotInstall(PartitionSlot* slot, Mutex* lock, List* pairs, char* version) {
  PartitionState* state = new (std::nothrow) PartitionState{pairs, version, nullptr};
  if (state == nullptr) return 0;
  PartitionState* freeable = nullptr;
  {
    MutexHold hold(lock);
    PartitionState* old = slot->current.exchange(state);
    if (old != nullptr) {
      old->nextRetired = slot->retired;
      slot->retired = old;
    }
    if (slot->readers.load() == 0) {
      freeable = slot->retired;
      slot->retired = nullptr;
    }
  }
  freeChain(freeable);
  return 1;
}

bool partitionSlotHasTable(const PartitionSlot* slot) {
  return slot->current.load(std::memory_order_acquire) != nullptr;
}

void partitionSlotDestroy(PartitionSlot* slot) {
  freeChain(slot->current.exchange(nullptr));
  freeChain(slot->retired);
  slot->retired = nullptr;
}

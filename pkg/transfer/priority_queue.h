// The heap of waiting transfer items: the newest Timestamp leaves first.
//
// An array heap (children of position k at 2k+1 and 2k+2) over owned item
// pointers, so a swap moves two pointers. The heap steps are fixed so that the
// order of items with equal timestamps is reproducible: push appends and moves
// the item up while it is Less than its parent; pop swaps the top with the
// last element, sifts the new top down and removes the last element. Sifting
// down goes to the right child only when it is Less than the left one, and
// swaps only while the chosen child is Less than the parent.
//
// Thread safety: none; the transfer queue guards it with its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/transfer/types.h"

namespace segmill::transfer {

class PriorityQueue {
 public:
  int64_t Len() const { return static_cast<int64_t>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // True when item i's Timestamp is strictly later than item j's.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }

  // Restores heap order over the whole list.
  void Init();
  void HeapPush(std::unique_ptr<TransferItem> item);
  // Removes and returns the newest item; the heap must not be empty.
  std::unique_ptr<TransferItem> HeapPop();
  const TransferItem& Top() const { return *items_.front(); }

  // The items in the order they would leave, newest first, without changing
  // the heap: a second heap over the same pointers is popped empty.
  std::vector<const TransferItem*> Ordered() const;

 private:
  std::vector<std::unique_ptr<TransferItem>> items_;
};

}  // namespace segmill::transfer

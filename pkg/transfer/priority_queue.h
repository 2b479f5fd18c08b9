// The heap of waiting transfer items: the newest Timestamp leaves first, and
// items with equal timestamps leave in the order they were pushed, so that a
// saved and reloaded queue hands its items out in the same order.
//
// Thread safety: none; the transfer queue guards it with its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/transfer/types.h"

namespace segmill::transfer {

class PriorityQueue {
 public:
  // A waiting item with its place in the order of arrival.
  struct Entry {
    TransferItem item;
    uint64_t seq = 0;
  };

  int64_t Len() const { return static_cast<int64_t>(heap_.size()); }
  bool Empty() const { return heap_.empty(); }

  // Adds an item behind the waiting items of the same timestamp.
  void Push(TransferItem item);
  // Removes and returns the entry that leaves first; the heap must not be empty.
  Entry Pop();
  // Puts a popped entry back in its old place in the order.
  void Return(Entry entry);

  // Copies of the waiting items, in no particular order; cheap enough to take
  // under a lock. InLeavingOrder sorts them afterwards.
  std::vector<Entry> Snapshot() const;
  static std::vector<TransferItem> InLeavingOrder(std::vector<Entry> entries);

 private:
  std::vector<Entry> heap_;
  uint64_t next_seq_ = 0;
};

}  // namespace segmill::transfer

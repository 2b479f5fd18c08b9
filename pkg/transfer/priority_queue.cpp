#include "pkg/transfer/priority_queue.h"

#include <algorithm>

namespace segmill::transfer {

namespace {

// Whether `a` leaves before `b`: a later instant first (the zone offset does
// not count), then the earlier arrival.
bool LeavesFirst(const PriorityQueue::Entry& a, const PriorityQueue::Entry& b) {
  const Time& x = a.item.Timestamp;
  const Time& y = b.item.Timestamp;
  if (x.unix_seconds != y.unix_seconds) return x.unix_seconds > y.unix_seconds;
  if (x.nanos != y.nanos) return x.nanos > y.nanos;
  return a.seq < b.seq;
}

// std::push_heap keeps the greatest element on top; "greatest" is the entry
// that leaves first.
bool LeavesLater(const PriorityQueue::Entry& a, const PriorityQueue::Entry& b) {
  return LeavesFirst(b, a);
}

}  // namespace

void PriorityQueue::Push(TransferItem item) {
  Return(Entry{.item = std::move(item), .seq = next_seq_++});
}

void PriorityQueue::Return(Entry entry) {
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), LeavesLater);
}

PriorityQueue::Entry PriorityQueue::Pop() {
  std::pop_heap(heap_.begin(), heap_.end(), LeavesLater);
  Entry entry = std::move(heap_.back());
  heap_.pop_back();
  return entry;
}

std::vector<PriorityQueue::Entry> PriorityQueue::Snapshot() const { return heap_; }

std::vector<TransferItem> PriorityQueue::InLeavingOrder(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), LeavesFirst);
  std::vector<TransferItem> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.item));
  return out;
}

}  // namespace segmill::transfer

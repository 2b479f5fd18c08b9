#include "pkg/transfer/priority_queue.h"

#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using testing::At;
using testing::Item;

void PushAt(PriorityQueue& q, const std::string& id, const std::string& time) {
  TransferItem item = Item("s", "d", At(time));
  item.ID = id;
  q.Push(item);
}

std::vector<std::string> Drain(PriorityQueue& q) {
  std::vector<std::string> out;
  while (!q.Empty()) out.push_back(q.Pop().item.ID);
  return out;
}

std::vector<std::string> Ids(const std::vector<TransferItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.ID);
  return out;
}

// The instant counts, not the offset or the text; equal instants leave in the
// order they arrived. The snapshot, once sorted, lists the same order.
TEST(PriorityQueueTest, NewestLeavesFirstAndEqualTimesInOrderOfArrival) {
  PriorityQueue q;
  PushAt(q, "10:00", "2025-03-03T10:00:00Z");
  PushAt(q, "A", "2025-03-03T10:01:00Z");
  PushAt(q, "east 09:00", "2025-03-03T11:00:00+02:00");
  PushAt(q, "10:02", "2025-03-03T10:02:00Z");
  PushAt(q, "B", "2025-03-03T11:01:00+01:00");
  PushAt(q, "10:00.5", "2025-03-03T10:00:00.5Z");
  PushAt(q, "C", "2025-03-03T10:01:00Z");
  const std::vector<std::string> want{"10:02", "A", "B", "C", "10:00.5", "10:00", "east 09:00"};
  EXPECT_EQ(Ids(PriorityQueue::InLeavingOrder(q.Snapshot())), want);
  EXPECT_EQ(q.Len(), 7);  // a snapshot leaves the heap as it was
  EXPECT_EQ(Drain(q), want);
}

TEST(PriorityQueueTest, AReturnedEntryKeepsItsPlace) {
  PriorityQueue q;
  for (const char* id : {"A", "B", "C"}) PushAt(q, id, "2025-03-03T10:00:00Z");
  PriorityQueue::Entry a = q.Pop();
  PriorityQueue::Entry b = q.Pop();
  PushAt(q, "D", "2025-03-03T10:00:00Z");
  q.Return(std::move(b));
  q.Return(std::move(a));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"A", "B", "C", "D"}));
}

}  // namespace
}  // namespace segmill::transfer

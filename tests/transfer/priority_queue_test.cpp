#include "pkg/transfer/priority_queue.h"

#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using testing::At;
using testing::Item;

std::vector<std::string> Drain(PriorityQueue& q) {
  std::vector<std::string> out;
  while (!q.Empty()) out.push_back(q.HeapPop()->ID);
  return out;
}

std::vector<std::string> Ids(const std::vector<const TransferItem*>& items) {
  std::vector<std::string> out;
  for (const auto* item : items) out.push_back(item->ID);
  return out;
}

TEST(PriorityQueueTest, NewestTimestampLeavesFirstWhateverTheOrderOfArrival) {
  PriorityQueue q;
  for (const char* t : {"10:00", "10:01", "10:02", "09:59", "10:01:30"}) {
    std::string text = std::string("2025-03-03T") + t + (std::string(t).size() == 5 ? ":00Z" : "Z");
    TransferItem item = Item("s", "d", At(text));
    item.ID = t;
    q.HeapPush(std::make_unique<TransferItem>(item));
  }
  EXPECT_EQ(Ids(q.Ordered()),
            (std::vector<std::string>{"10:02", "10:01:30", "10:01", "10:00", "09:59"}));
  EXPECT_EQ(q.Len(), 5);  // Ordered leaves the heap as it was
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"10:02", "10:01:30", "10:01", "10:00", "09:59"}));
}

TEST(PriorityQueueTest, OrdersByInstantNotByOffsetOrText) {
  PriorityQueue q;
  TransferItem east = Item("s", "d", At("2025-03-03T11:00:00+02:00"));  // 09:00Z
  east.ID = "east";
  TransferItem utc = Item("s", "d", At("2025-03-03T10:00:00.5Z"));
  utc.ID = "utc";
  q.HeapPush(std::make_unique<TransferItem>(east));
  q.HeapPush(std::make_unique<TransferItem>(utc));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"utc", "east"}));
}

// Equal timestamps are not ordered by Less; the order they leave in follows
// from the fixed heap steps alone, so it is the same in every build.
TEST(PriorityQueueTest, EqualTimestampsLeaveInTheOrderTheHeapStepsGive) {
  PriorityQueue q;
  for (const char* id : {"A", "B", "C", "D"}) {
    TransferItem item = Item("s", "d", At("2025-03-03T10:00:00Z"));
    item.ID = id;
    q.HeapPush(std::make_unique<TransferItem>(item));
  }
  EXPECT_EQ(Ids(q.Ordered()), (std::vector<std::string>{"A", "D", "C", "B"}));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"A", "D", "C", "B"}));
}

}  // namespace
}  // namespace segmill::transfer

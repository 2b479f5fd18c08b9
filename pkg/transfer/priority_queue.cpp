#include "pkg/transfer/priority_queue.h"

namespace segmill::transfer {

namespace {

bool Later(const TransferItem& a, const TransferItem& b) {
  if (a.Timestamp.unix_seconds != b.Timestamp.unix_seconds) {
    return a.Timestamp.unix_seconds > b.Timestamp.unix_seconds;
  }
  return a.Timestamp.nanos > b.Timestamp.nanos;
}

// The heap steps over any vector of item pointers, so that the live heap and
// the throw-away copy used for saving share one definition of the order.
template <typename Ptr>
void Up(std::vector<Ptr>& h, size_t j) {
  while (j > 0) {
    size_t i = (j - 1) / 2;
    if (!Later(*h[j], *h[i])) break;
    std::swap(h[i], h[j]);
    j = i;
  }
}

template <typename Ptr>
void Down(std::vector<Ptr>& h, size_t i, size_t n) {
  for (;;) {
    size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (size_t j2 = j1 + 1; j2 < n && Later(*h[j2], *h[j1])) j = j2;
    if (!Later(*h[j], *h[i])) break;
    std::swap(h[i], h[j]);
    i = j;
  }
}

template <typename Ptr>
Ptr PopTop(std::vector<Ptr>& h) {
  size_t n = h.size() - 1;
  std::swap(h[0], h[n]);
  Down(h, 0, n);
  Ptr last = std::move(h.back());
  h.pop_back();
  return last;
}

}  // namespace

bool PriorityQueue::Less(size_t i, size_t j) const { return Later(*items_[i], *items_[j]); }

void PriorityQueue::Init() {
  size_t n = items_.size();
  for (size_t i = n / 2; i-- > 0;) Down(items_, i, n);
}

void PriorityQueue::HeapPush(std::unique_ptr<TransferItem> item) {
  items_.push_back(std::move(item));
  Up(items_, items_.size() - 1);
}

std::unique_ptr<TransferItem> PriorityQueue::HeapPop() { return PopTop(items_); }

std::vector<const TransferItem*> PriorityQueue::Ordered() const {
  std::vector<const TransferItem*> copy;
  copy.reserve(items_.size());
  for (const auto& item : items_) copy.push_back(item.get());
  std::vector<const TransferItem*> out;
  out.reserve(copy.size());
  while (!copy.empty()) out.push_back(PopTop(copy));
  return out;
}

}  // namespace segmill::transfer

#include "pkg/media/seen_set.h"

#include <cstddef>
#include <iterator>

namespace segmill::media {

namespace {

// A jump further than this from the slots (a bogus number) keeps the number
// aside instead of filling the gap with slots.
constexpr uint64_t kMaxGap = 1 << 20;

}  // namespace

std::optional<uint64_t> SeenSet::Find(uint64_t sequence) const {
  if (sequence >= base_ && sequence - base_ < Slots()) {
    if (const uint64_t v = Slot(sequence - base_); v != 0) return v - 1;
    return std::nullopt;
  }
  if (auto it = others_.find(sequence); it != others_.end()) return it->second - 1;
  return std::nullopt;
}

bool SeenSet::Insert(uint64_t sequence, uint64_t discontinuity) {
  if (Contains(sequence)) return false;
  // The largest discontinuity number cannot be stored beside the empty mark;
  // it is kept as the one below, which compares the same for any real stream.
  const uint64_t value = discontinuity == UINT64_MAX ? UINT64_MAX : discontinuity + 1;
  ++count_;
  if (Slots() == 0 && others_.empty()) base_ = sequence;
  if (sequence >= base_ && sequence - base_ < Slots() + kMaxGap) {
    const uint64_t i = sequence - base_;
    if (i >= Slots()) slots_.resize(head_ + i + 1, 0);
    Slot(i) = value;
    return true;
  }
  others_.emplace(sequence, value);
  return true;
}

void SeenSet::ForgetBelow(uint64_t sequence) {
  while (Slots() > 0 && base_ < sequence) {
    if (slots_[head_] != 0) --count_;
    ++head_;
    ++base_;
  }
  // The forgotten slots go once they are at least half the vector, so each
  // slot is moved at most about once.
  if (head_ > 0 && head_ >= Slots()) {
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (Slots() == 0 && base_ < sequence) base_ = sequence;
  for (auto it = others_.begin(); it != others_.end();) {
    if (it->first < sequence) {
      it = others_.erase(it);
      --count_;
    } else {
      ++it;
    }
  }
}

void SeenSet::Erase(uint64_t sequence) {
  if (sequence >= base_ && sequence - base_ < Slots()) {
    if (Slot(sequence - base_) != 0) --count_;
    Slot(sequence - base_) = 0;
    return;
  }
  count_ -= others_.erase(sequence);
}

void SeenSet::Clear() {
  slots_.clear();
  others_.clear();
  head_ = 0;
  base_ = 0;
  count_ = 0;
}

}  // namespace segmill::media

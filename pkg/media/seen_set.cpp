#include "pkg/media/seen_set.h"

#include <cstddef>
#include <iterator>

namespace segmill::media {

namespace {

// A jump further than this from the slots (an encoder restart, a bogus
// number) starts the slots afresh instead of filling the gap.
constexpr uint64_t kMaxGap = 1 << 20;

}  // namespace

uint64_t SeenSet::Hash(std::string_view uri) {
  // FNV-1a; 0 marks an empty slot, so it is moved to 1.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : uri) h = (h ^ c) * 0x100000001b3ULL;
  return h == 0 ? 1 : h;
}

bool SeenSet::Contains(uint64_t sequence, std::string_view uri) const {
  const uint64_t h = Hash(uri);
  if (sequence >= base_ && sequence - base_ < Slots() && Slot(sequence - base_) == h) {
    return true;
  }
  auto [first, last] = others_.equal_range(sequence);
  for (auto it = first; it != last; ++it) {
    if (it->second == h) return true;
  }
  return false;
}

bool SeenSet::Insert(uint64_t sequence, std::string_view uri) {
  if (Contains(sequence, uri)) return false;
  const uint64_t h = Hash(uri);
  ++count_;
  if (Slots() == 0 && others_.empty()) base_ = sequence;
  if (sequence >= base_ && sequence - base_ < Slots() + kMaxGap) {
    const uint64_t i = sequence - base_;
    if (i >= Slots()) slots_.resize(head_ + i + 1, 0);
    if (Slot(i) == 0) {
      Slot(i) = h;
      return true;
    }
  }
  others_.emplace(sequence, h);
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

}  // namespace segmill::media

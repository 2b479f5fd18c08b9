// The poller's record of segments already handed out, kept to the part of the
// stream that can still be listed.
//
// A segment is known by its sequence number and URI (the poller's key
// "<seq>:<uri>"); the set keeps a 64-bit hash of the URI per sequence number,
// not the text, so a window of a million segments costs about 8 MB. Numbers
// below the live window (less a margin) are forgotten with ForgetBelow, so the
// set stays flat over an event of any length.
//
// Thread safety: none; the set belongs to one poller, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace segmill::media {

class SeenSet {
 public:
  // Adds the key; false when it was there already.
  bool Insert(uint64_t sequence, std::string_view uri);
  bool Contains(uint64_t sequence, std::string_view uri) const;
  void ForgetBelow(uint64_t sequence);
  size_t size() const { return count_; }

 private:
  static uint64_t Hash(std::string_view uri);

  size_t Slots() const { return slots_.size() - head_; }
  uint64_t& Slot(uint64_t i) { return slots_[head_ + i]; }
  uint64_t Slot(uint64_t i) const { return slots_[head_ + i]; }

  // slots_[head_ + i] holds the hash of the first URI seen at base_ + i (0:
  // none). The slots before head_ are forgotten ones, dropped in bulk: a
  // vector, not a deque, as a poller of a short window would otherwise carry
  // a deque's block of half a kilobyte.
  uint64_t base_ = 0;
  size_t head_ = 0;
  std::vector<uint64_t> slots_;
  // Further URIs at a number already taken, and numbers far from the slots.
  std::unordered_multimap<uint64_t, uint64_t> others_;
  size_t count_ = 0;
};

}  // namespace segmill::media

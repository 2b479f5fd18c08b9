// The poller's record of the segments of one epoch already handed out, kept
// to the part of the stream that can still be listed.
//
// A segment is known by its sequence number within its epoch; the URI it was
// listed under does not matter, as a signing CDN gives it a new one on every
// load. Beside each number the set keeps the discontinuity number it was
// listed under, so a number that comes back under a later one (a restarted
// encoder that kept its numbering) is told apart. A slot costs 8 bytes, so a
// window of a million segments costs about 8 MB. Numbers below the live
// window (less a margin) are forgotten with ForgetBelow, so the set stays
// flat over an event of any length.
//
// Thread safety: none; the set belongs to one poller, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace segmill::media {

class SeenSet {
 public:
  // Adds the number with its discontinuity number; false when the number was
  // there already (the discontinuity number it has is kept).
  bool Insert(uint64_t sequence, uint64_t discontinuity);
  // The discontinuity number `sequence` was added with; nullopt when absent.
  std::optional<uint64_t> Find(uint64_t sequence) const;
  bool Contains(uint64_t sequence) const { return Find(sequence).has_value(); }
  void ForgetBelow(uint64_t sequence);
  // Forgets one number: a segment whose download failed is offered again.
  void Erase(uint64_t sequence);
  // Forgets everything: a new epoch starts.
  void Clear();
  size_t size() const { return count_; }

 private:
  size_t Slots() const { return slots_.size() - head_; }
  uint64_t& Slot(uint64_t i) { return slots_[head_ + i]; }
  uint64_t Slot(uint64_t i) const { return slots_[head_ + i]; }

  // slots_[head_ + i] holds 1 + the discontinuity number of base_ + i (0:
  // not seen). The slots before head_ are forgotten ones, dropped in bulk: a
  // vector, not a deque, as a poller of a short window would otherwise carry
  // a deque's block of half a kilobyte.
  uint64_t base_ = 0;
  size_t head_ = 0;
  std::vector<uint64_t> slots_;
  // Numbers far from the slots, as 1 + their discontinuity number.
  std::unordered_map<uint64_t, uint64_t> others_;
  size_t count_ = 0;
};

}  // namespace segmill::media

/*
 * Keeps per-minute counters in fixed rings and copies a window of them out. Writers get a
 * reference to the current minute's bucket and update it in place; Snapshot reads without changing
 * a ring. Both sides find a slot by minute modulo ring size and compare the minute stored there.
 */
#include "pkg/health/history.h"

#include <algorithm>

namespace segmill::health {

int64_t MinuteOf(int64_t unix_seconds) {
  int64_t m = unix_seconds / kHistoryBucketSeconds;
  // Division truncates toward zero, so -1 / 60 gives 0; the negative remainder corrects it to -1.
  if (unix_seconds % kHistoryBucketSeconds < 0) --m;
  return m;
}

namespace {

size_t SlotOf(int64_t minute) {
  const auto n = static_cast<int64_t>(kHistoryMinutes);
  // A negative minute has a negative remainder: -1 becomes -1 + 360 = 359.
  return static_cast<size_t>(((minute % n) + n) % n);
}

}  // namespace

template <typename Bucket>
Bucket& History::Ring<Bucket>::At(int64_t m) {
  const size_t slot = SlotOf(m);
  if (minute[slot] != m) {
    minute[slot] = static_cast<int32_t>(m);
    bucket[slot] = Bucket{};
  }
  return bucket[slot];
}

template <typename Bucket>
Bucket History::Ring<Bucket>::Read(int64_t m) const {
  const size_t slot = SlotOf(m);
  // A slot holding another minute reads as a fresh bucket, so its backlog is -1.
  return minute[slot] == m ? bucket[slot] : Bucket{};
}

VariantMinute& History::Variant(const std::string& label, int64_t unix_seconds) {
  return variants_[label].At(MinuteOf(unix_seconds));
}

TransferMinute& History::Transfer(int64_t unix_seconds) {
  return transfer_.At(MinuteOf(unix_seconds));
}

HistorySnapshot History::Snapshot(int64_t since_unix_seconds, int64_t now_unix_seconds) const {
  HistorySnapshot out;
  out.LastMinute = MinuteOf(now_unix_seconds);
  // With LastMinute 1000 the window starts at 641 at the earliest, 360 minutes in all.
  out.FirstMinute = std::max(MinuteOf(since_unix_seconds),
                             out.LastMinute - static_cast<int64_t>(kHistoryMinutes) + 1);
  // Without this return, a start after the end would make the size below wrap.
  if (out.FirstMinute > out.LastMinute) return out;
  const auto n = static_cast<size_t>(out.LastMinute - out.FirstMinute + 1);
  for (const auto& [label, ring] : variants_) {
    std::vector<VariantMinute>& series = out.Variants[label];
    series.reserve(n);
    for (int64_t m = out.FirstMinute; m <= out.LastMinute; ++m) series.push_back(ring.Read(m));
  }
  out.Transfer.reserve(n);
  for (int64_t m = out.FirstMinute; m <= out.LastMinute; ++m) {
    out.Transfer.push_back(transfer_.Read(m));
  }
  return out;
}

}  // namespace segmill::health

// The history of a run: what happened in each minute of the last six hours,
// per variant and for the transfer to the share, for the status page's charts.
//
// Each series is a fixed ring of kHistoryMinutes buckets, one per minute of
// the clock (minutes since the Unix epoch), allocated once: an event recorded
// for days costs no more than one of six hours. A bucket is reused for a
// later minute by clearing it, so a minute nothing happened in reads as
// zeros, and a minute older than the ring never reads at all.
//
// The counts are whole-minute totals. The backlog is a level, not a count: a
// minute holds the largest backlog seen in it, and a minute without a sample
// holds none (-1), which the page leaves undrawn rather than drawing a zero
// that was never measured.
//
// Thread safety: a History is not synchronised; the registry holds it under
// its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace segmill::health {

inline constexpr int64_t kHistoryBucketSeconds = 60;
inline constexpr size_t kHistoryMinutes = 6 * 60;

// One variant's minute, in 32 bytes: a run may record thousands of variants,
// each with a ring of six hours. No count comes near 2^31 in one minute.
struct VariantMinute {
  int64_t Bytes = 0;        // bytes of the segments stored
  int32_t Segments = 0;     // segments (and init sections) stored
  int32_t Failures = 0;     // segments that could not be stored
  int32_t Gaps = 0;         // ranges the live window moved past unseen
  int32_t GapSegments = 0;  // segments the source marked #EXT-X-GAP
  int32_t Restarts = 0;     // the stream started again (a new epoch)
};

// The transfer's minute.
struct TransferMinute {
  int64_t Files = 0;     // files moved to the share
  int64_t Bytes = 0;     // their bytes
  int64_t Failures = 0;  // transfers given up
  int64_t Backlog = -1;  // the largest queue size sampled; -1: no sample
};

// What /status shows: the minutes from `FirstMinute` to `LastMinute`
// (minutes since the Unix epoch, both included), oldest first; every series
// holds one entry per minute.
struct HistorySnapshot {
  int64_t FirstMinute = 0;
  int64_t LastMinute = -1;                                     // below FirstMinute: no minutes
  std::map<std::string, std::vector<VariantMinute>> Variants;  // by label
  std::vector<TransferMinute> Transfer;
};

class History {
 public:
  // The bucket of `label` (created on first use) for the minute of
  // `unix_seconds`.
  VariantMinute& Variant(const std::string& label, int64_t unix_seconds);
  TransferMinute& Transfer(int64_t unix_seconds);

  // The minutes from the later of `since_unix_seconds` and the ring's oldest
  // minute up to the minute of `now_unix_seconds`.
  HistorySnapshot Snapshot(int64_t since_unix_seconds, int64_t now_unix_seconds) const;

 private:
  template <typename Bucket>
  struct Ring {
    // Which minute each slot holds: 32 bits reach the year 6000.
    std::array<int32_t, kHistoryMinutes> minute{};
    std::array<Bucket, kHistoryMinutes> bucket{};
    Ring() { minute.fill(-1); }
    Bucket& At(int64_t m);
    Bucket Read(int64_t m) const;
  };

  std::map<std::string, Ring<VariantMinute>> variants_;
  Ring<TransferMinute> transfer_;
};

// The minute of a time in Unix seconds (floor, also before 1970).
int64_t MinuteOf(int64_t unix_seconds);

}  // namespace segmill::health

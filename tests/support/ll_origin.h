// A low-latency live stream on the test origin.
//
// Its media playlist lists whole segments with the partial segments that make
// up the newest ones, the parts of the segment under way, a preload hint for
// the next part, and #EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES. A reload that
// asks for a later segment (_HLS_msn=<n>) is held until that segment is out,
// at most three target durations, as such an origin does; one that asks for a
// segment more than two past the newest is answered 400. The stream can be
// switched to an origin that ignores the query or refuses it with 400.
//
// The first `initial` segments are out when the stream starts; each one after
// them is whole one segment duration after the one before (PublishedAt), and
// its parts come out one part duration apart while it grows.
//
// Thread safety: every method is safe for concurrent use, also while serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tests/support/hls_origin.h"

namespace segmill::testing {

struct LowLatencyStream {
  Duration segment_duration = std::chrono::seconds(1);
  Duration part_duration = std::chrono::milliseconds(200);
  int64_t window = 8;   // whole segments listed at once
  int64_t initial = 3;  // segments out when the stream starts
};

// How the origin answers a reload with _HLS_msn.
enum class BlockMode {
  kHonour,  // holds it until the segment is out
  kIgnore,  // answers at once with the playlist as it is
  kRefuse,  // answers 400
};

class LowLatencyOrigin {
 public:
  // Serves the stream's playlist at `playlist_path` of `origin` (say
  // "/ll/index.m3u8"), its segments beside it as seg_<n>.ts; nothing is
  // served for the parts. The stream starts now.
  LowLatencyOrigin(HlsOrigin& origin, const std::string& playlist_path, LowLatencyStream stream);

  void SetMode(BlockMode mode);
  // When segment `n` is whole on the origin.
  Clock::time_point PublishedAt(int64_t n) const;
  // Segments published by `when`.
  int64_t Published(Clock::time_point when) const;
  // The playlist as it is at `when`.
  std::string Playlist(Clock::time_point when) const;
  // Whether `path` is one of the parts or preload hints the playlist names.
  static bool IsPart(std::string_view path);

 private:
  Reply Answer(const RequestRecord& request);

  const LowLatencyStream stream_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  BlockMode mode_ = BlockMode::kHonour;  // guarded by mu_
};

}  // namespace segmill::testing

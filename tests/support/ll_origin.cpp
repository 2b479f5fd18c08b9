/*
 * Simulates a low-latency live stream purely from the clock: no timer advances it, and each
 * playlist is computed from start_ and a given time. The constructor registers Answer as the
 * playlist's handler; it reads the asked segment from the query and replies at once, refuses, or
 * holds the reply. A held reply is rendered in advance for its release time and sent with a delay,
 * so no thread waits. Only the mode changes after construction, under mu_.
 */
#include "tests/support/ll_origin.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace segmill::testing {

namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps the trailing slash: "/ll/index.m3u8" gives "/ll/".
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The value of _HLS_msn in a request target.
std::optional<int64_t> AskedSegment(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.starts_with("_HLS_msn=")) return std::stoll(std::string(item.substr(9)));
  }
  return std::nullopt;
}

// A playlist, typed by its path's extension.
Reply PlaylistReply(std::string text) {
  Reply reply;
  reply.body = std::move(text);
  return reply;
}

}  // namespace

LowLatencyOrigin::LowLatencyOrigin(HlsOrigin& origin, const std::string& playlist_path,
                                   LowLatencyStream stream)
    : stream_(stream), start_(Clock::now()) {
  // The whole segments are the fixture's, served by a closed playlist of the
  // same folder that nothing reads.
  origin.AddMedia(Folder(playlist_path) + "whole.m3u8", {.live = false, .segments = 100'000});
  // The handler keeps a pointer to this object, which must outlive any request for the playlist.
  origin.AddHandler(playlist_path, [this](const RequestRecord& r) { return Answer(r); });
}

void LowLatencyOrigin::SetMode(BlockMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// With 3 initial segments of 1 s, segments 0 to 2 are out at the start, segment 3 at 1 s and
// segment 5 at 3 s.
Clock::time_point LowLatencyOrigin::PublishedAt(int64_t n) const {
  return start_ + std::max<int64_t>(0, n + 1 - stream_.initial) * stream_.segment_duration;
}

// A count, not an index: 2.7 s in, 3 + 2 = 5 segments are out, numbered 0 to 4. A time before the
// start gives the initial count.
int64_t LowLatencyOrigin::Published(Clock::time_point when) const {
  return stream_.initial + std::max<int64_t>(0, (when - start_) / stream_.segment_duration);
}

bool LowLatencyOrigin::IsPart(std::string_view path) {
  return path.find("/part_") != std::string_view::npos;
}

std::string LowLatencyOrigin::Playlist(Clock::time_point when) const {
  const int64_t published = Published(when);
  const int64_t first = std::max<int64_t>(0, published - stream_.window);
  const int64_t parts = stream_.segment_duration / stream_.part_duration;
  const double part = Seconds(stream_.part_duration);
  std::string text = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:{}\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK={:g}\n"
      "#EXT-X-PART-INF:PART-TARGET={:g}\n#EXT-X-MEDIA-SEQUENCE:{}\n",
      static_cast<int64_t>(std::ceil(Seconds(stream_.segment_duration))), 3 * part, part, first);
  const auto part_line = [&](int64_t n, int64_t k) {
    return fmt::format("#EXT-X-PART:DURATION={:g},URI=\"part_{}_{}.ts\"{}\n", part, n, k,
                       k == 0 ? ",INDEPENDENT=YES" : "");
  };
  // With 5 published, parts are listed for segments 3 and 4.
  for (int64_t n = first; n < published; ++n) {
    // Parts are listed for the newest segments only, as they age out.
    if (n + 2 >= published) {
      for (int64_t k = 0; k < parts; ++k) text += part_line(n, k);
    }
    text += fmt::format("#EXTINF:{:g},\nseg_{}.ts\n", Seconds(stream_.segment_duration), n);
  }
  // The segment under way: the parts out so far, and a hint of the next.
  const Duration grown = when - (PublishedAt(published) - stream_.segment_duration);
  // At 2.7 s, segment 5 has grown for 0.7 s, so with 200 ms parts, 0 to 2 are listed and part 3 is
  // hinted. The cap at parts - 1 keeps the hint on a part of this segment.
  const int64_t done = std::clamp<int64_t>(grown / stream_.part_duration, 0, parts - 1);
  for (int64_t k = 0; k < done; ++k) text += part_line(published, k);
  text += fmt::format("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part_{}_{}.ts\"\n", published, done);
  return text;
}

Reply LowLatencyOrigin::Answer(const RequestRecord& request) {
  BlockMode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  // Read once, so that every decision below sees the same moment.
  const auto now = Clock::now();
  const std::optional<int64_t> asked = AskedSegment(request.target);
  if (!asked || mode == BlockMode::kIgnore) return PlaylistReply(Playlist(now));
  if (mode == BlockMode::kRefuse) return Reply::Text(400, "400 Bad Request\n");
  const int64_t newest = Published(now) - 1;
  // With segment 4 the newest, 5 and 6 are held and 7 is refused.
  if (*asked > newest + 2) return Reply::Text(400, "400 Bad Request\n");
  if (*asked <= newest) return PlaylistReply(Playlist(now));
  // Held until the segment is whole, or for three target durations.
  const auto at = std::min(PublishedAt(*asked), now + 3 * stream_.segment_duration);
  // Rendered as of the release time, not now, so the playlist already lists the awaited segment
  // when the delay ends.
  Reply reply = PlaylistReply(Playlist(at));
  reply.delay = std::chrono::duration_cast<Duration>(at - now);
  return reply;
}

}  // namespace segmill::testing

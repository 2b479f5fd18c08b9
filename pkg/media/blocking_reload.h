// Blocking playlist reloads of low-latency origins.
//
// A media playlist with #EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES is not
// reloaded on a timer: each reload asks for the segment after the newest one
// listed (_HLS_msn=<next>) and the origin holds its answer until that segment
// is out. A new segment is then seen the moment it is published, with one
// reload a segment instead of one a refresh period. Only whole segments are
// asked for: no _HLS_part (partial segments are not recorded) and no
// _HLS_skip (a delta update would save bytes at the cost of a second way of
// reading the window).
//
// An origin that says it blocks but does not (it answers at once without the
// segment asked for, time after time) or refuses the query with 400 is
// reloaded on the timer from then on. A playlist without a target duration
// is not blocked on: neither the hold nor an answer "at once" could be told.
//
// Thread safety: a BlockingReload is used under its poller's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/media/segment_list.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::media {

// How long an origin may hold a blocking reload before it answers anyway:
// three target durations.
Duration BlockingHold(double target_duration_seconds);

// `url` asking for media sequence number `msn`: _HLS_msn=<msn> is added as
// the last query parameter. The other parameters (an access token, say) stay
// as written and in their order; any _HLS_msn, _HLS_part or _HLS_skip the URL
// already had is dropped. A fragment stays at the end.
std::string BlockingReloadUrl(std::string_view url, uint64_t msn);

// Answers at once without the segment asked for, one after the other, that
// make an origin one that does not block.
inline constexpr int kUnblockedAnswersBeforeFallback = 3;

class BlockingReload {
 public:
  struct Request {
    std::string url;
    Duration deadline{};       // the whole request, the hold included
    Duration stall_timeout{};  // no byte for this long ends it, the hold included
    bool blocking = false;
  };

  // The next reload of the playlist at `url`, starting `now`. `deadline` is
  // what a plain reload of it may take, `stall_timeout` how long it may move
  // no byte; a blocking one has the hold on top of both.
  Request Next(const std::string& url, Duration deadline, Duration stall_timeout,
               Clock::time_point now);

  // A playlist came back `now`.
  void OnPlaylist(const SegmentList& list, Clock::time_point now);
  // The reload failed with `err`. True when it was a blocking reload the
  // origin refused (400): the next reload, a plain one, is due at once. When
  // that one shows the number asked for was no more than two past the
  // newest segment, the origin refuses the query and is reloaded on the
  // timer from then on; a stream that restarted with lower numbers is
  // blocked on again.
  bool OnRefused(const Error& err);

  // Whether the next reload is due at once rather than at the next tick: the
  // last one brought a playlist and the next one blocks, or the origin just
  // refused to block.
  bool ReloadAtOnce() const { return at_once_; }
  // Whether reloads block.
  bool Blocking() const { return blocking_; }
  // Why the origin is reloaded on the timer, once, when it has just fallen back.
  std::optional<std::string> TakeFallback();

 private:
  void FallBack(std::string why);

  bool blocking_ = false;      // the last playlist offered blocking reloads
  bool fell_back_ = false;     // the origin does not honour them
  bool at_once_ = false;       // see ReloadAtOnce
  bool last_blocked_ = false;  // the request under way asks for `asked_`
  uint64_t next_ = 0;          // the number after the newest one listed
  uint64_t asked_ = 0;
  double target_ = 0;         // the last target duration, seconds
  Clock::time_point sent_{};  // when the request under way started
  int unblocked_ = 0;         // answers at once without `asked_`, in a row
  std::optional<std::string> fallback_;
  // Why the last blocking reload was refused, until a plain one tells why.
  std::optional<std::string> refused_;
};

}  // namespace segmill::media

#include "pkg/media/blocking_reload.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/httpClient/error.h"

namespace segmill::media {

namespace {

// The query parameters a reload of its own sets; one the playlist URL
// already has would contradict it.
bool IsReloadDirective(std::string_view item) {
  const std::string_view name = item.substr(0, item.find('='));
  return name == "_HLS_msn" || name == "_HLS_part" || name == "_HLS_skip";
}

Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace

Duration BlockingHold(double target_duration_seconds) {
  // A huge or unreadable target duration must not overflow the deadline:
  // no hold is longer than a minute.
  constexpr double kMaxHoldSeconds = 60;
  if (!(target_duration_seconds > 0)) return Duration::zero();
  return Seconds(std::min(3 * target_duration_seconds, kMaxHoldSeconds));
}

std::string BlockingReloadUrl(std::string_view url, uint64_t msn) {
  std::string_view fragment;
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view query;
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  std::string out(url);
  out += '?';
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty() || IsReloadDirective(item)) continue;
    out.append(item);
    out += '&';
  }
  out += fmt::format("_HLS_msn={}", msn);
  out.append(fragment);
  return out;
}

BlockingReload::Request BlockingReload::Next(const std::string& url, Duration deadline,
                                             Duration stall_timeout, Clock::time_point now) {
  at_once_ = false;
  sent_ = now;
  last_blocked_ = blocking_ && !fell_back_ && !refused_;
  if (!last_blocked_) return {url, deadline, stall_timeout, false};
  asked_ = next_;
  const Duration hold = BlockingHold(target_);
  return {BlockingReloadUrl(url, asked_), deadline + hold, stall_timeout + hold, true};
}

void BlockingReload::OnPlaylist(const SegmentList& list, Clock::time_point now) {
  target_ = list.target_duration();
  // Without a target duration the hold is unknown, and so is what
  // answering "at once" means.
  blocking_ = list.can_block_reload() && !list.closed() && target_ > 0;
  next_ = list.first() + list.size();
  if (refused_) {
    // An origin may refuse a number more than two past its newest segment:
    // after a restart of the stream, its numbers start again lower. Only a
    // refusal of a number it could have held for is a refusal of the query.
    if (asked_ <= next_ + 1) FallBack(std::move(*refused_));
    refused_.reset();
  } else if (last_blocked_ && !fell_back_) {
    // An origin that blocks answers when the segment asked for is out (or
    // after holding the request for a while). One that answers straight
    // away without it ignores the query, and reloading at once again would
    // poll it as fast as it answers.
    const bool listed = next_ > asked_;
    const bool straight_away = now - sent_ < Seconds(target_ / 2);
    if (listed || !straight_away) {
      unblocked_ = 0;
    } else if (++unblocked_ >= kUnblockedAnswersBeforeFallback) {
      FallBack(fmt::format("{} reloads asking for a later segment answered at once without it",
                           unblocked_));
    }
  }
  last_blocked_ = false;
  at_once_ = blocking_ && !fell_back_;
}

bool BlockingReload::OnRefused(const Error& err) {
  const bool refused = last_blocked_ && !fell_back_ && httpClient::IsHTTPStatus(err, 400);
  last_blocked_ = false;
  if (!refused) return false;
  // A plain reload, at once, tells a refused query from a number past the
  // newest segment of a restarted stream.
  refused_ = err.Message();
  at_once_ = true;
  return true;
}

void BlockingReload::FallBack(std::string why) {
  fell_back_ = true;
  fallback_ = std::move(why);
}

std::optional<std::string> BlockingReload::TakeFallback() {
  std::optional<std::string> out;
  out.swap(fallback_);
  return out;
}

}  // namespace segmill::media

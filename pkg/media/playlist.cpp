#include "pkg/media/playlist.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/media/segment.h"
#include "pkg/text/timetext.h"
#include "pkg/text/url.h"

namespace segmill::media {

Duration PlaylistDeadline(double target_duration_seconds, Duration cap) {
  if (!(target_duration_seconds > 0)) return cap;
  constexpr Duration kFloor = std::chrono::seconds(10);
  // Compared in seconds first: a huge target duration must not overflow.
  const double cap_seconds = std::chrono::duration<double>(cap).count();
  if (2 * target_duration_seconds >= cap_seconds) return cap;
  const auto twice = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(2 * target_duration_seconds));
  return std::min(cap, std::max(kFloor, twice));
}

Result<hls::Playlist> DecodePlaylist(std::string_view text, const std::string& url,
                                     const PlaylistLoad& load) {
  hls::DecodeOptions options;
  options.imports = load.imports;
  options.on_segment = load.on_segment;
  const auto parsed = ParseUrl(url);
  if (parsed && parsed->has_query) options.query = parsed->query;
  auto playlist = hls::Decode(text, options);
  if (playlist && !playlist->warnings.empty() && load.logger != nullptr) {
    // Repairs are routine with many servers: they are worth a look when a
    // recording misses something, never an alarm.
    load.logger->Debug(
        "playlist read with repairs",
        {{"url", url}, {"repairs", fmt::format("{}", fmt::join(playlist->warnings, "; "))}});
  }
  return playlist;
}

Result<hls::Playlist> LoadPlaylist(const Context& ctx, http::Client& client, const std::string& url,
                                   Duration deadline, const PlaylistLoad& load) {
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [load_ctx, cancel] = WithTimeout(ctx, deadline);
  auto body = client.GetText(load_ctx, url, RequestHeaders(), options);
  cancel();
  if (!body) return Fail(PlaylistLoadError(ctx, body.error(), deadline));
  return DecodePlaylist(body->second, url, load);
}

Error PlaylistLoadError(const Context& run, const Error& err, Duration deadline) {
  // The request's own deadline is a playlist failure like any other; the
  // run's end is passed on as it is.
  if (Is(err, kDeadlineExceeded) && !run.Done()) {
    return Error::WithCause(
        fmt::format("playlist not loaded within {}: {}", FormatDuration(deadline), err.Message()),
        err);
  }
  return err;
}

Result<hls::MediaPlaylist> DecodeMediaPlaylist(std::string_view text, const std::string& url,
                                               const PlaylistLoad& load) {
  auto playlist = DecodePlaylist(text, url, load);
  if (!playlist) return Fail(playlist.error());
  if (playlist->IsMaster()) return Fail("expected media playlist but got master");
  return std::move(*playlist->AsMedia());
}

Result<hls::MediaPlaylist> LoadMediaPlaylist(const Context& ctx, http::Client& client,
                                             const std::string& url, Duration deadline,
                                             const PlaylistLoad& load) {
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [load_ctx, cancel] = WithTimeout(ctx, deadline);
  auto body = client.GetText(load_ctx, url, RequestHeaders(), options);
  cancel();
  if (!body) return Fail(PlaylistLoadError(ctx, body.error(), deadline));
  return DecodeMediaPlaylist(body->second, url, load);
}

}  // namespace segmill::media

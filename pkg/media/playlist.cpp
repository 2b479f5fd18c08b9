#include "pkg/media/playlist.h"

#include <algorithm>
#include <functional>
#include <utility>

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

namespace {

// Decodes the playlist at `url` with the URL's query and what the load gives;
// `feed` hands the decoder the text, of `text_size` bytes in all. What the
// decoder repaired goes to the load's logger.
Result<hls::Playlist> DecodeWith(const std::string& url, const PlaylistLoad& load, size_t text_size,
                                 const std::function<void(hls::PieceDecoder&)>& feed) {
  hls::DecodeOptions options;
  options.imports = load.imports;
  options.on_segment = load.on_segment;
  const auto parsed = ParseUrl(url);
  if (parsed && parsed->has_query) options.query = parsed->query;
  hls::PieceDecoder decoder(std::move(options), text_size);
  feed(decoder);
  auto playlist = decoder.Finish();
  if (!playlist) {
    // The decoder refuses only a text that is no playlist at all; which
    // request gave it is what the reader needs to know.
    return Fail(Error::WithCause(
        fmt::format("GET {}: the answer is not a playlist: {}", url, playlist.error().Message()),
        playlist.error()));
  }
  if (playlist && !playlist->warnings.empty() && load.logger != nullptr) {
    // Repairs are routine with many servers: they are worth a look when a
    // recording misses something, never an alarm.
    load.logger->Debug(
        "playlist read with repairs",
        {{"url", url}, {"repairs", fmt::format("{}", fmt::join(playlist->warnings, "; "))}});
  }
  return playlist;
}

Result<hls::MediaPlaylist> MediaOf(Result<hls::Playlist> playlist) {
  if (!playlist) return Fail(playlist.error());
  if (playlist->IsMaster()) return Fail("expected media playlist but got master");
  return std::move(*playlist->AsMedia());
}

}  // namespace

Result<hls::Playlist> DecodePlaylist(std::string_view text, const std::string& url,
                                     const PlaylistLoad& load) {
  return DecodeWith(url, load, text.size(),
                    [text](hls::PieceDecoder& decoder) { decoder.Feed(text); });
}

Status PlaylistBody::Write(std::string_view data) {
  if (size_ + data.size() > max_bytes_) {
    return Fail(fmt::format("response body larger than {} bytes", max_bytes_));
  }
  size_ += data.size();
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPieceBytes) pieces_.emplace_back();
    std::string& piece = pieces_.back();
    const size_t n = std::min(data.size(), kPieceBytes - piece.size());
    // Grown by doubling as a string grows, but never past a piece.
    if (piece.capacity() < piece.size() + n) {
      piece.reserve(std::min(kPieceBytes, std::max(2 * piece.capacity(), piece.size() + n)));
    }
    piece.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return Ok();
}

std::vector<std::string> PlaylistBody::Take() {
  size_ = 0;
  return std::exchange(pieces_, {});
}

Result<hls::Playlist> DecodePlaylist(std::vector<std::string> pieces, const std::string& url,
                                     const PlaylistLoad& load) {
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  return DecodeWith(url, load, total, [&pieces](hls::PieceDecoder& decoder) {
    for (std::string& piece : pieces) {
      decoder.Feed(piece);
      std::string().swap(piece);
    }
  });
}

Result<hls::Playlist> LoadPlaylist(const Context& ctx, http::Client& client, const std::string& url,
                                   Duration deadline, const PlaylistLoad& load) {
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [load_ctx, cancel] = WithTimeout(ctx, deadline);
  auto body = client.GetText(load_ctx, url, {}, options);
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
  return MediaOf(DecodePlaylist(text, url, load));
}

Result<hls::MediaPlaylist> DecodeMediaPlaylist(std::vector<std::string> pieces,
                                               const std::string& url, const PlaylistLoad& load) {
  return MediaOf(DecodePlaylist(std::move(pieces), url, load));
}

Result<hls::MediaPlaylist> LoadMediaPlaylist(const Context& ctx, http::Client& client,
                                             const std::string& url, Duration deadline,
                                             const PlaylistLoad& load) {
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [load_ctx, cancel] = WithTimeout(ctx, deadline);
  auto body = client.GetText(load_ctx, url, {}, options);
  cancel();
  if (!body) return Fail(PlaylistLoadError(ctx, body.error(), deadline));
  return DecodeMediaPlaylist(body->second, url, load);
}

}  // namespace segmill::media

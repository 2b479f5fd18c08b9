// Loading and decoding of playlists over HTTP.
//
// Thread safety: safe for concurrent use with a shared http::Client.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hls/m3u8.h"
#include "pkg/httpClient/client.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"

namespace segmill::media {

// Playlist requests end when they make no progress for this long, so a server
// that accepts the connection and never answers cannot freeze a poller.
inline constexpr Duration kPlaylistStallTimeout = std::chrono::seconds(15);

// The longest a playlist request may take as a whole, however it trickles.
inline constexpr Duration kMaxPlaylistDeadline = std::chrono::seconds(30);

// The overall deadline of a media playlist request: twice the target duration
// (a playlist that takes longer has fallen behind its own stream), at least
// 10 s, and never more than `cap`. A target duration of 0 (not known yet) gives `cap`.
Duration PlaylistDeadline(double target_duration_seconds, Duration cap = kMaxPlaylistDeadline);

// What a load hands the decoder besides the text, and where it reports what
// the decoder skipped.
struct PlaylistLoad {
  const hls::Variables* imports = nullptr;  // the master's variables, for IMPORT
  // Receives one Debug record per load listing what the decoder skipped or
  // repaired; nothing is written when null.
  const logging::Logger* logger = nullptr;
  // When set, takes a media playlist's segments one at a time instead of
  // MediaPlaylist::segments (hls::DecodeOptions::on_segment).
  std::function<void(hls::MediaSegment&&)> on_segment = nullptr;
};

// Decodes the text of the playlist at `url`: the URL's query feeds QUERYPARAM
// variables. What the decoder skipped goes to the load's logger as one record.
// A text that is no playlist at all (an HTML page) is the error
// "GET <url>: the answer is not a playlist: m3u8: missing #EXTM3U header".
Result<hls::Playlist> DecodePlaylist(std::string_view text, const std::string& url,
                                     const PlaylistLoad& load);

// Collects a playlist body in pieces of at most kPieceBytes, so that decoding
// can free each piece once it is read instead of holding the whole text
// alongside what is decoded from it (a long live window is 16 MB of text). A
// body past `max_bytes` is an error, as for http::TextSink. An answer with a
// status of 400 or more never reaches it: the request fails with
// "GET <url>: 404 Not Found".
class PlaylistBody : public http::ResponseSink {
 public:
  static constexpr size_t kPieceBytes = size_t{1} << 20;

  explicit PlaylistBody(size_t max_bytes) : max_bytes_(max_bytes) {}
  Status Begin(int) override { return Ok(); }
  Status Write(std::string_view data) override;
  bool TakesErrorStatus() const override { return false; }
  // The pieces in order; the body is empty after.
  std::vector<std::string> Take();

 private:
  size_t max_bytes_;
  size_t size_ = 0;
  std::vector<std::string> pieces_;
};

// As DecodePlaylist, from the text in pieces; each piece is freed once read.
Result<hls::Playlist> DecodePlaylist(std::vector<std::string> pieces, const std::string& url,
                                     const PlaylistLoad& load);

// Fetches `url` with the fixed headers and decodes the body leniently. A
// status of 400 or more is the error "GET <url>: 404 Not Found" (with an
// httpClient::HttpError in its chain) and its body is not read. The request
// ends with an error when it makes no progress for kPlaylistStallTimeout or
// has not finished within `deadline`: "playlist not loaded within <deadline>: ...".
Result<hls::Playlist> LoadPlaylist(const Context& ctx, http::Client& client, const std::string& url,
                                   Duration deadline = kMaxPlaylistDeadline,
                                   const PlaylistLoad& load = {});

// Decodes a media playlist's text as LoadPlaylist does; a master playlist is
// "expected media playlist but got master".
Result<hls::MediaPlaylist> DecodeMediaPlaylist(std::string_view text, const std::string& url,
                                               const PlaylistLoad& load = {});
// As DecodeMediaPlaylist, from the text in pieces; each piece is freed once read.
Result<hls::MediaPlaylist> DecodeMediaPlaylist(std::vector<std::string> pieces,
                                               const std::string& url,
                                               const PlaylistLoad& load = {});

// The error of a playlist request, with the request's own deadline spelled out
// ("playlist not loaded within <deadline>: ..."); the run's end (`run` done)
// is passed on as it is.
Error PlaylistLoadError(const Context& run, const Error& err, Duration deadline);

// As LoadPlaylist, and a master playlist is "expected media playlist but got master".
Result<hls::MediaPlaylist> LoadMediaPlaylist(const Context& ctx, http::Client& client,
                                             const std::string& url,
                                             Duration deadline = kMaxPlaylistDeadline,
                                             const PlaylistLoad& load = {});

}  // namespace segmill::media

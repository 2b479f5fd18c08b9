// Loading and decoding of playlists over HTTP.
//
// Thread safety: safe for concurrent use with a shared http::Client.
#pragma once

#include <string>

#include "pkg/hls/m3u8.h"
#include "pkg/platform/context.h"
#include "pkg/platform/http_client.h"

namespace segmill::media {

// Playlist requests end when they make no progress for this long, so a server
// that accepts the connection and never answers cannot freeze a poller.
inline constexpr Duration kPlaylistStallTimeout = std::chrono::seconds(15);

// Fetches `url` with the fixed headers and decodes the body strictly. The
// response status is not examined: an error page fails to decode.
Result<hls::Playlist> LoadPlaylist(const Context& ctx, http::Client& client,
                                   const std::string& url);

// As LoadPlaylist, and a master playlist is "expected media playlist but got master".
Result<hls::MediaPlaylist> LoadMediaPlaylist(const Context& ctx, http::Client& client,
                                             const std::string& url);

}  // namespace segmill::media

#include "pkg/media/playlist.h"

#include "pkg/media/segment.h"

namespace segmill::media {

Result<hls::Playlist> LoadPlaylist(const Context& ctx, http::Client& client,
                                   const std::string& url) {
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto body = client.GetText(ctx, url, RequestHeaders(), options);
  if (!body) return Fail(body.error());
  return hls::Decode(body->second);
}

Result<hls::MediaPlaylist> LoadMediaPlaylist(const Context& ctx, http::Client& client,
                                             const std::string& url) {
  auto playlist = LoadPlaylist(ctx, client, url);
  if (!playlist) return Fail(playlist.error());
  if (playlist->IsMaster()) return Fail("expected media playlist but got master");
  return std::move(*playlist->AsMedia());
}

}  // namespace segmill::media

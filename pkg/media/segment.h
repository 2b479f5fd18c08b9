// Download of one media segment into its variant's folder.
//
// A body is streamed to a temporary file beside its final name and renamed
// into place only when it is complete and not empty, so a failed or cut-off
// download never leaves a segment file behind, and two downloads of the same
// name at once never mix their bytes: the last one to finish wins whole. The
// temporary name starts with "." (the transfer watcher skips such files) and
// stays within the file-name limit however long the final name is.
//
// An encrypted segment (SegmentFetch::decrypt) is decrypted as it arrives and
// stored in the clear; a body that does not decrypt (a wrong key, a cut-off
// body) leaves no file, like any failed download.
//
// A byte-range segment is fetched with a Range request for its range; a server
// that ignores the range and sends the whole resource still gives just the
// range's bytes, and the rest of that body is not read.
//
// Thread safety: DownloadSegment may run on many threads at once with one
// shared http::Client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/archive/recording_playlist.h"
#include "pkg/config/config.h"
#include "pkg/hls/m3u8.h"
#include "pkg/httpClient/client.h"
#include "pkg/logging/logging.h"
#include "pkg/media/decrypt.h"
#include "pkg/media/manifest.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/text/url.h"

namespace segmill::media {

// One variant stream of the master playlist.
struct StreamVariant {
  std::string URL;  // absolute URL of the media playlist
  uint32_t Bandwidth = 0;
  segmill::Url BaseURL;  // what segment URIs are resolved against
  int ID = 0;            // position in the master playlist
  std::string Resolution;
  std::string ResolutionText;  // RESOLUTION as the master wrote it, empty when absent
  std::string AudioGroup;      // AUDIO as the master wrote it: its alternate audio group
  std::string Codecs;          // CODECS as the master wrote it, empty when absent
  // How many variants its master lists; 0 for an audio rendition or a media
  // playlist URL, which a fresh master is not searched for.
  int MasterVariants = 0;
  bool IFrame = false;        // an I-frame stream: its segments are byte ranges of key frames
  std::string SubtitleGroup;  // SUBTITLES as the master wrote it: its subtitles group
  std::string OutputDir;
  std::shared_ptr<ManifestWriter> Writer;
  // The variant's playable archive; null when none is kept.
  std::shared_ptr<archive::RecordingPlaylist> Playlist;
  // The master playlist's #EXT-X-DEFINE variables, which the media playlist
  // may IMPORT; null for a media playlist URL.
  std::shared_ptr<const hls::Variables> Variables;
};

struct SegmentJob {
  std::string URI;  // as the playlist lists it
  uint64_t Seq = 0;
  int VariantID = 0;
  std::shared_ptr<const StreamVariant> Variant;
  std::optional<hls::ByteRange> Range;  // #EXT-X-BYTERANGE, resolved
  std::string Name;                     // its file name, from its identity (layout.h)
  double Duration = 0;                  // seconds, from #EXTINF
  bool Discontinuity = false;           // #EXT-X-DISCONTINUITY before it
  std::string Init{};  // the file name of its init section, stored before it; empty for none
  uint64_t Epoch = 0;  // the stretch of numbering it belongs to (layout.h)
  uint64_t DiscontinuityNumber = 0;  // #EXT-X-DISCONTINUITY-SEQUENCE plus the tags before it

  // URI resolved against the variant's BaseURL; an error when URI is not a URL.
  Result<std::string> AbsoluteURL() const;
  // "<seq>:<uri>", the poller's seen-set key.
  std::string Key() const;
};

// What every request of a run carries (the master, media playlists,
// segments, keys and init sections): the configured User-Agent and Referer,
// then HTTP_HEADERS (a header named there takes the place of either), and the
// cookie file the jar starts from. Requests themselves add only what is their
// own (a Range).
http::SessionOptions RunSessionOptions(const config::HTTPConfig& http);

// Where one segment comes from and where it goes.
struct SegmentFetch {
  std::string url;   // absolute
  std::string dir;   // the variant's folder
  std::string name;  // the file name in it
  std::optional<hls::ByteRange> range;
  // Set for an AES-128 segment: what its body is decrypted with.
  std::optional<Decryption> decrypt{};
};

// The Range header value for a byte range: "bytes=<first>-<last>".
std::string RangeHeader(const hls::ByteRange& range);

// At most two attempts: a transport failure or a 403 is retried once after
// 300 ms. Any other status than 200 (or 206 for a range) is an
// httpClient::HttpError. The run's end is never retried: once `ctx` is done
// the error comes back at once, also from the pause between the attempts.
Status DownloadSegment(const Context& ctx, http::Client& client, const SegmentFetch& fetch,
                       const logging::Logger& logger);

// As DownloadSegment, without blocking: `done` runs on the client's thread
// with the outcome. The retry's pause runs on the client's timers.
void StartSegmentDownload(const Context& ctx, http::Client& client, SegmentFetch fetch,
                          const logging::Logger& logger, std::function<void(Status)> done);

// The temporary name a download is written under before it is renamed to
// `name`: ".<name>.part-<unique>", or, when that would pass the file-name
// limit, a short hash of the name in its place.
std::string TempFileName(std::string_view name, std::string_view unique);

// The name shown in console lines: the key's last "/" element without its
// extension ("42:seg_42.ts" gives "42:seg_42").
std::string DisplayName(std::string_view key);

}  // namespace segmill::media

// Download of one media segment into its variant's folder, and the naming of
// segment files on disk.
//
// A body is streamed to a temporary file beside its final name (".<name>.part-
// <unique>") and renamed into place only when it is complete and not empty, so
// a failed or cut-off download never leaves a segment file behind, and two
// downloads of the same name at once never mix their bytes: the last one to
// finish wins whole.
//
// Thread safety: DownloadSegment may run on many threads at once with one
// shared http::Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logging/logging.h"
#include "pkg/media/manifest.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"
#include "pkg/platform/url.h"

namespace segmill::media {

// One variant stream of the master playlist.
struct StreamVariant {
  std::string URL;  // absolute URL of the media playlist
  uint32_t Bandwidth = 0;
  segmill::Url BaseURL;  // what segment URIs are resolved against
  int ID = 0;            // position in the master playlist
  std::string Resolution;
  std::string OutputDir;
  std::shared_ptr<ManifestWriter> Writer;
};

struct SegmentJob {
  std::string URI;  // as the playlist lists it
  uint64_t Seq = 0;
  int VariantID = 0;
  std::shared_ptr<const StreamVariant> Variant;

  // URI resolved against the variant's BaseURL; an error when URI is not a URL.
  Result<std::string> AbsoluteURL() const;
  // "<seq>:<uri>", the poller's seen-set key.
  std::string Key() const;
};

// The two headers every playlist and segment request carries.
std::vector<http::Header> RequestHeaders();

// At most two attempts: a transport failure or a 403 is retried once after
// 300 ms. Any other non-200 status is an httpClient::HttpError.
Status DownloadSegment(const Context& ctx, http::Client& client, const std::string& url,
                       const std::string& target_dir, const logging::Logger& logger);

// The segment file name for an absolute URL text: its last "/" element, cut
// at the first '?', '&' or '#'; "seg-<unix nanos>.ts" when that leaves nothing
// usable ("", "." or "..").
std::string SegmentFileName(std::string_view absolute_url);
std::string safeFileName(std::string_view last_element);

// The name shown in console lines: the key's last "/" element without its
// extension ("42:seg_42.ts" gives "42:seg_42").
std::string DisplayName(std::string_view key);

}  // namespace segmill::media

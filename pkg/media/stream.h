// Variant discovery and the variant poller.
//
// GetAllVariants turns a master playlist into one StreamVariant per variant
// stream. VariantDownloader polls one variant's media playlist at a fixed rate
// and starts a segment task for every segment it has not seen, until the
// playlist is closed or the run is cancelled.
//
// Thread safety: one VariantDownloader per variant, each on its own thread;
// they share the semaphore, the registry, the manifest writer and the task
// counter, all of which are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/health/registry.h"
#include "pkg/hls/m3u8.h"
#include "pkg/logging/logging.h"
#include "pkg/media/manifest.h"
#include "pkg/media/segment.h"
#include "pkg/platform/context.h"
#include "pkg/platform/sync.h"

namespace segmill::media {

// Each segment task has this long for both attempts and the body.
inline constexpr Duration kSegmentDeadline = std::chrono::seconds(10);

// The label of a variant: "<height>p" from RESOLUTION=WxH, else by bandwidth.
// A label that could not be one folder name inside the event (empty, "." or
// "..", holding '/' or a control character, longer than 64 bytes) gives way
// to the bandwidth label, with a Warn record to `logger` when given.
std::string extractResolution(const hls::VariantStream& stream,
                              const logging::Logger* logger = nullptr);

Result<std::vector<std::shared_ptr<const StreamVariant>>> GetAllVariants(
    const Context& ctx, const std::string& master_url, const std::string& event_dir,
    const std::shared_ptr<ManifestWriter>& writer, const logging::Logger& logger);

// What a poller needs besides its variant.
struct PollerEnv {
  health::Registry* registry = nullptr;
  logging::Logger logger;  // the Download logger
  Duration refresh_delay = std::chrono::seconds(3);
  // Counts running segment tasks, so that the run can wait for them.
  WaitGroup* segment_tasks = nullptr;
  Duration segment_deadline = kSegmentDeadline;
  // Upper bound of every media playlist request (PlaylistDeadline).
  Duration playlist_deadline = std::chrono::seconds(30);
};

void VariantDownloader(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
                       Semaphore& sem, const std::shared_ptr<ManifestWriter>& writer,
                       const PollerEnv& env);

}  // namespace segmill::media

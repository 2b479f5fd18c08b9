// The processing service: joins the recorded segments of one event on the NAS
// share into a single MP4.
//
// It maps and tests its own share handle, lets the operator choose the event
// when none was given, scans the event's resolution folders (one task per
// folder, feeding a bounded queue read by the calling task), keeps one
// segment per sequence number by the fixed resolution ranking, writes ffmpeg's
// concat list under Paths.ProcessOutput/<event>/ and runs ffmpeg there. Its
// stages ("scanning", "running", "completed", "failed") go to the registry.
//
// Thread safety: a service is created and started by one task. Start runs in
// the caller's task; the scanning tasks it starts only read the configuration
// and the event name, which do not change while they run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/processing/segments.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/runtime/sync.h"

namespace segmill::processing {

// How many found segments may wait between the scanning tasks and the
// aggregating one.
inline constexpr size_t kSegmentQueueCapacity = 100;

using SegmentQueue = Channel<SegmentInfo>;

// What the service talks to besides the share. The logger and the registry
// are required; unset functions read standard input and write standard output.
struct ProcessingDeps {
  std::optional<logging::Logger> logger{};  // required
  health::Registry* registry = nullptr;     // required
  // One line of the operator's answer, line feed included when there was one.
  std::function<std::string()> read_line{};
  // Text for the operator, written as given.
  std::function<void(std::string_view)> out{};
};

class ProcessingService {
 public:
  ProcessingService(std::string event_name, const config::Config& config,
                    std::shared_ptr<nas::NASService> nas, ProcessingDeps deps);
  ProcessingService(const ProcessingService&) = delete;
  ProcessingService& operator=(const ProcessingService&) = delete;

  // Does the whole job; success also when processing is disabled. When `ctx`
  // ends, ffmpeg (and a part's conversion) is killed, the part files and the
  // concat lists are removed, and the error "processing interrupted: ..."
  // keeps the context's error (Is(kCanceled) for a cancellation).
  Status Start(const Context& ctx);

  // The given event alone, or the folders under NAS.OutputPath whose names
  // are event names (utils::CheckEventName), in name order.
  Result<std::vector<std::string>> GetEventDirs() const;
  // The resolution folders of the event, in name order.
  Result<std::vector<std::string>> GetResolutions() const;
  // Body of one scanning task: sends every segment file of the folder into
  // `queue`, then counts `pending` down, whatever happened.
  void ParseResolutionDirectory(const std::string& resolution, SegmentQueue& queue,
                                WaitGroup& pending) const;
  // Reads `queue` until it is closed and drained, keeping the preferred
  // segment of each sequence number.
  SegmentMap AggregateSegmentInfo(SegmentQueue& queue) const;
  // Writes the concat list; returns its path.
  Result<std::string> WriteConcatFile(const SegmentMap& segments) const;
  // Runs ffmpeg on the list into <output_dir>/<event>.mp4 and waits for it;
  // with an `audio_list`, the video of the first list and the audio of that
  // one. ffmpeg writes a temporary name (PartialOutputPath) that is renamed
  // over the MP4 only when it succeeds, so a second run replaces the first
  // one's MP4 and a failed or interrupted one leaves it alone. When `ctx`
  // ends, ffmpeg is killed.
  // With `subtitles` (a WebVTT file), its cues become the MP4's text track.
  Status RunFFmpeg(const Context& ctx, const std::string& input_path, const std::string& output_dir,
                   const std::string& audio_list = "", const std::string& subtitles = "") const;

  const std::string& EventName() const { return event_name_; }

 private:
  friend Result<std::unique_ptr<ProcessingService>> NewProcessingService(std::string,
                                                                         const config::Config*,
                                                                         ProcessingDeps);

  Result<std::string> getFFmpegPath() const;
  Result<std::string> chooseEvent();
  // The one failure path: logs, records "failed" and the error, returns it.
  Status fail(const Error& err);
  // The path of a segment file as the list names it: absolute, because ffmpeg
  // resolves relative list entries against the list's own folder.
  std::string segmentPath(const SegmentInfo& segment) const;
  // Sends the files that the folder's recording playlist lists, with their
  // recorded sequence numbers; false when the folder has no readable one.
  bool sendListedSegments(const std::string& resolution, const std::string& dir,
                          SegmentQueue& queue) const;
  // The segments the recording playlist of `folder` lists and the share holds
  // (with their init sections); nothing when it has no readable playlist.
  // Self-contained segments count when their name is a segment file name
  // (.ts), or whatever their name when `any_name` (packed audio).
  std::optional<std::vector<SegmentInfo>> listedSegments(const std::string& folder,
                                                         const std::string& dir,
                                                         bool any_name) const;
  // Writes ffmpeg's list `name` in the output folder naming `paths`, which
  // are absolute; returns its path.
  Result<std::string> writeList(const std::string& name,
                                const std::vector<std::string>& paths) const;
  // The list `list_name` for segments that need init sections: each run
  // (runs.h) is written whole into the output folder as "<prefix><n>.mp4",
  // and when the runs need different init sections each becomes
  // "<prefix><n>.ts" instead. Every part file made is added to `parts`, also
  // on failure.
  Result<std::string> writeFragmentedList(const Context& ctx, const SegmentMap& segments,
                                          const std::string& list_name, const std::string& prefix,
                                          std::vector<std::string>& parts) const;
  // The list of the audio to map beside `video`, or empty text when there is
  // none to add (audio.h). Part files made are added to `parts`.
  Result<std::string> prepareAudio(const Context& ctx, const SegmentMap& video,
                                   std::vector<std::string>& parts) const;
  // The WebVTT file of the subtitles to add beside `video` (subtitles.h), or
  // empty text when there are none to add. A subtitles folder the index
  // names but the share lacks gives a Warn record and no subtitles.
  Result<std::string> prepareSubtitles(const SegmentMap& video) const;
  // The folder that gives most of `video`, which decides its audio and
  // subtitles.
  static std::string MainFolder(const SegmentMap& video);
  // The event index on the share; nothing when there is none or it does not read.
  std::optional<archive::EventIndex> readEventIndex() const;
  // `path` made absolute against the working folder.
  static std::string Absolute(std::string path);

  const config::Config& config_;
  std::string event_name_;
  std::shared_ptr<nas::NASService> nas_;
  logging::Logger logger_;
  health::Registry& registry_;
  std::function<std::string()> read_line_;
  std::function<void(std::string_view)> out_;
  const Prefer prefer_;
};

// Opens and tests the share (a share that cannot be mapped ends the process,
// as every run does), then builds the service. Errors: "configuration is
// required" and "failed to connect to NAS: <cause>".
Result<std::unique_ptr<ProcessingService>> NewProcessingService(std::string event_name,
                                                                const config::Config* config,
                                                                ProcessingDeps deps = {});

}  // namespace segmill::processing

/*
 * Turns one event's recorded segment files into a single MP4 with ffmpeg. Start drives the run:
 * one thread per picture folder sends the segments it finds into a bounded queue, the calling
 * thread drains it and picks one file per key, and the chosen files are then written as concat
 * lists that ffmpeg reads. Separate audio and subtitles are looked up through the event index and
 * added when found; their absence does not fail the run. The steps depend on each other's order,
 * since audio range, subtitle offset and variant label are all taken from the chosen video
 * segments.
 */
#include "pkg/processing/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/processing/audio.h"
#include "pkg/processing/concat_list.h"
#include "pkg/processing/ffmpeg.h"
#include "pkg/processing/runs.h"
#include "pkg/processing/subtitles.h"
#include "pkg/system/process.h"
#include "pkg/utils/dir_listing.h"
#include "pkg/utils/files.h"
#include "pkg/utils/input.h"
#include "pkg/utils/paths.h"

namespace segmill::processing {

namespace {

// The error of a run whose context ended (a signal, in the program): it
// keeps the context's error, so Is(kCanceled) tells it from a failure.
Error Interrupted(const Error& cause) {
  // The text speaks of removed files, yet it is built before the removal: Start records this error
  // first, and the files go when its Leftovers object is destroyed on return. A new caller needs a
  // cleanup of its own for the text to hold.
  return Error::WithCause(
      "processing interrupted: ffmpeg stopped, its part and list files removed, no MP4 written",
      cause);
}

// Counts a scanning task as finished on every way out of it.
struct CountDown {
  // The group must outlive the task. A scan that returned without counting down would leave the
  // closing thread in Start waiting, the queue open and AggregateSegmentInfo blocked for good.
  WaitGroup& group;
  ~CountDown() { group.Done(); }
};

}  // namespace

// Dereferences deps.logger and deps.registry unconditionally, so both must be set;
// NewProcessingService checks that first. The line reader and the output function may be left
// empty and then fall back to standard input and standard output.
ProcessingService::ProcessingService(std::string event_name, const config::Config& config,
                                     std::shared_ptr<nas::NASService> nas, ProcessingDeps deps)
    : config_(config),
      event_name_(std::move(event_name)),
      nas_(std::move(nas)),
      logger_(*deps.logger),
      registry_(*deps.registry),
      read_line_(deps.read_line ? std::move(deps.read_line) : utils::ReadStdinLine),
      out_(deps.out ? std::move(deps.out) : logging::Stdout),
      // The configuration refuses any other value when it loads.
      prefer_(ParsePrefer(config.Processing.Prefer).value_or(Prefer::kTallest)) {}

// Hands out a service only after the connection test has passed, so a caller holding one knows the
// storage answered once. The null checks come first because everything after them dereferences the
// configuration and the dependencies.
Result<std::unique_ptr<ProcessingService>> NewProcessingService(std::string event_name,
                                                                const config::Config* config,
                                                                ProcessingDeps deps) {
  if (config == nullptr) return Fail("configuration is required");
  if (!deps.logger || deps.registry == nullptr) return Fail("a logger and a registry are required");
  auto nas = nas::NewNASService({.Path = config->NAS.OutputPath,
                                 .Username = config->NAS.Username,
                                 .Password = config->NAS.Password,
                                 .Timeout = config->NAS.Timeout,
                                 .RetryLimit = config->NAS.RetryLimit,
                                 .VerifySize = true});
  if (!nas) return Fail(nas.error());
  auto service = std::make_unique<ProcessingService>(std::move(event_name), *config,
                                                     std::move(*nas), std::move(deps));
  // The dependencies have been moved into the service by now, so the logger is reached through it.
  // On failure the service is destroyed with the return.
  if (auto st = service->nas_->TestConnection(); !st) {
    service->logger_.Error("failed to connect to NAS", {{"error", st.error()}});
    return Fail(Error::Wrap(st.error(), "failed to connect to NAS: {}"));
  }
  return service;
}

// A name given at construction is returned as it is, without looking whether its folder exists; a
// missing one shows up later, when GetResolutions fails to list it. Only without a name is the
// storage root read.
Result<std::vector<std::string>> ProcessingService::GetEventDirs() const {
  if (!event_name_.empty()) return std::vector<std::string>{event_name_};
  const std::string& root = config_.NAS.OutputPath;
  auto entries = utils::ListDir(root);
  if (!entries) {
    return Fail(Error::WithCause(
        fmt::format("failed to read directory {}: {}", root, entries.error().Message()),
        entries.error()));
  }
  std::vector<std::string> events;
  for (auto& entry : *entries) {
    // A folder whose name is no event name (a hidden one, say) is none.
    if (entry.IsDir && utils::CheckEventName(entry.Name)) events.push_back(std::move(entry.Name));
  }
  return events;
}

// An event folder without a matching subfolder gives an empty list, not an error; only a folder
// that cannot be read is one.
Result<std::vector<std::string>> ProcessingService::GetResolutions() const {
  std::string dir = config_.GetNASEventPath(event_name_);
  auto entries = utils::ListDir(dir);
  if (!entries) {
    return Fail(Error::WithCause(
        fmt::format("failed to read source directory {}: {}", dir, entries.error().Message()),
        entries.error()));
  }
  std::vector<std::string> resolutions;
  for (auto& entry : *entries) {
    if (entry.IsDir && archive::IsJoinedLabel(entry.Name)) {
      resolutions.push_back(std::move(entry.Name));
    }
  }
  return resolutions;
}

// Runs on a thread of its own per folder. The recording playlist is tried first, and file names
// are read only when there is no usable one. Problems are printed and cost at most this folder or
// the one file, so the other folders still supply their segments.
void ProcessingService::ParseResolutionDirectory(const std::string& resolution, SegmentQueue& queue,
                                                 WaitGroup& pending) const {
  // Declared before anything else so that it counts down last, after the final Send. The queue is
  // closed on that count, so an earlier countdown could close it while segments were still being
  // sent.
  CountDown done{pending};
  std::string dir = utils::SafeJoin(config_.GetNASEventPath(event_name_), {resolution});
  // True also for a playlist that yields no segment, so such a folder contributes nothing and its
  // names are not scanned instead.
  if (sendListedSegments(resolution, dir, queue)) return;
  auto entries = utils::ListDir(dir);
  if (!entries) {
    logging::Console(
        fmt::format("Failed to read resolution directory {}: {}", dir, entries.error().Message()));
    return;
  }
  for (auto& entry : *entries) {
    if (entry.IsDir || !IsSegmentFileName(entry.Name)) continue;
    if (HasLineBreak(entry.Name)) {
      // The concat list is line based: such a name could smuggle in a
      // directive of its own, so the file is left out.
      logging::Console(
          fmt::format("Skipping segment file with a line break in its name: {:?}", entry.Name));
      continue;
    }
    auto id = archive::ParseSegmentFileName(entry.Name);
    // The parsed number is unsigned and SeqNo is signed: a value above the signed maximum would
    // turn negative in the cast and sort ahead of segment 0.
    if (!id || id->sequence > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      logging::Console(fmt::format("Failed to parse segment number: {:?} holds none", entry.Name));
      continue;
    }
    // The send is not tied to the run's context, so a cancelled run still finishes its scan and
    // Start notices the cancellation afterwards. Init and Discontinuity keep their defaults, as a
    // file name tells neither.
    queue.Send(Context::Background(), SegmentInfo{.Name = std::move(entry.Name),
                                                  .SeqNo = static_cast<int64_t>(id->sequence),
                                                  .Resolution = resolution,
                                                  .Epoch = static_cast<int64_t>(id->epoch)});
  }
}

// The whole list is built before the first send, so a false return means nothing was queued and
// the caller can scan the names without sending a segment twice.
bool ProcessingService::sendListedSegments(const std::string& resolution, const std::string& dir,
                                           SegmentQueue& queue) const {
  auto listed = listedSegments(resolution, dir, false);
  if (!listed) return false;
  for (auto& segment : *listed) queue.Send(Context::Background(), std::move(segment));
  return true;
}

// Nothing means there is no usable playlist, while an empty vector means the playlist was read but
// none of its entries qualified; sendListedSegments treats the two differently. With `any_name` a
// self-contained segment may have any file name, which the audio lookup uses; otherwise it must
// pass IsSegmentFileName. Fragments, which name an init section, skip that test either way.
std::optional<std::vector<SegmentInfo>> ProcessingService::listedSegments(const std::string& folder,
                                                                          const std::string& dir,
                                                                          bool any_name) const {
  std::string playlist_path = utils::SafeJoin(dir, {archive::kRecordingPlaylistName});
  auto text = utils::ReadFile(playlist_path);
  if (!text) {
    // A folder without a playlist is an expected case, as earlier recordings carry their numbers
    // in the file names, so only other read errors are printed.
    if (!Is(text.error(), kNotExist)) {
      logging::Console(fmt::format("Failed to read recording playlist {}: {}", playlist_path,
                                   text.error().Message()));
    }
    return std::nullopt;
  }
  auto contents = archive::ParseRecordingPlaylist(*text);
  if (!contents) {
    logging::Console(fmt::format("Ignoring recording playlist {}: {}", playlist_path,
                                 contents.error().Message()));
    return std::nullopt;
  }
  // The recorder wrote down each file's sequence number, so the names need not
  // carry one. Files the playlist lists but the share lacks are left out, and
  // so are fragments whose init section it lacks.
  std::vector<SegmentInfo> segments;
  for (auto& segment : contents->segments) {
    // A gap has no file: a hole that another folder may fill.
    if (segment.gap) continue;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Both values are cast to signed below and together form the map key, so one that does not fit
    // would break the ordering.
    if (segment.sequence > kMax || segment.epoch > kMax) continue;
    // ConcatListLine refuses such a name, and writeList would then fail the whole run; leaving the
    // entry out here costs one segment.
    if (HasLineBreak(segment.file)) continue;
    if (segment.init.empty()) {
      if (!any_name && !IsSegmentFileName(segment.file)) continue;
    } else if (HasLineBreak(segment.init) ||
               !utils::PathExists(utils::SafeJoin(dir, {segment.init}))) {
      continue;
    }
    if (!utils::PathExists(utils::SafeJoin(dir, {segment.file}))) continue;
    segments.push_back(SegmentInfo{.Name = std::move(segment.file),
                                   .SeqNo = static_cast<int64_t>(segment.sequence),
                                   .Resolution = folder,
                                   .Init = std::move(segment.init),
                                   .Discontinuity = segment.discontinuity,
                                   .Epoch = static_cast<int64_t>(segment.epoch)});
  }
  return segments;
}

// Must run while the scanning threads do, because it is what empties the bounded queue they send
// into. The loop ends once the queue is closed and drained. Segments are grouped by folder first,
// since ChooseSegments compares whole folders, so nothing can be chosen before the last one has
// arrived. The order in which threads interleave does not affect the grouping.
SegmentMap ProcessingService::AggregateSegmentInfo(SegmentQueue& queue) const {
  std::map<std::string, std::vector<SegmentInfo>> by_folder;
  while (auto segment = queue.Receive(Context::Background())) {
    out_(
        fmt::format("Received segment {} in resolution {} \n", segment->Name, segment->Resolution));
    logger_.Debug("segment received",
                  {{"segment", segment->Name}, {"resolution", segment->Resolution}});
    // The folder name is still intact when it serves as the key: std::move is only a cast, and the
    // segment is moved from inside push_back, after the map lookup.
    by_folder[segment->Resolution].push_back(std::move(*segment));
  }
  return ChooseSegments(by_folder, prefer_);
}

// ffmpeg resolves relative entries of a concat list against the list's own folder, not the working
// folder, so paths are made absolute before they are listed. With working folder "/srv",
// "rec/ev/720p/a.ts" becomes "/srv/rec/ev/720p/a.ts". When the working folder cannot be found the
// path stays relative.
std::string ProcessingService::Absolute(std::string path) {
  path = utils::CleanPath(path);
  if (!path.starts_with('/')) {
    if (auto cwd = WorkingDir()) path = utils::CleanPath(*cwd + "/" + path);
  }
  return path;
}

std::string ProcessingService::segmentPath(const SegmentInfo& segment) const {
  return Absolute(fmt::format("{}/{}/{}/{}", config_.NAS.OutputPath, event_name_,
                              segment.Resolution, segment.Name));
}

// For self-contained segments only; Start sends a selection with any init section to
// writeFragmentedList. The epoch leads the key, so segment 3 of epoch 1 is listed after segment
// 900 of epoch 0.
Result<std::string> ProcessingService::WriteConcatFile(const SegmentMap& segments) const {
  // The map is ordered by sequence number, numerically.
  std::vector<std::string> paths;
  paths.reserve(segments.size());
  for (const auto& [seq, segment] : segments) paths.push_back(segmentPath(segment));
  return writeList(event_name_ + ".txt", paths);
}

// Creates the output folder if needed and replaces a list of the same name from an earlier run.
// The order of `paths` is the order of playback. One path that cannot be quoted fails the whole
// list, so no segment is dropped silently at this stage.
Result<std::string> ProcessingService::writeList(const std::string& name,
                                                 const std::vector<std::string>& paths) const {
  std::string dir = config_.GetProcessOutputPath(event_name_);
  if (auto st = utils::EnsureDir(dir); !st) {
    return Fail(Error::Wrap(st.error(), "failed to create directories for concat path: {}"));
  }
  std::string list_path = utils::SafeJoin(dir, {name});
  int fd = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(Error::Wrap(Error::FromErrno(errno, "open", list_path),
                            "failed to create concat file: {}"));
  }
  // Closes the descriptor on each return below, also when a line is refused or a write fails. It
  // is set up after the check above, so it never holds -1.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  for (const auto& path : paths) {
    auto line = ConcatListLine(path);
    if (!line) return Fail(Error::Wrap(line.error(), "failed to write to concat file: {}"));
    if (auto st = utils::WriteAll(fd, *line, list_path); !st) {
      return Fail(Error::Wrap(st.error(), "failed to write to concat file: {}"));
    }
  }
  return list_path;
}

// Writes one file per run of fragments and lists those files in place of the segments. With a
// single init section the MP4 parts are listed directly; with several, each part is first
// converted to MPEG-TS by ffmpeg. Files created here are added to `parts`, also on failure, and
// the caller has to delete them once the join is over.
Result<std::string> ProcessingService::writeFragmentedList(const Context& ctx,
                                                           const SegmentMap& segments,
                                                           const std::string& list_name,
                                                           const std::string& prefix,
                                                           std::vector<std::string>& parts) const {
  const std::vector<SegmentRun> runs = SplitRuns(segments);
  const bool one = OneInitSection(runs);
  std::optional<std::string> program;
  if (!one) {
    // Each part keeps the codec set-up of its own init section only as
    // MPEG-TS, where it travels with the media.
    out_(
        fmt::format("The init section changes within the segments: {} parts are joined as "
                    "MPEG-TS\n",
                    runs.size()));
    logger_.Warn("init section changes within the joined segments, parts joined as MPEG-TS",
                 {{"parts", static_cast<int64_t>(runs.size())}});
    // Looked up before any part is written, so a missing ffmpeg fails early. From here on, whether
    // `program` is set decides in the loop if parts are converted.
    auto found = getFFmpegPath();
    if (!found) return Fail(Error::Wrap(found.error(), "failed to find FFmpeg: {}"));
    program = std::move(*found);
  }
  const std::string out_dir = config_.GetProcessOutputPath(event_name_);
  if (auto st = utils::EnsureDir(out_dir); !st) {
    return Fail(Error::Wrap(st.error(), "failed to create directories for concat path: {}"));
  }
  const std::string event_dir = config_.GetNASEventPath(event_name_);
  std::vector<std::string> listed;
  for (size_t i = 0; i < runs.size(); ++i) {
    const SegmentRun& run = runs[i];
    if (run.init.empty()) {
      // Self-contained segments among fragments: MPEG-TS already.
      for (const auto& file : run.files) {
        // These are the recording's own files, listed in place. They must not go into `parts`,
        // whose entries are deleted at the end of the run.
        listed.push_back(Absolute(utils::SafeJoin(event_dir, {run.folder, file})));
      }
      continue;
    }
    // The init section has to be the first input, as the fragments after it cannot be played
    // without it.
    std::vector<std::string> inputs = {utils::SafeJoin(event_dir, {run.folder, run.init})};
    for (const auto& file : run.files)
      inputs.push_back(utils::SafeJoin(event_dir, {run.folder, file}));
    // Numbered by run, not by part written: with prefix "ev.part" and a self-contained second run,
    // the files are "ev.part1.mp4" and "ev.part3.mp4".
    const std::string part =
        Absolute(utils::SafeJoin(out_dir, {fmt::format("{}{}.mp4", prefix, i + 1)}));
    // Recorded before the copy starts, so that a half-written part is deleted too when the copy
    // fails.
    parts.push_back(part);
    if (auto st = ConcatenateFiles(inputs, part); !st) {
      return Fail(Error::Wrap(st.error(), "failed to write a part: {}"));
    }
    if (!program) {
      listed.push_back(part);
      continue;
    }
    const std::string ts =
        Absolute(utils::SafeJoin(out_dir, {fmt::format("{}{}.ts", prefix, i + 1)}));
    parts.push_back(ts);
    ProcessResult run_ts = RunProcess(ctx, FFmpegToTransportStreamCommand(*program, part, ts), {});
    if (!run_ts.status) {
      return Fail(Error::WithCause(fmt::format("failed to convert part {}: {}: {}", part,
                                               run_ts.status.error().Message(), run_ts.output),
                                   run_ts.status.error()));
    }
    ::unlink(part.c_str());  // only the MPEG-TS copy is joined
    // The removed MP4 part stays in `parts`; the later cleanup tries it again, finds nothing and
    // ignores the result.
    listed.push_back(ts);
  }
  return writeList(list_name, listed);
}

// Counts the chosen segments per folder and returns the folder with the most, or empty text for no
// segments. The comparison is strict and the map is ordered by name as text, so a tie goes to the
// first name: with 5 segments each, "1080p" wins over "720p" because '1' sorts before '7'.
std::string ProcessingService::MainFolder(const SegmentMap& video) {
  std::map<std::string, size_t> counts;
  for (const auto& [seq, segment] : video) ++counts[segment.Resolution];
  std::string label;
  size_t most = 0;
  for (const auto& [folder, count] : counts) {
    if (count > most) {
      label = folder;
      most = count;
    }
  }
  return label;
}

// The index serves only to find audio and subtitles, so an unreadable or malformed one costs those
// extras and not the video. That is why the result is optional and carries no error.
std::optional<archive::EventIndex> ProcessingService::readEventIndex() const {
  const std::string event_dir = config_.GetNASEventPath(event_name_);
  const std::string index_path = utils::SafeJoin(event_dir, {archive::kEventIndexName});
  auto text = utils::ReadFile(index_path);
  if (!text) return std::nullopt;  // recorded without an index: nothing says what to add
  auto index = archive::ParseEventIndex(*text);
  if (!index) {
    logger_.Warn("ignoring event index", {{"path", index_path}, {"error", index.error()}});
    return std::nullopt;
  }
  return std::move(*index);
}

// Returns the path of the audio list, or empty text when the video needs none or none was
// recorded; RunFFmpeg takes empty text as "no separate audio". An error means that audio was found
// but its list or parts could not be written.
Result<std::string> ProcessingService::prepareAudio(const Context& ctx, const SegmentMap& video,
                                                    std::vector<std::string>& parts) const {
  if (video.empty()) return std::string();
  // The variant that gives most of the video decides.
  const std::string label = MainFolder(video);
  const std::string event_dir = config_.GetNASEventPath(event_name_);
  auto index = readEventIndex();
  if (!index) return std::string();
  auto folder = AudioFolderFor(*index, label);
  if (!folder) return std::string();

  auto listed = listedSegments(*folder, utils::SafeJoin(event_dir, {*folder}), true);
  if (!listed || listed->empty()) {
    out_(fmt::format("No recorded audio in {}: the video is joined without sound\n", *folder));
    logger_.Warn("alternate audio not found, video joined without it",
                 {{"audio", *folder}, {"video", label}});
    return std::string();
  }
  // Renditions of one stream are numbered alike: the audio of the video's
  // numbers lines up with it. Numbers that do not meet at all say nothing,
  // and all of the audio is taken.
  const SegmentKey first = video.begin()->first;
  const SegmentKey last = video.rbegin()->first;
  SegmentMap audio;
  SegmentMap all;
  for (auto& segment : *listed) {
    const SegmentKey key = KeyOf(segment);
    // Keys compare by epoch, then number. For video from (0, 100) to (0, 200), audio (0, 99) is
    // left out and (0, 150) is kept. The segment is copied here because the next line moves it
    // away. If a key occurs twice, the later entry replaces the earlier one.
    if (key >= first && key <= last) audio.insert_or_assign(key, segment);
    all.insert_or_assign(key, std::move(segment));
  }
  if (audio.empty()) audio = std::move(all);
  logger_.Info(
      "alternate audio added",
      {{"audio", *folder}, {"video", label}, {"segments", static_cast<int64_t>(audio.size())}});
  // One fragment is enough to take this way, since self-contained segments among fragments are
  // listed there as they are. The ".audio" names keep these files apart from the video's list and
  // parts, which lie in the same output folder.
  if (std::ranges::any_of(audio, [](const auto& e) { return !e.second.Init.empty(); })) {
    return writeFragmentedList(ctx, audio, event_name_ + ".audio.txt", event_name_ + ".audio.part",
                               parts);
  }
  std::vector<std::string> paths;
  paths.reserve(audio.size());
  for (const auto& [seq, segment] : audio) paths.push_back(segmentPath(segment));
  return writeList(event_name_ + ".audio.txt", paths);
}

// Returns the path of the joined WebVTT file, or empty text when there are no subtitles to add.
// Segments whose texts are all empty count as none, so ffmpeg is not handed a track without cues.
// Only a failure to create the folder or write the file is an error.
Result<std::string> ProcessingService::prepareSubtitles(const SegmentMap& video) const {
  if (video.empty()) return std::string();
  const std::string label = MainFolder(video);
  auto index = readEventIndex();
  if (!index) return std::string();
  auto folder = SubtitleFolderFor(*index, label);
  if (!folder) return std::string();
  const std::string dir = utils::SafeJoin(config_.GetNASEventPath(event_name_), {*folder});
  const std::vector<SubtitleSegment> segments = ReadSubtitleFolder(dir);
  const bool any = std::ranges::any_of(segments, [](const auto& s) { return !s.text.empty(); });
  if (!any) {
    out_(fmt::format("No recorded subtitles in {}: the video is joined without them\n", *folder));
    logger_.Warn("subtitles not found, video joined without them",
                 {{"subtitles", *folder}, {"video", label}});
    return std::string();
  }
  const auto [epoch, seq] = video.begin()->first;
  // The offset is taken from the first joined video segment, not from the first subtitle segment.
  // The casts undo the ones made when the segments were scanned.
  const double offset =
      SubtitleOffset(segments, static_cast<uint64_t>(epoch), static_cast<uint64_t>(seq));
  const std::string out_dir = config_.GetProcessOutputPath(event_name_);
  if (auto st = utils::EnsureDir(out_dir); !st) {
    return Fail(Error::Wrap(st.error(), "failed to create directories for subtitles: {}"));
  }
  const std::string path = utils::SafeJoin(out_dir, {event_name_ + ".vtt"});
  if (auto st = utils::ReplaceFile(path, JoinWebVtt(segments, offset)); !st) {
    return Fail(Error::Wrap(st.error(), "failed to write subtitles: {}"));
  }
  logger_.Info("subtitles added", {{"subtitles", *folder},
                                   {"video", label},
                                   {"segments", static_cast<int64_t>(segments.size())}});
  return Absolute(path);
}

Result<std::string> ProcessingService::getFFmpegPath() const {
  return LocateFFmpeg(config_.Processing.FFmpegPath, ExecutableDir, WorkingDir);
}

// Both inputs are list files, not media, and `output_dir` must exist already. The status does not
// tell an interruption from a failure of ffmpeg; Start does that by looking at the context.
Status ProcessingService::RunFFmpeg(const Context& ctx, const std::string& input_path,
                                    const std::string& output_dir, const std::string& audio_list,
                                    const std::string& subtitles) const {
  out_("Running ffmpeg...\n");
  const std::string output_path = utils::SafeJoin(output_dir, {event_name_ + ".mp4"});
  out_(fmt::format("Input path: {}\nOutput path: {}\n", input_path, output_path));
  if (audio_list.empty()) {
    logger_.Info("running ffmpeg", {{"input", input_path}, {"output", output_path}});
  } else {
    out_(fmt::format("Audio path: {}\n", audio_list));
    logger_.Info("running ffmpeg",
                 {{"input", input_path}, {"audio", audio_list}, {"output", output_path}});
  }

  auto program = getFFmpegPath();
  if (!program) {
    logger_.Error("failed to find ffmpeg", {{"error", program.error()}});
    return Fail(Error::Wrap(program.error(), "failed to find FFmpeg: {}"));
  }
  // ffmpeg writes a name of this run's own, which it may replace; only a
  // finished file takes the MP4's name, replacing an earlier run's at once.
  // An interrupted or failed run leaves the earlier MP4 as it was.
  const std::string partial = PartialOutputPath(output_path);
  // The join command covers subtitles both with and without separate audio, so subtitles are
  // tested first; the audio list decides only between the other two. All three are given the
  // partial name as their output.
  std::vector<std::string> command =
      !subtitles.empty()
          ? FFmpegJoinCommand(*program, input_path, audio_list, subtitles, partial)
          : (audio_list.empty() ? FFmpegCommand(*program, input_path, partial)
                                : FFmpegMuxCommand(*program, input_path, audio_list, partial));
  if (!subtitles.empty()) out_(fmt::format("Subtitles path: {}\n", subtitles));
  ProcessResult run =
      RunProcess(ctx, command, {.capture_output = false, .time_limit = Duration::zero()});
  if (!run.status) {
    ::unlink(partial.c_str());
    logger_.Error("ffmpeg run failed", {{"error", run.status.error()}});
    return Fail(Error::Wrap(run.status.error(), "failed to run ffmpeg: {}"));
  }
  // The partial file lies in the same folder as the target, so the rename stays within one file
  // system and replaces the old MP4 in one step.
  if (::rename(partial.c_str(), output_path.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    Error err = Error::FromErrno(errno, "rename", partial);
    ::unlink(partial.c_str());
    logger_.Error("ffmpeg output not renamed", {{"error", err}});
    return Fail(Error::Wrap(err, "failed to finish the MP4: {}"));
  }
  out_("FFmpeg completed successfully\n");
  logger_.Info("ffmpeg completed successfully", {{"output", output_path}});
  return Ok();
}

// Called only when no event name was given. The operator is asked only if there is a real choice,
// so a storage with a single event can be processed unattended.
Result<std::string> ProcessingService::chooseEvent() {
  auto events = GetEventDirs();
  if (!events) return Fail(Error::Wrap(events.error(), "failed to get event directories: {}"));
  if (events->empty()) return Fail("no events found");
  if (events->size() == 1) return events->front();
  return utils::AskForEvent(*events, read_line_, out_);
}

// Logs and records the error and hands it back, so that Start can leave with `return fail(...)`.
// Each error return of Start goes through here; one that did not would leave the registry showing
// the last stage as still under way.
Status ProcessingService::fail(const Error& err) {
  logger_.Error("processing failed", {{"event", event_name_}, {"error", err}});
  registry_.RecordProcessingStageChange("failed", event_name_);
  registry_.RecordProcessingError(err);
  return Fail(err);
}

// The chosen name is stored in the service, so a second call works on the same event without
// asking again. A disabled service returns success before it touches the registry.
Status ProcessingService::Start(const Context& ctx) {
  if (!config_.Processing.Enabled) {
    logging::Console("Processing service disabled");
    return Ok();
  }
  registry_.RecordProcessingStageChange("scanning", event_name_);

  if (event_name_.empty()) {
    auto chosen = chooseEvent();
    if (!chosen) return fail(chosen.error());
    event_name_ = std::move(*chosen);
    // The clock of this processing starts once the operator has answered.
    registry_.RecordProcessingStageChange("scanning", event_name_);
  }
  registry_.RecordRun("processing", event_name_);
  logger_.Info("processing started", {{"event", event_name_}});

  auto resolutions = GetResolutions();
  if (!resolutions) return fail(Error::Wrap(resolutions.error(), "Failed to get resolutions: {}"));

  SegmentMap segments;
  {
    // The queue and the wait group are declared before the threads that refer to them. Destruction
    // runs in reverse, so the jthreads are joined first and no thread outlives what it uses.
    SegmentQueue queue(kSegmentQueueCapacity);
    WaitGroup pending;
    std::vector<std::jthread> tasks;
    for (const std::string& resolution : *resolutions) {
      // Counted here and not inside the thread: otherwise the closing thread could find the count
      // at zero before a scan had begun, and close the queue too early.
      pending.Add();
      tasks.emplace_back([this, &queue, &pending, resolution] {
        ParseResolutionDirectory(resolution, queue, pending);
      });
    }
    // Waiting needs a thread of its own because this one has to drain the queue. If it waited
    // first, a full queue would block the senders and the wait would never end. Without any folder
    // the wait returns at once and the selection is empty.
    tasks.emplace_back([&queue, &pending] {
      pending.Wait();
      queue.Close();
    });
    segments = AggregateSegmentInfo(queue);
  }
  registry_.RecordProcessingSegmentsFound(static_cast<int64_t>(segments.size()));
  if (auto err = ctx.Err()) return fail(Interrupted(*err));

  // Part files written for fragmented MP4 go once ffmpeg is done with them;
  // the lists too when the run is interrupted, as nothing was made from them.
  struct Leftovers {
    const Context& ctx;
    std::vector<std::string> parts;
    std::vector<std::string> lists;
    // Runs when Start returns, whatever the outcome. Parts go every time, while the lists,
    // including the subtitle file, stay after a success or an ordinary failure and are removed
    // only if the context has ended.
    ~Leftovers() {
      for (const auto& path : parts) ::unlink(path.c_str());
      if (ctx.Done()) {
        for (const auto& path : lists) ::unlink(path.c_str());
      }
    }
  } leftovers{ctx, {}, {}};
  // A single segment with an init section sends the whole selection down the fragmented way, since
  // a plain list would name fragments that ffmpeg cannot open alone.
  const bool fragmented =
      std::ranges::any_of(segments, [](const auto& e) { return !e.second.Init.empty(); });
  auto list_path = fragmented ? writeFragmentedList(ctx, segments, event_name_ + ".txt",
                                                    event_name_ + ".part", leftovers.parts)
                              : WriteConcatFile(segments);
  if (list_path) leftovers.lists.push_back(*list_path);
  // The context is looked at before the result: a cancellation during a part's conversion also
  // comes back as an error of the list, and would otherwise be reported as a failure. The list was
  // noted just before, so it is removed in that case.
  if (auto err = ctx.Err()) return fail(Interrupted(*err));
  if (!list_path) return fail(Error::Wrap(list_path.error(), "Failed to write concat file: {}"));
  auto audio_list = prepareAudio(ctx, segments, leftovers.parts);
  if (audio_list && !audio_list->empty()) leftovers.lists.push_back(*audio_list);
  if (auto err = ctx.Err()) return fail(Interrupted(*err));
  if (!audio_list) return fail(Error::Wrap(audio_list.error(), "Failed to prepare audio: {}"));

  std::string output_dir = config_.GetProcessOutputPath(event_name_);
  if (auto st = utils::EnsureDir(output_dir); !st) {
    return fail(Error::Wrap(st.error(), "failed to create output directory: {}"));
  }
  registry_.RecordProcessingStageChange("running", event_name_);

  auto subtitles = prepareSubtitles(segments);
  if (subtitles && !subtitles->empty()) leftovers.lists.push_back(*subtitles);
  if (!subtitles) return fail(Error::Wrap(subtitles.error(), "Failed to prepare subtitles: {}"));

  if (auto st = RunFFmpeg(ctx, *list_path, output_dir, *audio_list, *subtitles); !st) {
    // Stopping ffmpeg on cancellation surfaces as a failed run, so the context decides which error
    // is reported. It is asked only after a failure: a context that ends once the MP4 is in place
    // does not undo the success.
    if (auto err = ctx.Err()) return fail(Interrupted(*err));
    return fail(st.error());
  }

  logger_.Info("processing completed",
               {{"event", event_name_}, {"segments", static_cast<int64_t>(segments.size())}});
  registry_.RecordProcessingStageChange("completed", event_name_);
  return Ok();
}

}  // namespace segmill::processing

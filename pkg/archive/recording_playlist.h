// The playable archive of a recording: one media playlist per variant folder
// listing what was recorded there, and an index of the variants in the event
// folder.
//
// A variant's playlist is an EVENT playlist while the variant records and a
// VOD playlist with #EXT-X-ENDLIST once it has ended, so any HLS player opens
// the recording as it stands. Segments are listed in sequence order with the
// durations the source gave; where sequence numbers are missing, or the source
// had a discontinuity, the next segment carries #EXT-X-DISCONTINUITY. A player
// numbers segments by their position, so after a hole the true number of the
// next segment is written as a comment line ("#SEGMILL-SEQUENCE:<n>", which
// players skip); ReadRecordingPlaylist reads it back, so the joiner lines up
// variants by their real sequence numbers whatever the files are called.
// Segments are ordered by epoch first (layout.h): a restarted stream's
// segments follow the earlier ones after a discontinuity, and the first
// segment of each later epoch is preceded by "#SEGMILL-EPOCH:<k>".
//
// A segment the source marked #EXT-X-GAP (it has no media for that stretch)
// is never fetched: it is listed as a gap with its duration, under the name
// it would have had, which no file of the folder bears. Readers skip it, so
// the joiner sees a hole there that another variant may fill.
//
// Segments of fragmented MP4 need their initialisation section: #EXT-X-MAP
// names it (a file of the same folder) before the first segment that needs
// it, wherever it changes, and again after each discontinuity, so a player or
// a filtered copy that starts reading there still finds it.
//
// Thread safety: RecordingPlaylist is safe for concurrent use; the free
// functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/layout.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/utils/files.h"

namespace segmill::archive {

// The name of a variant's playlist in its folder; no segment is named so.
inline constexpr std::string_view kRecordingPlaylistName = "recording.m3u8";
// The name of the event's index of variants, in the event folder.
inline constexpr std::string_view kEventIndexName = "index.m3u8";

// One recorded file of a variant.
struct RecordedSegment {
  uint64_t sequence = 0;
  double duration = 0;         // seconds, from the source's #EXTINF
  std::string file;            // the file name in the variant folder
  bool discontinuity = false;  // the source had #EXT-X-DISCONTINUITY before it
  // The file name of the initialisation section the segment needs, in the
  // variant folder; empty for self-contained segments (MPEG-TS).
  std::string init{};
  // The stretch of numbering it belongs to (layout.h): epochs are listed in
  // order, each after a discontinuity.
  uint64_t epoch = 0;
  // The source marked it #EXT-X-GAP: nothing was fetched and `file` does not
  // exist. Listed with #EXT-X-GAP so players skip it.
  bool gap = false;
};

// A segment as the renderer reads it, wherever its fields are kept.
struct RecordedSegmentRef {
  uint64_t sequence = 0;
  double duration = 0;
  std::string_view file;
  bool discontinuity = false;
  std::string_view init;
  uint64_t epoch = 0;
  bool gap = false;
};
inline RecordedSegmentRef RefOf(const RecordedSegment& s) {
  return {s.sequence, s.duration, s.file, s.discontinuity, s.init, s.epoch, s.gap};
}

// What the header of a recording playlist says of every segment it lists.
// A playlist grows by appending; a segment the header does not cover (longer
// than its target duration, or needing a later version) makes the whole file
// be written again under a header that does.
struct PlaylistHeader {
  uint32_t version = 3;
  uint64_t target = 1;          // #EXT-X-TARGETDURATION, whole seconds
  uint64_t media_sequence = 0;  // the first segment's number
  bool closed = false;          // VOD with #EXT-X-ENDLIST, else EVENT
  bool iframes = false;         // #EXT-X-I-FRAMES-ONLY

  // The version and target duration that `s` needs of the header.
  static uint32_t VersionFor(const RecordedSegmentRef& s, bool iframes);
  static uint64_t TargetFor(const RecordedSegmentRef& s);
  bool Covers(const RecordedSegmentRef& s) const;
  // Raises the version and target duration to cover `s` too.
  void Cover(const RecordedSegmentRef& s);
  // The header's lines; a closed playlist still ends with kEndLines.
  std::string Lines() const;
  static constexpr std::string_view kEndLines = "#EXT-X-ENDLIST\n";
};

// Writes a recording playlist's entries one segment at a time, in the order
// they are to be listed, each with what the segments before it make it need:
// a discontinuity and its true number after a hole or a new epoch, the init
// section where it changes. Segments may come in any order; one that goes
// back is listed where it comes, with its number, and reads back as such.
class PlaylistLines {
 public:
  void Append(std::string& out, const RecordedSegmentRef& s);
  bool empty() const { return first_; }

 private:
  bool first_ = true;
  std::string init_;  // the init section in effect
  uint64_t previous_ = 0;
  uint64_t epoch_ = 0;
};

// A whole playlist, and where a writer that appends to it stands.
struct RenderedPlaylist {
  std::string text;
  PlaylistHeader header;
  PlaylistLines lines;
  size_t count = 0;  // the segments it lists
  SegmentId last{};  // the last of them
};
// The whole playlist of `segments` (any order; of a number listed twice the
// later stays), sorted by epoch and number.
RenderedPlaylist RenderWholePlaylist(std::vector<RecordedSegment> segments, bool closed,
                                     bool iframes);

// The playlist text for `segments` (any order; a repeated sequence number
// keeps its last entry). `closed` makes it a finished VOD playlist. A
// playlist cannot take an init section back: a segment without one listed
// after segments with one is written after a discontinuity, and reads back
// with the init section in effect there.
// `iframes` marks it a playlist of I-frames (#EXT-X-I-FRAMES-ONLY).
std::string RenderRecordingPlaylist(std::vector<RecordedSegment> segments, bool closed,
                                    bool iframes = false);

// A listed file with its sequence number.
struct ListedSegment {
  uint64_t sequence = 0;
  std::string file;
  std::string init{};  // its init section's file name; empty for none
  uint64_t epoch = 0;
};

// Everything a recording playlist says about its segments.
struct RecordingContents {
  std::vector<RecordedSegment> segments;  // in the order listed
  bool closed = false;                    // it has #EXT-X-ENDLIST
  bool iframes = false;                   // it has #EXT-X-I-FRAMES-ONLY
};

// Reads a recording playlist back: each entry with its true sequence number,
// whether it is a gap,
// its duration and whether #EXT-X-DISCONTINUITY stood before it (one that
// marked a hole reads back as a discontinuity, which renders the same) and
// the init section in effect for it. Entries that are not a plain file name
// of the folder (a path, "..", a URL), or that need an init section which is
// not one, are left out. Errors: the text is no playlist (no #EXTM3U first).
Result<RecordingContents> ParseRecordingPlaylist(std::string_view text);

// The files a recording playlist lists, in the order listed, as
// ParseRecordingPlaylist reads them; gaps, which have no file, left out.
Result<std::vector<ListedSegment>> ReadRecordingPlaylist(std::string_view text);

// Keeps one variant's playlist file up to date as its segments land.
//
// The file grows by appending: each write adds the lines of the segments
// that landed since the last one, so the work and the memory per segment stay
// the same over an event of any length. Only the live edge is held in memory:
// a segment that lands while one before it is still under way (Expect) waits
// for it, so the file lists numbers in order; a segment that lands after a
// later one was written is appended where it comes, after a discontinuity and
// with its true number. The file is written whole (under a temporary name,
// renamed into place) only when it starts, when a segment needs more of the
// header than it says (a longer target duration, a later version), and when
// the variant closes: the closed playlist is sorted and lists each number once.
// Readers of a growing file may see its last line unfinished.
class RecordingPlaylist {
 public:
  struct Options {
    // The file is written at most this often while segments arrive.
    Duration min_interval = std::chrono::seconds(1);
    // The variant is an I-frame stream: each file one key frame.
    bool iframes_only = false;
  };

  RecordingPlaylist(std::string variant_dir, logging::Logger logger, Options options);
  RecordingPlaylist(std::string variant_dir, logging::Logger logger)
      : RecordingPlaylist(std::move(variant_dir), std::move(logger), Options{}) {}
  RecordingPlaylist(const RecordingPlaylist&) = delete;
  RecordingPlaylist& operator=(const RecordingPlaylist&) = delete;

  // A segment is under way: segments after it that land first wait for it,
  // until it is added or dropped.
  void Expect(uint64_t epoch, uint64_t sequence);
  // An expected segment will not be added (it failed for good, or the run
  // stopped): the segments waiting for it go on.
  void Drop(uint64_t epoch, uint64_t sequence);
  // Adds a segment whose file is complete; writes the file when the last
  // write is at least min_interval old.
  void Add(RecordedSegment segment);
  // Adds many segments at once and writes them, in order of number: what an
  // earlier run of the event recorded.
  void AddAll(std::vector<RecordedSegment> segments);
  // Writes what was added since the last write, whatever the interval.
  void Flush();
  // Marks the variant ended and writes the finished playlist, with whatever
  // still waited; `folder` as utils::ReplaceFile takes it.
  void Close(utils::FolderSync folder = utils::FolderSync::kNow);

  std::string Path() const;
  // Segments added and not yet written: at most the live edge.
  size_t Waiting() const;

 private:
  using Key = std::pair<uint64_t, uint64_t>;  // epoch, sequence
  // Sheds what waits too long: never more than this many are held.
  static constexpr size_t kMaxWaiting = 1024;

  void writeIfDue(bool force, utils::FolderSync folder = utils::FolderSync::kNow);
  // The segments that may be written now, in order. REQUIRES: mu_ held.
  std::vector<RecordedSegment> takeReadyLocked();
  // Writes the whole file: what it lists already, then `batch`.
  // REQUIRES: write_mu_ held.
  Status rewrite(const std::vector<RecordedSegment>& batch, bool closed, utils::FolderSync folder);
  // Appends `batch`. REQUIRES: write_mu_ held.
  Status append(const std::vector<RecordedSegment>& batch);

  const std::string dir_;
  const logging::Logger logger_;
  const Options options_;
  mutable std::mutex mu_;
  std::set<Key> expected_;                       // guarded by mu_
  std::map<Key, RecordedSegment> waiting_;       // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  bool pending_close_ = false;                   // guarded by mu_: Close not yet written
  std::optional<Clock::time_point> last_write_;  // guarded by mu_
  // Serialises the writes themselves, so the file's lines keep their order;
  // taken before mu_, never with mu_ held.
  std::mutex write_mu_;
  bool started_ = false;   // guarded by write_mu_: the file holds this run's header
  PlaylistHeader header_;  // guarded by write_mu_: the header the file has
  PlaylistLines lines_;    // guarded by write_mu_: where the file's entries stand
};

// One line of the event index.
struct IndexedVariant {
  std::string label;        // the variant's folder name
  uint32_t bandwidth = 0;   // bits per second, as the master gave it
  std::string resolution;   // "1920x1080" as the master gave it, empty when unknown
  std::string audio{};      // the GROUP-ID of its alternate audio, empty when none
  bool iframe = false;      // an I-frame stream (#EXT-X-I-FRAME-STREAM-INF)
  std::string subtitles{};  // the GROUP-ID of its subtitles, empty when none
};

// A rendition of the event index: alternate audio, or subtitles.
inline constexpr std::string_view kAudioType = "AUDIO";
inline constexpr std::string_view kSubtitlesType = "SUBTITLES";
struct IndexedRendition {
  std::string group;     // GROUP-ID
  std::string name;      // NAME
  std::string language;  // LANGUAGE, empty when absent
  std::string channels;  // CHANNELS, empty when absent
  bool is_default = false;
  bool autoselect = false;
  // The folder it is recorded in; empty for a rendition the variants carry
  // themselves (the master gave it no URI).
  std::string label;
  std::string type{kAudioType};  // kAudioType or kSubtitlesType
};

// Everything an event index lists.
struct EventIndex {
  std::vector<IndexedVariant> variants;
  std::vector<IndexedRendition> audio;
  std::vector<IndexedRendition> subtitles;  // only recorded ones: a folder each
};

// The event's master playlist text: the renditions (audio and subtitles, each
// by its type), then the variants. A variant names its audio or subtitles
// group only when `audio` holds a rendition of that type in it, so the index
// never points at a group it lacks. A subtitles rendition without a folder is
// left out: the variants cannot carry subtitles themselves. Quoted values lose the bytes
// a quoted string cannot hold (quote, line breaks).
std::string RenderEventIndex(const std::vector<IndexedVariant>& variants,
                             const std::vector<IndexedRendition>& audio = {});
// What an event index lists, in order: the variants whose URI is
// "<label>/recording.m3u8" with a plain folder name as the label, the
// audio renditions whose URI, if any, is such a one, and the subtitles
// renditions whose URI is one.
// Errors: the text is no playlist (no #EXTM3U first).
Result<EventIndex> ParseEventIndex(std::string_view text);
// The variants of ParseEventIndex.
Result<std::vector<IndexedVariant>> ReadEventIndex(std::string_view text);
// Writes the event's index into `event_dir`.
Status WriteEventIndex(const std::string& event_dir, const std::vector<IndexedVariant>& variants,
                       const std::vector<IndexedRendition>& audio = {});

}  // namespace segmill::archive

// Choosing one segment per (epoch, sequence number) across an event's
// picture folders.
//
// A segment is known by its epoch and its sequence number (the recorder's
// recording playlists say both; names of earlier recordings carry the number,
// archive/naming.h). When several folders hold the same segment, a ranking
// decides which file is joined: by default the tallest picture wins ("2160p"
// over "1080p" over "720p" ...); PROCESS_PREFER=smallest ranks by the fixed
// table instead, where 240p beats 1080p, for the smallest file. Folders that
// are no height label ("unknown", of a recording from a media playlist) rank
// last either way.
//
// Thread safety: stateless functions; a SegmentMap is owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::processing {

// How folders rank against each other.
enum class Prefer {
  kTallest,   // the tallest picture
  kSmallest,  // the fixed table: 1080p lowest, 240p highest
};

// PROCESS_PREFER's value: "tallest" (the default, also for empty text) or
// "smallest". Errors: any other text.
Result<Prefer> ParsePrefer(std::string_view text);

// One candidate segment file.
struct SegmentInfo {
  std::string Name;        // the file name as found, case kept
  int64_t SeqNo = 0;       // its media sequence number
  std::string Resolution;  // the folder it was found in, such as "720p"
  // The init section it needs, a file of the same folder; empty for a
  // self-contained segment (MPEG-TS).
  std::string Init{};
  bool Discontinuity = false;  // its recording playlist marks a discontinuity before it
  int64_t Epoch = 0;           // the stretch of numbering it belongs to
};

// A segment's place in the event: its epoch, then its sequence number.
using SegmentKey = std::pair<int64_t, int64_t>;
inline SegmentKey KeyOf(const SegmentInfo& s) { return {s.Epoch, s.SeqNo}; }

// Exactly one chosen segment per key, in ascending order.
using SegmentMap = std::map<SegmentKey, SegmentInfo>;

// The rank of a folder; the larger wins. kSmallest: 1 for "1080p" up to 8 for
// "240p", 0 for every other name. kTallest: the picture height, 0 for a folder
// that names none.
int64_t ResolutionRank(std::string_view resolution, Prefer prefer = Prefer::kSmallest);

// Whether a folder name is a resolution: ASCII digits followed by a lower-case
// "p" and nothing else ("720p", "0p"; not "720P", "p720" or "720p-old").
bool IsResolutionName(std::string_view name);

// Whether the name, lower-cased, ends in ".ts" and is no init section's
// (archive::IsInitSectionName).
bool IsSegmentFileName(std::string_view name);

// The sequence number of a segment file name, read by the recorder's own
// naming rule. A name without one is an error.
Result<int64_t> ParseSequenceNumber(std::string_view name);

// Adds `segment` to `segments` unless the segment already held for its key
// ranks the same or higher; between equal ranks the first one stays.
void KeepPreferred(SegmentMap& segments, SegmentInfo segment, Prefer prefer = Prefer::kSmallest);

// The segments to join, from every folder's candidates. Where the folders'
// epochs line up (each folder that recorded anything has the same epochs),
// each key is taken from the best ranked folder that has it. Where they do not
// (one variant's restart was seen and another's was not), numbers of one
// epoch in two folders need not be the same moment, so the whole event is
// taken from the single most complete folder (the best ranked among equals).
SegmentMap ChooseSegments(const std::map<std::string, std::vector<SegmentInfo>>& by_folder,
                          Prefer prefer);

}  // namespace segmill::processing

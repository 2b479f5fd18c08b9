// Choosing one segment file per sequence number across an event's resolution
// folders.
//
// Segment file names carry their sequence number as the recorder wrote them
// (pkg/media/naming.h: "media_0042.ts" is 42, "index12345.ts" is 12345). When
// several resolution folders hold the same number, a fixed ranking decides which file is joined;
// the resolution with the larger rank wins, so 240p is preferred over 1080p and any listed
// resolution over an unlisted one.
//
// Thread safety: stateless functions; a SegmentMap is owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill::processing {

// One candidate segment file.
struct SegmentInfo {
  std::string Name;        // the file name as found, case kept
  int64_t SeqNo = 0;       // taken from the name
  std::string Resolution;  // the folder it was found in, such as "720p"
  // The init section it needs, a file of the same folder; empty for a
  // self-contained segment (MPEG-TS).
  std::string Init{};
  bool Discontinuity = false;  // its recording playlist marks a discontinuity before it
};

// Exactly one chosen segment per sequence number, in ascending order.
using SegmentMap = std::map<int64_t, SegmentInfo>;

// The fixed rank of a resolution folder: 1 for "1080p" up to 8 for "240p", 0
// for every other name.
int ResolutionRank(std::string_view resolution);

// Whether a folder name is a resolution: ASCII digits followed by a lower-case
// "p" and nothing else ("720p", "0p"; not "720P", "p720" or "720p-old").
bool IsResolutionName(std::string_view name);

// Whether the name, lower-cased, ends in ".ts" and is no init section's
// (media::IsInitSectionName).
bool IsSegmentFileName(std::string_view name);

// The sequence number of a segment file name, read by the recorder's own
// naming rule. A name without one is an error.
Result<int64_t> ParseSequenceNumber(std::string_view name);

// Adds `segment` to `segments` unless the segment already held for its number
// ranks the same or higher; between equal ranks the first one stays.
void KeepPreferred(SegmentMap& segments, SegmentInfo segment);

}  // namespace segmill::processing

// Fragmented MP4 segments for the joiner.
//
// A fragment is no file a player opens on its own: it needs its init section
// in front. The chosen segments are cut into runs, each a stretch of segments
// of one folder and one init section with consecutive numbers, and each run is
// written as one file, the init section followed by its fragments, which is a
// playable fragmented MP4. Files are copied through a fixed buffer, never read
// whole.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "pkg/processing/segments.h"
#include "pkg/runtime/error.h"

namespace segmill::processing {

// A stretch of chosen segments that one init section plays.
struct SegmentRun {
  std::string folder;              // the folder of the event the files are in
  std::string init;                // the init section's file name; empty for none
  std::vector<std::string> files;  // the segment file names, in order
};

// Cuts `segments` into runs: a run ends where the folder or the init section
// changes, at a hole in the numbers and before a discontinuity.
std::vector<SegmentRun> SplitRuns(const SegmentMap& segments);

// Whether every run plays with one and the same init section, so their files
// join as they are; runs of several init sections (another variant, a
// restarted encoder) may differ in their codec set-up.
bool OneInitSection(const std::vector<SegmentRun>& runs);

// Writes the files of `paths` one after another into `dest`, replacing it.
// Errors name the file that could not be read or written.
Status ConcatenateFiles(const std::vector<std::string>& paths, const std::string& dest);

}  // namespace segmill::processing

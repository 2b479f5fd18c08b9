// Which recorded subtitles go with the joined video, and one WebVTT document
// made of their segments.
//
// A variant that names a SUBTITLES group in the event index has its
// subtitles in that group's rendition: the default one (DEFAULT=YES, else the
// first listed). Its segments are WebVTT documents, each holding the cues of
// its stretch of the stream on the stream's own clock. The joiner puts them
// into one document whose clock starts where the joined video starts, which
// ffmpeg then converts into the MP4's text track.
//
// Where the joined video starts on the subtitles' clock is reckoned from the
// recording: the segments of renditions of one stream are numbered alike, and
// a segmenter cuts them on a fixed grid from the stream's start, so the
// subtitle segment numbered like the first joined video segment starts at
// (its number's distance from the first recorded one) times the durations
// listed, after the first recorded one's own start, its number times its
// duration.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/recording_playlist.h"

namespace segmill::processing {

// The folder of the subtitles to add to the video of `video_label`; nothing
// when the variant names no subtitles group or the group has no recorded
// rendition.
std::optional<std::string> SubtitleFolderFor(const archive::EventIndex& index,
                                             std::string_view video_label);

// One subtitle segment as the joiner reads it.
struct SubtitleSegment {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  double duration = 0;  // seconds, as listed
  std::string text;     // the WebVTT document; empty when the file is missing
};

// The segments a subtitles folder's recording playlist lists, each with its
// file's text (empty when the file cannot be read), in order of epoch and
// number whatever order the playlist lists them in: a playlist a killed run
// left unfinished may list a late segment after later ones. Gaps, which have
// no file, are left out; nothing when the playlist cannot be read.
std::vector<SubtitleSegment> ReadSubtitleFolder(const std::string& dir);

// Where the video that starts with segment (`epoch`, `sequence`) starts on
// the clock of `segments` (all the recorded ones, in order), in seconds.
double SubtitleOffset(const std::vector<SubtitleSegment>& segments, uint64_t epoch,
                      uint64_t sequence);

// One WebVTT document of the cues of `segments`, in order, each moved
// `offset` seconds earlier. A cue that ends at or before the new start is
// left out, one that starts before it starts there, and a cue a segmenter
// repeated in the next segment (the same times and text) is kept once. Notes,
// styles and regions are left out. Segments that are no WebVTT are skipped.
std::string JoinWebVtt(const std::vector<SubtitleSegment>& segments, double offset);

}  // namespace segmill::processing

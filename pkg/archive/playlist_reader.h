// Reads a recording playlist (recording_playlist.h) as it grows.
//
// A recording playlist grows by appended batches of whole lines, so a reader
// that follows it is fed the new bytes each time and carries what the lines
// before them set: the number the next entry gets, its epoch, the init
// section in effect, a discontinuity or gap tag still waiting for its entry.
// A last line without its '\n' may be half written: it is kept and read with
// the next bytes. Finish reads it as it stands, for a text known to be whole.
//
// Entries come out as ParseRecordingPlaylist gives them, which is built on
// this reader: a text read in any number of pieces yields what it yields read
// at once.
//
// Thread safety: none; a reader belongs to one caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/runtime/error.h"

namespace segmill::archive {

class PlaylistReader {
 public:
  // Reads the whole lines of `chunk` (after what was kept of the last feed)
  // and appends their entries to `out`. Errors: the first line that is not
  // empty is no #EXTM3U; every later feed fails the same way.
  Status Feed(std::string_view chunk, std::vector<RecordedSegment>& out);
  // Reads the kept last line, if any, as a whole one. Errors: as Feed, and
  // no #EXTM3U in all the text fed.
  Status Finish(std::vector<RecordedSegment>& out);

  // Whether #EXT-X-ENDLIST was read.
  bool closed() const { return closed_; }
  // Whether #EXT-X-I-FRAMES-ONLY was read: each entry is one key frame.
  bool iframes() const { return iframes_; }
  // The bytes of an incomplete last line, kept for the next feed.
  size_t kept() const { return partial_.size(); }

 private:
  void line(std::string_view line, std::vector<RecordedSegment>& out);

  std::string partial_;  // an incomplete last line
  bool header_ = false;  // #EXTM3U was read
  bool failed_ = false;
  bool closed_ = false;
  bool iframes_ = false;
  // What the lines read so far set for the next entry.
  uint64_t next_ = 0;
  uint64_t epoch_ = 0;
  double duration_ = 0;
  bool discontinuity_ = false;
  bool gap_ = false;
  std::string init_;         // the init section in effect
  bool init_usable_ = true;  // it is a plain file name of the folder
};

}  // namespace segmill::archive

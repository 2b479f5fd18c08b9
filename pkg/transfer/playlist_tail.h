// Follows one local recording playlist as the recorder grows it.
//
// The recorder appends whole lines to its playlist and replaces the file
// (a new inode) only now and then: its first write, a header that must
// change, a resumed run, the close. So a follower remembers which file it read
// (device and inode) and how far; when that file has grown it reads only the
// new bytes, and when another file stands there or this one shrank it starts
// again from the top and says so. The last bytes read are kept and compared
// too, so a file rewritten in place rather than replaced is read again whole. A last line without
// its '\n' is kept for the next read (archive::PlaylistReader).
//
// Thread safety: none; a tail belongs to one caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/archive/playlist_reader.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/runtime/error.h"

namespace segmill::transfer {

class PlaylistTail {
 public:
  static constexpr size_t kSeen = 64;

  // What one read found.
  struct Read {
    // The file was read from its start: it is another one than last time (or
    // the first), and `entries` are all it lists.
    bool from_start = false;
    std::vector<archive::RecordedSegment> entries;  // listed since the last read
    bool closed = false;                            // #EXT-X-ENDLIST was read, ever
    bool iframes = false;                           // #EXT-X-I-FRAMES-ONLY was read, ever
    uint64_t bytes = 0;                             // how many bytes this read took
  };

  // Reads what `path` gained since the last call. Errors: the file cannot be
  // opened or read (kNotExist when there is none), or is no playlist; the
  // next call then starts from the top.
  Result<Read> Next(const std::string& path);
  // Makes the next call read the file from its start.
  void Restart() { known_ = false; }

 private:
  // Whether the file still holds the bytes last read where they were.
  bool endsWithSeen(int fd) const;

  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t offset_ = 0;
  std::string seen_;  // the last bytes read, up to kSeen
  archive::PlaylistReader reader_;
};

}  // namespace segmill::transfer

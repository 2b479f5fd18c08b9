// Segment file names: how the recorder names a segment on disk and how the
// joiner reads the sequence number back from that name. Both sides use this
// one module, so every name the recorder writes is one the joiner can order.
//
// The rule, for one variant within one run:
//   - The name is the last element of the segment URL's path, as written
//     (query and fragment are not part of it): ".../seg_42.ts?token=x" gives
//     "seg_42.ts".
//   - It is kept as written when no other segment of the variant has it yet
//     and it carries the segment's own sequence number (see SequenceFromName).
//   - Otherwise "_<sequence>" goes before the extension: "chunk.ts?n=5" at
//     sequence 5 gives "chunk_5.ts", byte ranges of "main.ts" give
//     "main_0.ts", "main_1.ts", ... and should even that be taken,
//     "_<k>_<sequence>" with k = 2, 3, ...
//   - A path that ends without a usable element ("", ".", "..") gives
//     "seg_<sequence>.ts"; one starting with "." (a hidden file, which the
//     transfer watcher skips) gets "seg" in front.
//   - A name longer than the file-name limit is cut, keeping its extension and
//     the sequence suffix.
//
// Reading a name back: a name shaped like "media_0042.ts" (six characters, the
// sixth not a digit, then a decimal number with an optional sign up to the
// extension) gives that number, so "media_10000.ts" is 10000. Any other name
// gives the last run of digits before its extension ("index12345.ts" is
// 12345, "1080p_00042.ts" is 42).
//
// Thread safety: the free functions are pure; a SegmentNamer belongs to one
// poller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/platform/error.h"

namespace segmill::media {

// The longest file name the file systems here take (NAME_MAX).
inline constexpr size_t kMaxFileName = 255;

// The last element of the path of an absolute URL text, as written: the query
// and fragment are dropped first, then trailing "/". Empty when the path ends
// in nothing usable ("", "." or "..").
std::string UrlBaseName(std::string_view absolute_url);

// The sequence number a segment file name carries. An error when the name
// holds no digits before its extension, or the number does not fit.
Result<int64_t> SequenceFromName(std::string_view name);

// Names the segments of one variant, each with a name of its own.
class SegmentNamer {
 public:
  // The file name for the segment at `sequence` fetched from `absolute_url`.
  // `ranged` says it is a byte range of a larger resource, which never keeps
  // the resource's own name. Each call is a new segment: the name it returns
  // is taken from then on.
  std::string Name(std::string_view absolute_url, uint64_t sequence, bool ranged = false);

  // Forgets the names of sequence numbers below `sequence`: every name carries
  // its own number, so only a segment numbered the same could claim them again.
  void ForgetBelow(uint64_t sequence);

  size_t size() const { return taken_.size(); }

 private:
  bool Take(const std::string& name, uint64_t sequence);

  std::unordered_map<std::string, uint64_t> taken_;  // name -> its sequence number
};

}  // namespace segmill::media

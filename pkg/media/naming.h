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
//     transfer watcher skips) or shaped like an init section name (below)
//     gets "seg" in front.
//   - A name longer than the file-name limit is cut, keeping its extension and
//     the sequence suffix.
//
// Reading a name back: a name shaped like "media_0042.ts" (six characters, the
// sixth not a digit, then a decimal number with an optional sign up to the
// extension) gives that number, so "media_10000.ts" is 10000. Any other name
// gives the last run of digits before its extension ("index12345.ts" is
// 12345, "1080p_00042.ts" is 42).
//
// Init sections (#EXT-X-MAP) live beside the segments under names of their
// own shape, "init_<16 hex digits>.<ext>": the digits are a hash of the
// section's absolute URL and byte range, so one section keeps one name across
// runs and two sections never share one. The extension is the source's when it
// is a known media one (.mp4, .m4s, ...), else ".mp4". No segment name ever
// has that shape, so IsInitSectionName tells the two apart; an init name must
// not be read back as a segment number.
//
// Thread safety: the free functions are pure; a SegmentNamer belongs to one
// poller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/hls/m3u8.h"
#include "pkg/runtime/error.h"

namespace segmill::media {

// The longest file name the file systems here take (NAME_MAX).
inline constexpr size_t kMaxFileName = 255;

// A 64-bit hash of `bytes` that never changes between runs or builds, for
// names derived from longer texts. Continue a hash by passing it as `seed`.
uint64_t StableHash(std::string_view bytes, uint64_t seed = 0xcbf29ce484222325ULL);

// The last element of the path of an absolute URL text, as written: the query
// and fragment are dropped first, then trailing "/". Empty when the path ends
// in nothing usable ("", "." or "..").
std::string UrlBaseName(std::string_view absolute_url);

// The sequence number a segment file name carries. An error when the name
// holds no digits before its extension, or the number does not fit.
Result<int64_t> SequenceFromName(std::string_view name);

// The file name of the init section fetched from `absolute_url` (with its
// byte range, when it is one).
std::string InitSectionName(std::string_view absolute_url,
                            const std::optional<hls::ByteRange>& range = std::nullopt);

// Whether `name` has the shape of an init section name: "init_", 16 lower-case
// hex digits, then a ".".
bool IsInitSectionName(std::string_view name);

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

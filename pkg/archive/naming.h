// Names derived from URLs: the last element of a URL's path, the names of
// init sections, and the sequence number a file name of an earlier recording
// carries. Segment names themselves come from their identity (layout.h).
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
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/hls/m3u8.h"
#include "pkg/runtime/error.h"

namespace segmill::archive {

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

}  // namespace segmill::archive

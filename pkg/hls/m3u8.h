// Strict decoding of HLS playlists (M3U8 texts).
//
// Decode turns the text of a master or media playlist into plain values. It is
// strict on purpose: a playlist whose known tags do not parse, whose attribute
// lists break the grammar, whose kind cannot be told, or whose segments or
// variants lack their URI is refused with an Error that names the line, so
// the recorder never acts on a half-understood playlist. Unknown #EXT tags and
// comments are skipped, so newer servers keep working.
//
// Decoding runs in time linear in the text, without recursion, and allocates
// no more than a small multiple of the text size whatever numbers it holds.
//
// Thread safety: all functions are pure and safe for concurrent use; the
// returned values are plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/platform/error.h"

namespace segmill::hls {

// Attributes of a tag in the order written, quoted values without their quotes.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// One entry of a master playlist: an #EXT-X-STREAM-INF or an
// #EXT-X-I-FRAME-STREAM-INF.
struct VariantStream {
  std::string uri;         // line after #EXT-X-STREAM-INF, or URI="..." of an I-frame stream
  uint32_t bandwidth = 0;  // BANDWIDTH, bits per second
  std::string resolution;  // RESOLUTION as written ("1920x1080"), empty when absent
  bool iframe = false;     // an #EXT-X-I-FRAME-STREAM-INF
  AttributeList attributes;
};

// An #EXT-X-MEDIA rendition (alternative audio, video, subtitles or captions).
// Renditions are not variants: they are reached through a variant's group.
struct Rendition {
  std::string type;      // AUDIO, VIDEO, SUBTITLES or CLOSED-CAPTIONS
  std::string group_id;  // GROUP-ID
  std::string name;      // NAME
  std::string uri;       // URI, empty when the rendition lives in the variant itself
  AttributeList attributes;
};

struct MasterPlaylist {
  std::vector<VariantStream> variants;  // in tag order, both kinds interleaved
  std::vector<Rendition> renditions;    // in tag order
};

// Bytes [offset, offset + length) of a resource.
struct ByteRange {
  uint64_t length = 0;
  uint64_t offset = 0;  // resolved: an omitted offset continues the previous range
};

// An #EXT-X-MAP: the initialisation section segments after it need.
struct InitSection {
  std::string uri;
  std::optional<ByteRange> byterange;
};

// An #EXT-X-KEY.
struct Key {
  std::string method;  // AES-128, SAMPLE-AES, ...
  std::string uri;
  std::string iv;         // "0x..." as written, empty when absent
  std::string keyformat;  // empty when absent (the default "identity")
  std::string keyformatversions;
};

struct MediaSegment {
  std::string uri;
  double duration = 0;                 // seconds, from #EXTINF
  std::string title;                   // text after the #EXTINF comma, may be empty
  uint64_t sequence = 0;               // media sequence number of this segment
  std::optional<ByteRange> byterange;  // #EXT-X-BYTERANGE
  bool discontinuity = false;          // #EXT-X-DISCONTINUITY before this segment
  bool gap = false;                    // #EXT-X-GAP: the segment is missing
  std::string program_date_time;       // #EXT-X-PROGRAM-DATE-TIME text, empty when absent
  std::optional<std::size_t> map;      // index into MediaPlaylist::maps
  // Index into MediaPlaylist::keys of the last #EXT-X-KEY before the segment;
  // empty when none came or the last one was METHOD=NONE.
  std::optional<std::size_t> key;
};

struct MediaPlaylist {
  uint64_t media_sequence = 0;          // #EXT-X-MEDIA-SEQUENCE, 0 when absent
  uint64_t discontinuity_sequence = 0;  // #EXT-X-DISCONTINUITY-SEQUENCE, 0 when absent
  double target_duration = 0;           // #EXT-X-TARGETDURATION, seconds
  std::string playlist_type;            // "EVENT", "VOD" or empty
  bool iframes_only = false;            // #EXT-X-I-FRAMES-ONLY
  uint64_t skipped_segments = 0;        // #EXT-X-SKIP SKIPPED-SEGMENTS (delta updates)
  std::vector<MediaSegment> segments;   // in order
  std::vector<InitSection> maps;        // every #EXT-X-MAP, in order
  std::vector<Key> keys;                // every #EXT-X-KEY other than METHOD=NONE, in order
  bool closed = false;                  // #EXT-X-ENDLIST present
};

struct Playlist {
  std::variant<MasterPlaylist, MediaPlaylist> value;

  bool IsMaster() const { return std::holds_alternative<MasterPlaylist>(value); }
  bool IsMedia() const { return std::holds_alternative<MediaPlaylist>(value); }
  // Null when the playlist is of the other kind.
  const MasterPlaylist* AsMaster() const { return std::get_if<MasterPlaylist>(&value); }
  const MediaPlaylist* AsMedia() const { return std::get_if<MediaPlaylist>(&value); }
  MasterPlaylist* AsMaster() { return std::get_if<MasterPlaylist>(&value); }
  MediaPlaylist* AsMedia() { return std::get_if<MediaPlaylist>(&value); }
};

// Decodes a master or media playlist. Errors read "m3u8: line N: ...".
Result<Playlist> Decode(std::string_view text);

// Splits an attribute list (NAME=VALUE pairs separated by commas, the text
// after the colon of a tag). Quoted values come back without their quotes.
// An empty list, a name outside [A-Z0-9-], a missing or empty value, an
// unclosed quoted string, whitespace outside quotes, a stray comma and a
// repeated name are errors.
Result<AttributeList> ParseAttributeList(std::string_view text);

}  // namespace segmill::hls

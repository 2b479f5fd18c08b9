// Lenient decoding of HLS playlists (M3U8 texts).
//
// Decode turns the text of a master or media playlist into plain values: the
// kind of playlist, the variant streams with their URI, BANDWIDTH and
// RESOLUTION as written, the media sequence, the segments with URI, duration,
// byte range, initialisation section and key, and whether the playlist is
// closed. It reads the way widely used players do, because a recorder that
// refuses a sloppy but playable playlist loses the event: a construct it
// cannot read is skipped, a value it cannot read falls back to its default,
// and each such repair is described in Playlist::warnings. Only a text that
// cannot be a playlist at all (no #EXTM3U header before the first line that
// is neither blank nor a comment: an HTML page, garbage, an empty body) is
// refused.
//
// #EXT-X-DEFINE variables are substituted into every URI the playlist gives
// (URI lines and URI attributes), so callers receive URIs ready to resolve.
//
// Decoding runs in time linear in the text, without recursion, and allocates
// no more than a small multiple of the text size plus a fixed allowance for
// variable values, whatever the text holds. A caller that keeps only part of
// each segment (a live window of a million segments) takes them one at a time
// through DecodeOptions::on_segment instead, and the decoder then holds none
// of them; the text itself may come in pieces (PieceDecoder), each of which
// can be freed once read.
//
// Thread safety: all functions are pure and safe for concurrent use; the
// returned values are plain data. A PieceDecoder is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::hls {

// Attributes of a tag in the order written, quoted values without their quotes.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// One entry of a master playlist: an #EXT-X-STREAM-INF or an
// #EXT-X-I-FRAME-STREAM-INF.
struct VariantStream {
  std::string uri;  // line after #EXT-X-STREAM-INF, or URI="..." of an I-frame stream
  // BANDWIDTH, bits per second: a fraction is cut off, a value past 32 bits
  // is the largest one, and a missing or unreadable one is 0.
  uint32_t bandwidth = 0;
  std::string resolution;  // RESOLUTION as written ("1920x1080"), empty when absent
  bool iframe = false;     // an #EXT-X-I-FRAME-STREAM-INF
  AttributeList attributes;
};

// An #EXT-X-MEDIA rendition (alternative audio, video, subtitles or captions).
// Renditions are not variants: they are reached through a variant's group.
struct Rendition {
  std::string type;      // AUDIO, VIDEO, SUBTITLES or CLOSED-CAPTIONS, as written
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
  // Resolved: an omitted offset continues right after the previous segment's
  // range (whatever its URI, as players read it), or is 0 after a segment
  // without one.
  uint64_t offset = 0;
};

// An #EXT-X-MAP: the initialisation section segments after it need.
struct InitSection {
  std::string uri;
  std::optional<ByteRange> byterange;
  // Index into MediaPlaylist::keys of the #EXT-X-KEY in effect where the map
  // stands, which is the one that encrypts the section; empty as for segments.
  std::optional<std::size_t> key;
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
  std::string title;                   // text after the #EXTINF comma, bytes as written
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

// #EXT-X-SERVER-CONTROL: what a low-latency origin offers its clients.
struct ServerControl {
  // CAN-BLOCK-RELOAD=YES: a reload may ask for a later media sequence number
  // (_HLS_msn) and the origin holds the answer until that segment is out.
  bool can_block_reload = false;
  double hold_back = 0;       // HOLD-BACK, seconds; 0 when absent
  double part_hold_back = 0;  // PART-HOLD-BACK, seconds; 0 when absent
};

struct MediaPlaylist {
  uint64_t media_sequence = 0;          // #EXT-X-MEDIA-SEQUENCE, 0 when absent
  uint64_t discontinuity_sequence = 0;  // #EXT-X-DISCONTINUITY-SEQUENCE, 0 when absent
  double target_duration = 0;           // #EXT-X-TARGETDURATION, seconds; 0 when absent
  std::string playlist_type;            // "EVENT", "VOD" or empty
  bool iframes_only = false;            // #EXT-X-I-FRAMES-ONLY
  uint64_t skipped_segments = 0;        // #EXT-X-SKIP SKIPPED-SEGMENTS (delta updates)
  std::vector<MediaSegment> segments;   // in order; empty with DecodeOptions::on_segment
  // The segments the playlist lists: those in `segments`, or the first ones
  // of those handed to DecodeOptions::on_segment.
  std::size_t segment_count = 0;
  std::vector<InitSection> maps;  // every #EXT-X-MAP, in order
  std::vector<Key> keys;          // every #EXT-X-KEY other than METHOD=NONE, in order
  bool closed = false;            // #EXT-X-ENDLIST present
  // Partial segments (#EXT-X-PART), preload hints and rendition reports are
  // passed over: only whole segments are listed.
  ServerControl server_control;
};

// #EXT-X-DEFINE variables by name.
using Variables = std::map<std::string, std::string, std::less<>>;

struct DecodeOptions {
  // Query of the URL the playlist was loaded from, without the '?', for
  // QUERYPARAM definitions. Values are taken still escaped, as they go back
  // into URIs.
  std::string_view query;
  // Variables of the master playlist, for IMPORT definitions of a media
  // playlist; none when null.
  const Variables* imports = nullptr;
  // When set, receives each segment as soon as the decoder has read it, in
  // order, instead of MediaPlaylist::segments, resolved as there except for
  // `sequence`, which is its position in the playlist (0 for the first): the
  // number of the first is known only at the end, as a sloppy playlist may
  // give #EXT-X-MEDIA-SEQUENCE after its segments, and is then
  // media_sequence + skipped_segments. Only the first
  // MediaPlaylist::segment_count segments it received belong to the playlist
  // (numbers past the largest one are dropped at the end), and none do when
  // the text turns out to be a master playlist.
  std::function<void(MediaSegment&&)> on_segment = nullptr;
};

struct Playlist {
  std::variant<MasterPlaylist, MediaPlaylist> value;
  // Variables defined by the playlist, in effect at its end. A master's are
  // what its media playlists may IMPORT.
  Variables variables;
  // What was skipped or repaired, each "line N: ...", in order. At most
  // kMaxWarnings entries; a last one counts any further ones.
  std::vector<std::string> warnings;

  bool IsMaster() const { return std::holds_alternative<MasterPlaylist>(value); }
  bool IsMedia() const { return std::holds_alternative<MediaPlaylist>(value); }
  // Null when the playlist is of the other kind.
  const MasterPlaylist* AsMaster() const { return std::get_if<MasterPlaylist>(&value); }
  const MediaPlaylist* AsMedia() const { return std::get_if<MediaPlaylist>(&value); }
  MasterPlaylist* AsMaster() { return std::get_if<MasterPlaylist>(&value); }
  MediaPlaylist* AsMedia() { return std::get_if<MediaPlaylist>(&value); }
};

inline constexpr std::size_t kMaxWarnings = 20;

// Decodes a master or media playlist. The only error is
// "m3u8: missing #EXTM3U header".
Result<Playlist> Decode(std::string_view text, const DecodeOptions& options = {});

// Decodes a playlist whose text comes in pieces exactly as Decode decodes the
// pieces joined: each piece is read as it is fed, so the caller may free it
// then, and a line may run over from one piece into the next. Decode is this
// with one piece.
class PieceDecoder {
 public:
  // `text_size` is the size of the whole text, which bounds what variables
  // may add as it does for Decode.
  PieceDecoder(DecodeOptions options, std::size_t text_size);
  ~PieceDecoder();
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;

  void Feed(std::string_view piece);
  // What Decode gives; called once, after the last piece.
  Result<Playlist> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace segmill::hls

// Fuzz target for the playlist decoder and the attribute-list grammar.
//
// Besides crashes and sanitizer reports it checks properties every decoded
// playlist must have, that only a text without a header is refused, that
// variable substitution stays within its allowance, that segments handed out
// one at a time are the ones the whole decoding lists, that the text fed in
// pieces decodes as it does whole, and that an attribute
// list written back from what was parsed parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/hls/attributes.h"
#include "pkg/hls/m3u8.h"

namespace {

using segmill::hls::Attribute;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::size_t CheckMaster(const segmill::hls::MasterPlaylist& master) {
  std::size_t uri_bytes = 0;
  for (const auto& variant : master.variants) {
    Check(!variant.uri.empty());
    uri_bytes += variant.uri.size();
  }
  for (const auto& rendition : master.renditions) uri_bytes += rendition.uri.size();
  return uri_bytes;
}

std::size_t CheckMedia(const segmill::hls::MediaPlaylist& media) {
  std::size_t uri_bytes = 0;
  for (std::size_t i = 0; i < media.segments.size(); ++i) {
    const auto& segment = media.segments[i];
    Check(!segment.uri.empty());
    uri_bytes += segment.uri.size();
    Check(segment.duration >= 0);
    if (i > 0) Check(segment.sequence == media.segments[i - 1].sequence + 1);
    if (segment.byterange) {
      Check(segment.byterange->length <=
            std::numeric_limits<uint64_t>::max() - segment.byterange->offset);
    }
    if (segment.map) Check(*segment.map < media.maps.size());
    if (segment.key) Check(*segment.key < media.keys.size());
  }
  for (const auto& map : media.maps) uri_bytes += map.uri.size();
  for (const auto& key : media.keys) uri_bytes += key.uri.size();
  return uri_bytes;
}

// The segments handed out one at a time, numbered from the first sequence
// number and cut at segment_count, are the whole decoding's segments.
void CheckOneAtATime(std::string_view text, segmill::hls::DecodeOptions options,
                     const segmill::hls::Playlist& whole) {
  std::vector<segmill::hls::MediaSegment> received;
  options.on_segment = [&received](segmill::hls::MediaSegment&& s) {
    received.push_back(std::move(s));
  };
  auto streamed = segmill::hls::Decode(text, options);
  Check(streamed.has_value() && streamed->IsMedia() == whole.IsMedia());
  Check(streamed->warnings == whole.warnings);
  const auto* media = streamed->AsMedia();
  if (media == nullptr) return;
  const auto& want = whole.AsMedia()->segments;
  Check(media->segments.empty() && media->segment_count == want.size());
  Check(received.size() >= want.size());
  const uint64_t first = media->media_sequence + media->skipped_segments;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = received[i];
    Check(got.sequence == i && first + got.sequence == want[i].sequence);
    Check(got.uri == want[i].uri && got.title == want[i].title);
    Check(got.byterange.has_value() == want[i].byterange.has_value());
    if (got.byterange) {
      Check(got.byterange->length == want[i].byterange->length &&
            got.byterange->offset == want[i].byterange->offset);
    }
    Check(got.map == want[i].map && got.key == want[i].key);
    Check(got.discontinuity == want[i].discontinuity && got.gap == want[i].gap);
  }
}

// The text fed in three pieces, cut where the input's first bytes say, gives
// what the whole text gives.
void CheckPieces(std::string_view text, const segmill::hls::DecodeOptions& options,
                 const segmill::Result<segmill::hls::Playlist>& whole) {
  const std::size_t a = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
  const std::size_t b =
      text.size() < 2 ? a : a + static_cast<unsigned char>(text[1]) % (text.size() - a + 1);
  segmill::hls::PieceDecoder decoder(options, text.size());
  decoder.Feed(text.substr(0, a));
  decoder.Feed(text.substr(a, b - a));
  decoder.Feed(text.substr(b));
  auto pieces = decoder.Finish();
  Check(pieces.has_value() == whole.has_value());
  if (!whole) return;
  Check(pieces->warnings == whole->warnings && pieces->variables == whole->variables);
  Check(pieces->IsMedia() == whole->IsMedia());
  if (const auto* media = whole->AsMedia()) {
    const auto& got = pieces->AsMedia()->segments;
    Check(got.size() == media->segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      Check(got[i].uri == media->segments[i].uri && got[i].sequence == media->segments[i].sequence);
    }
  } else {
    const auto& got = pieces->AsMaster()->variants;
    Check(got.size() == whole->AsMaster()->variants.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      Check(got[i].uri == whole->AsMaster()->variants[i].uri);
    }
  }
}

std::string Write(const std::vector<Attribute>& attrs) {
  std::string text;
  for (const Attribute& a : attrs) {
    if (!text.empty()) text += ',';
    text += a.name;
    text += '=';
    if (a.quoted) text += '"';
    text += a.value;
    if (a.quoted) text += '"';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The start of the input doubles as the URL query, so QUERYPARAM
  // definitions find something; a few master variables serve IMPORT.
  static const segmill::hls::Variables kImports = {
      {"a", "{$a}"}, {"b", ""}, {"long", std::string(4096, 'v')}};
  segmill::hls::DecodeOptions options;
  options.query = text.substr(0, 64);
  options.imports = &kImports;
  auto playlist = segmill::hls::Decode(text, options);
  CheckPieces(text, options, playlist);
  if (playlist) {
    std::size_t uri_bytes = 0;
    if (const auto* master = playlist->AsMaster()) uri_bytes = CheckMaster(*master);
    if (const auto* media = playlist->AsMedia()) uri_bytes = CheckMedia(*media);
    CheckOneAtATime(text, options, *playlist);
    // Each URI comes from its own part of the text, plus what variables add.
    Check(uri_bytes <= 2 * size + (std::size_t{16} << 20));
    Check(playlist->warnings.size() <= segmill::hls::kMaxWarnings + 1);
    for (std::size_t i = 0; i < playlist->warnings.size(); ++i) {
      const std::string& w = playlist->warnings[i];
      Check(w.starts_with("line ") || (i == segmill::hls::kMaxWarnings && w.starts_with("and ")));
      Check(w.size() < 1024);
    }
  } else {
    Check(playlist.error().Message() == "m3u8: missing #EXTM3U header");
  }

  std::vector<std::string> problems;
  const auto attrs = segmill::hls::ParseAttributes(text, &problems);
  const auto again = segmill::hls::ParseAttributes(Write(attrs), &problems);
  Check(again.size() == attrs.size());
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    Check(again[i].name == attrs[i].name && again[i].value == attrs[i].value &&
          again[i].quoted == attrs[i].quoted);
  }
  return 0;
}

// Fuzz target for the playlist decoder and the attribute-list grammar.
//
// Besides crashes and sanitizer reports it checks properties every decoded
// playlist must have, and that an attribute list written back from what was
// parsed parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/hls/attributes.h"
#include "pkg/hls/m3u8.h"

namespace {

using segmill::hls::Attribute;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckMaster(const segmill::hls::MasterPlaylist& master) {
  for (const auto& variant : master.variants) {
    Check(!variant.uri.empty());
    Check(!variant.attributes.empty() && variant.attributes.front().first.size() > 0);
  }
}

void CheckMedia(const segmill::hls::MediaPlaylist& media) {
  for (std::size_t i = 0; i < media.segments.size(); ++i) {
    const auto& segment = media.segments[i];
    Check(!segment.uri.empty() && segment.uri.front() != '#');
    Check(segment.duration >= 0);
    if (i > 0) Check(segment.sequence == media.segments[i - 1].sequence + 1);
    if (segment.byterange) {
      Check(segment.byterange->length <=
            std::numeric_limits<uint64_t>::max() - segment.byterange->offset);
    }
    if (segment.map) Check(*segment.map < media.maps.size());
    if (segment.key) Check(*segment.key < media.keys.size());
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

  auto playlist = segmill::hls::Decode(text);
  if (playlist) {
    if (const auto* master = playlist->AsMaster()) CheckMaster(*master);
    if (const auto* media = playlist->AsMedia()) CheckMedia(*media);
  } else {
    Check(playlist.error().Message().starts_with("m3u8: "));
  }

  auto attrs = segmill::hls::ParseAttributes(text);
  if (attrs) {
    auto again = segmill::hls::ParseAttributes(Write(*attrs));
    Check(again.has_value() && again->size() == attrs->size());
    for (std::size_t i = 0; i < attrs->size(); ++i) {
      Check((*again)[i].name == (*attrs)[i].name && (*again)[i].value == (*attrs)[i].value &&
            (*again)[i].quoted == (*attrs)[i].quoted);
    }
    auto list = segmill::hls::ParseAttributeList(text);
    Check(list.has_value() && list->size() == attrs->size());
  }
  return 0;
}

#include "pkg/media/segment_list.h"

#include <algorithm>

#include <fmt/format.h>

namespace segmill::media {

Result<std::string> ResolveUri(const Url& base, std::string_view uri) {
  auto ref = ParseUrl(uri);
  if (!ref) return Fail(ref.error());
  return ResolveReference(base, *ref).String();
}

SegmentList::SegmentList(const hls::MediaPlaylist& playlist, const Url& base)
    : first_(playlist.media_sequence), closed_(playlist.closed) {
  size_t total = 0;
  bool ranged = false;
  for (const auto& segment : playlist.segments) {
    total += segment.uri.size();
    ranged = ranged || segment.byterange.has_value();
  }
  text_.reserve(total);
  spans_.reserve(playlist.segments.size());
  if (ranged) ranges_.reserve(playlist.segments.size());
  for (const auto& segment : playlist.segments) {
    spans_.push_back({text_.size(), static_cast<uint32_t>(segment.uri.size()),
                      static_cast<float>(segment.duration), segment.discontinuity});
    text_ += segment.uri;
    if (ranged) ranges_.push_back(segment.byterange);
  }
  // Keys go first: sections point into them.
  keys_.reserve(playlist.keys.size());
  for (const hls::Key& key : playlist.keys) {
    keys_.push_back({key.method, key.keyformat, key.iv,
                     key.uri.empty() ? Result<std::string>(Fail("key without URI"))
                                     : ResolveUri(base, key.uri)});
  }
  auto key_slot = [this](const std::optional<std::size_t>& k) -> uint32_t {
    return k && *k < keys_.size() ? static_cast<uint32_t>(*k) + 1 : 0;
  };
  if (!keys_.empty()) {
    key_of_.reserve(playlist.segments.size());
    for (const auto& segment : playlist.segments) key_of_.push_back(key_slot(segment.key));
  }
  if (playlist.maps.empty()) return;

  // A playlist repeats the same #EXT-X-MAP at every discontinuity; each
  // section is kept once.
  std::vector<uint32_t> slot_of_map(playlist.maps.size());
  for (size_t m = 0; m < playlist.maps.size(); ++m) {
    const hls::InitSection& map = playlist.maps[m];
    const uint32_t k = key_slot(map.key);
    Section section{ResolveUri(base, map.uri), map.byterange, {}, k ? &keys_[k - 1] : nullptr};
    section.id = section.url ? *section.url : "!" + map.uri;
    if (map.byterange) {
      section.id += fmt::format("@{}@{}", map.byterange->length, map.byterange->offset);
    }
    auto same = std::ranges::find(sections_, section.id, &Section::id);
    if (same == sections_.end()) {
      sections_.push_back(std::move(section));
      same = sections_.end() - 1;
    }
    slot_of_map[m] = static_cast<uint32_t>(same - sections_.begin()) + 1;
  }
  section_of_.reserve(playlist.segments.size());
  for (const auto& segment : playlist.segments) {
    section_of_.push_back(
        segment.map && *segment.map < slot_of_map.size() ? slot_of_map[*segment.map] : 0);
  }
}

bool SegmentList::ListsKeyUrl(std::string_view url) const {
  return std::ranges::any_of(keys_, [url](const Key& k) { return k.url && *k.url == url; });
}

bool SegmentList::ListsSection(std::string_view id) const {
  // Sections of a playlist no segment uses are kept too; they are few.
  return std::ranges::any_of(sections_, [id](const Section& s) { return s.id == id; });
}

}  // namespace segmill::media

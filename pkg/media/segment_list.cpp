/*
 * Turns the segments of a media playlist into one compact, immutable list. Segments pass one by
 * one through Builder::Add, either from the decoder's callback or from an already decoded
 * playlist, and Build then adds the playlist's facts, its resolved keys and its init sections.
 * Until Build runs, the per-segment key and section entries are raw playlist positions plus one;
 * Build checks the key entries and renumbers the section entries to the distinct sections it
 * keeps. Build hands the list away, so a builder serves for one list.
 */
#include "pkg/media/segment_list.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace segmill::media {

namespace {

constexpr size_t kMaxOffset = std::numeric_limits<uint32_t>::max();

// Stores `value` as entry `i` of a vector kept only from the first entry that
// is `present`: the entries before it read as the default.
template <typename T, typename V>
void PutSparse(std::vector<T>& entries, size_t i, bool present, V&& value, size_t expected) {
  // While the vector is empty no earlier segment had a value, so an absent one is skipped. If the
  // first present value comes at i = 5, five defaults are filled in and it becomes the sixth
  // entry. After that each segment is pushed, present or not, which keeps entry i matched to
  // segment i.
  if (entries.empty()) {
    if (!present) return;
    entries.reserve(std::max(expected, i + 1));
    entries.resize(i);
  }
  entries.push_back(std::forward<V>(value));
}

// Only ever shrinks: a sparse vector that is still empty must stay so, and a plain resize would
// fill it with n defaults.
template <typename T>
void CutAt(std::vector<T>& entries, size_t n) {
  if (entries.size() > n) entries.resize(n);
}

// How many segments a playlist text lists and how many bytes their URI lines
// take, read cheaply (one pass over the line ends), to size a list once.
struct TextCounts {
  size_t segments = 0;
  size_t uri_bytes = 0;
};

TextCounts CountSegments(std::string_view text) {
  TextCounts counts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps past the line end; for a last line without one this lands beyond the text and ends the
    // loop.
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("#EXTINF")) {
      ++counts.segments;
    } else if (!line.empty() && line.front() != '#') {
      counts.uri_bytes += line.size();
    }
  }
  return counts;
}

}  // namespace

Result<std::string> ResolveUri(const Url& base, std::string_view uri) {
  auto ref = ParseUrl(uri);
  if (!ref) return Fail(ref.error());
  return ResolveReference(base, *ref).String();
}

SegmentList::Builder::Builder(const Url& base, size_t expected_segments, size_t expected_uri_bytes)
    : list_(new SegmentList()), base_(base), expected_segments_(expected_segments) {
  list_->text_.reserve(std::min(expected_uri_bytes, kMaxOffset));
  list_->ends_.reserve(expected_segments);
  list_->durations_.reserve(expected_segments);
}

// Appends one segment; its index is the number of durations stored so far, so the calls must come
// in playlist order.
void SegmentList::Builder::Add(const hls::MediaSegment& segment) {
  SegmentList& list = *list_;
  // Offsets and indexes are 32 bits: far more than a playlist text a poller
  // takes (16 MiB) can list.
  if (too_large_ || segment.uri.size() > kMaxOffset - list.text_.size() ||
      list.durations_.size() >= kMaxOffset) {
    // The flag stays set, so later segments are dropped too, even short ones that would fit, and
    // Build reports the error instead of returning a list with a hole.
    too_large_ = true;
    return;
  }
  const size_t i = list.durations_.size();
  list.text_ += segment.uri;
  // Only ends are kept, since a URI begins where the previous one ends: "a.ts" then "bb.ts" gives
  // 4 and 9, so the second spans bytes 4 to 9.
  list.ends_.push_back(static_cast<uint32_t>(list.text_.size()));
  list.durations_.push_back(static_cast<float>(segment.duration));
  const size_t n = expected_segments_;
  PutSparse(list.ranges_, i, segment.byterange.has_value(), segment.byterange, n);
  PutSparse(list.discontinuities_, i, segment.discontinuity, segment.discontinuity, n);
  PutSparse(list.gaps_, i, segment.gap, segment.gap, n);
  // Shifts an index up by one so that 0 can mean none: key 0 is stored as 1. An index too large
  // for that becomes 0.
  const auto slot = [](const std::optional<std::size_t>& index) -> uint32_t {
    return index && *index < kMaxOffset ? static_cast<uint32_t>(*index) + 1 : 0;
  };
  // Init sections are numbered by map here, by distinct section once built.
  PutSparse(list.key_of_, i, segment.key.has_value(), slot(segment.key), n);
  PutSparse(list.section_of_, i, segment.map.has_value(), slot(segment.map), n);
}

Result<std::shared_ptr<const SegmentList>> SegmentList::Builder::Finish(
    const hls::MediaPlaylist& playlist) && {
  return Build(playlist, playlist.segment_count);
}

Result<std::shared_ptr<const SegmentList>> SegmentList::Builder::Build(
    const hls::MediaPlaylist& playlist, size_t count) {
  if (too_large_) return Fail("playlist URIs exceed 4 GiB");
  SegmentList& list = *list_;
  // Segments the playlist skipped still use up numbers: media sequence 100 with 3 skipped makes
  // the first one held 103.
  list.first_ = playlist.media_sequence + playlist.skipped_segments;
  list.closed_ = playlist.closed;
  list.discontinuity_sequence_ = playlist.discontinuity_sequence;
  list.target_duration_ = playlist.target_duration;
  list.can_block_reload_ = playlist.server_control.can_block_reload;
  // The count may differ from what was added, so the smaller one wins and surplus segments are cut
  // from every per-segment vector.
  const size_t n = std::min(count, list.durations_.size());
  if (n < list.durations_.size()) {
    list.durations_.resize(n);
    list.ends_.resize(n);
    // The ends are cut first, so the last one left is where the kept text stops; with nothing kept
    // there is no last end to read.
    list.text_.resize(n == 0 ? 0 : list.ends_.back());
    CutAt(list.ranges_, n);
    CutAt(list.discontinuities_, n);
    CutAt(list.gaps_, n);
    CutAt(list.key_of_, n);
    CutAt(list.section_of_, n);
  }

  // Keys go first: sections point into them.
  list.keys_.reserve(playlist.keys.size());
  for (const hls::Key& key : playlist.keys) {
    // A key whose URI is missing or does not resolve is kept with its error, so the positions that
    // segments and maps refer to do not shift.
    list.keys_.push_back({key.method, key.keyformat, key.iv,
                          key.uri.empty() ? Result<std::string>(Fail("key without URI"))
                                          : ResolveUri(base_, key.uri)});
  }
  // Entries count from 1, so with two keys 1 and 2 are valid, while 3 is reset to none and key()
  // cannot index past the end.
  for (uint32_t& k : list.key_of_) {
    if (k > list.keys_.size()) k = 0;
  }
  // A playlist repeats the same #EXT-X-MAP at every discontinuity; each
  // section is kept once.
  std::vector<uint32_t> slot_of_map(playlist.maps.size());
  for (size_t m = 0; m < playlist.maps.size(); ++m) {
    const hls::InitSection& map = playlist.maps[m];
    const Key* key = map.key && *map.key < list.keys_.size() ? &list.keys_[*map.key] : nullptr;
    Section section{ResolveUri(base_, map.uri), map.byterange, {}, key};
    // The "!" keeps the id of an unresolved URI apart from that of a resolved URL.
    section.id = section.url ? *section.url : "!" + map.uri;
    if (map.byterange) {
      section.id += fmt::format("@{}@{}", map.byterange->length, map.byterange->offset);
    }
    auto same = std::ranges::find(list.sections_, section.id, &Section::id);
    if (same == list.sections_.end()) {
      list.sections_.push_back(std::move(section));
      // Appending may move the vector's storage, so the iterator is taken afresh.
      same = list.sections_.end() - 1;
    }
    // Maps A, B, A give slots 1, 2, 1, and the loop below turns a segment's map number 3 into
    // section 1.
    slot_of_map[m] = static_cast<uint32_t>(same - list.sections_.begin()) + 1;
  }
  for (uint32_t& s : list.section_of_)
    s = s != 0 && s <= slot_of_map.size() ? slot_of_map[s - 1] : 0;
  // Ownership passes on without moving the list object, so the sections' key pointers stay valid.
  return std::shared_ptr<const SegmentList>(std::move(list_));
}

Result<std::shared_ptr<const SegmentList>> SegmentList::Of(const hls::MediaPlaylist& playlist,
                                                           const Url& base) {
  size_t uri_bytes = 0;
  for (const hls::MediaSegment& segment : playlist.segments) uri_bytes += segment.uri.size();
  Builder builder(base, playlist.segments.size(), uri_bytes);
  for (const hls::MediaSegment& segment : playlist.segments) builder.Add(segment);
  return builder.Build(playlist, playlist.segments.size());
}

bool SegmentList::ListsKeyUrl(std::string_view url) const {
  return std::ranges::any_of(keys_, [url](const Key& k) { return k.url && *k.url == url; });
}

bool SegmentList::ListsSection(std::string_view id) const {
  // Sections of a playlist no segment uses are kept too; they are few.
  return std::ranges::any_of(sections_, [id](const Section& s) { return s.id == id; });
}

Result<std::shared_ptr<const SegmentList>> DecodeSegmentList(std::vector<std::string> pieces,
                                                             const std::string& url,
                                                             const Url& base, PlaylistLoad load) {
  // A line cut between two pieces is miscounted; the counts only size the
  // storage.
  TextCounts counts;
  for (const std::string& piece : pieces) {
    const TextCounts more = CountSegments(piece);
    counts.segments += more.segments;
    counts.uri_bytes += more.uri_bytes;
  }
  SegmentList::Builder builder(base, counts.segments, counts.uri_bytes);
  // Replaces any callback the caller set in `load`. It refers to the local builder, so it must not
  // be called after this function returns.
  load.on_segment = [&builder](hls::MediaSegment&& segment) { builder.Add(segment); };
  auto playlist = DecodeMediaPlaylist(std::move(pieces), url, load);
  if (!playlist) return Fail(playlist.error());
  return std::move(builder).Finish(*playlist);
}

}  // namespace segmill::media

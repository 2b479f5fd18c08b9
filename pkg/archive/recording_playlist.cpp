/*
 * Renders and parses a variant's recording playlist and an event's index, and keeps a variant's
 * playlist file current while segments land. Added segments go into waiting_; writeIfDue takes the
 * ready ones and either appends their lines or writes the file again, sorted, under a fresh
 * header. PlaylistLines carries what the next entry depends on, so a rewrite hands its end state
 * to the appends after it. mu_ guards the queues, write_mu_ the file and its state; files are
 * written with mu_ released, so segments can be added meanwhile. Expect holds back only later
 * segments that are not yet written.
 */
#include "pkg/archive/recording_playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <tuple>

#include <fmt/format.h>

#include "pkg/archive/playlist_reader.h"
#include "pkg/archive/playlist_text.h"
#include "pkg/hls/attributes.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::archive {

namespace {

// Calls `fn` with each trimmed, non-empty line after the #EXTM3U header.
Status ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  bool header = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a '\n' left, substr(0, npos) takes the rest, so an unfinished last line is read too.
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!header) {
      // A UTF-8 byte order mark is accepted only before the header, the first line that is not
      // empty.
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      // `fn` has not run before this point, so a failing text hands no line to the caller.
      if (!line.starts_with("#EXTM3U")) return Fail("not a playlist: no #EXTM3U");
      header = true;
      continue;
    }
    fn(line);
  }
  if (!header) return Fail("not a playlist: no #EXTM3U");
  return Ok();
}

// The value of attribute `name` in an attribute list ("BANDWIDTH=1,RESOLUTION=2x3"),
// without quotes; empty when absent.
std::string_view AttributeValue(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // The '=' must follow the name directly, or "BANDWIDTH" would also match an item such as
    // "BANDWIDTH-X=1". The size check comes first because it keeps the index inside the item.
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
      std::string_view value = item.substr(name.size() + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A view into the caller's text: copy it if it has to outlive that text.
      return value;
    }
  }
  return {};
}

}  // namespace

uint32_t PlaylistHeader::VersionFor(const RecordedSegmentRef& s, bool iframes) {
  // #EXT-X-GAP needs version 8; #EXT-X-MAP in a playlist without I-frames
  // version 6; an I-frame playlist version 4. Playlists of self-contained
  // segments keep the oldest version that reads them.
  if (s.gap) return 8;
  // The checks run from the highest version down, so the first that holds is the answer: a gap
  // that also names an init section needs 8, not 6.
  if (!s.init.empty()) return 6;
  return iframes ? 4 : 3;
}

// Rounds up to whole seconds, and to at least 1: 4.0 gives 4, 4.2 gives 5, and a gap of length 0
// gives 1.
uint64_t PlaylistHeader::TargetFor(const RecordedSegmentRef& s) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(s.duration)));
}

// Decides between appending and rewriting. Under a header of version 3 and target 4, a segment of
// 4.2 seconds needs 5 and is not covered.
bool PlaylistHeader::Covers(const RecordedSegmentRef& s) const {
  return VersionFor(s, iframes) <= version && TargetFor(s) <= target;
}

// Values only rise, so the order in which segments are covered does not matter.
void PlaylistHeader::Cover(const RecordedSegmentRef& s) {
  version = std::max(version, VersionFor(s, iframes));
  target = std::max(target, TargetFor(s));
}

// Uses the version, target and first number as they are now, so call it after every segment has
// been covered. The minimum matters for a playlist without segments: an empty I-frame playlist
// still says version 4, though `version` started at 3.
std::string PlaylistHeader::Lines() const {
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:{}\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n",
      std::max(version, iframes ? 4U : 3U), target, media_sequence);
  out += closed ? "#EXT-X-PLAYLIST-TYPE:VOD\n" : "#EXT-X-PLAYLIST-TYPE:EVENT\n";
  if (iframes) out += "#EXT-X-I-FRAMES-ONLY\n";
  return out;
}

// Compares the segment with the state the one before left, then writes its tags ahead of its URI
// line, since they apply to the next URI. The state describes the text written so far, so one
// PlaylistLines has to see every entry of a text, in order.
void PlaylistLines::Append(std::string& out, const RecordedSegmentRef& s) {
  auto to = std::back_inserter(out);
  const bool later = !first_;
  const bool new_epoch = s.epoch != epoch_;
  epoch_ = s.epoch;
  // Any step other than +1 counts, backwards too: 7 after 5 is a hole, and so is 6 after 7. The
  // first entry has none, as #EXT-X-MEDIA-SEQUENCE already gives its number.
  const bool hole = later && (new_epoch || s.sequence != previous_ + 1);
  previous_ = s.sequence;
  first_ = false;
  // A segment that drops the init section cannot say so; it is at least
  // marked as a change of format. A gap has no media and so needs no init
  // section: it leaves the one in effect alone.
  const bool dropped = !s.gap && s.init.empty() && !init_.empty();
  const bool discontinuity = later && (hole || s.discontinuity || dropped);
  if (discontinuity) out += "#EXT-X-DISCONTINUITY\n";
  // This does not depend on `later`: a playlist whose first segment is of epoch 2 starts with the
  // epoch comment but no discontinuity. Epoch 0 is where epoch_ starts and needs no comment there.
  if (new_epoch) fmt::format_to(to, "{}{}\n", kEpochComment, s.epoch);
  if (hole) fmt::format_to(to, "{}{}\n", kSequenceComment, s.sequence);
  if (!s.init.empty() && (s.init != init_ || discontinuity)) {
    out += "#EXT-X-MAP:URI=\"";
    AppendEscapedUri(out, s.init);
    out += "\"\n";
    // Set only where a MAP line is written, so init_ matches what a player has in effect at this
    // point of the text.
    init_ = s.init;
  }
  if (s.gap) out += "#EXT-X-GAP\n";
  fmt::format_to(to, "#EXTINF:{:.3f},\n", s.duration);
  AppendEscapedUri(out, s.file);
  out += '\n';
}

namespace {

// The playlist text of `n` segments in order of number, each number once;
// `at(i)` gives segment i. `header` and `lines` are left as the text has them.
template <typename At>
std::string RenderSorted(size_t n, const At& at, PlaylistHeader& header, PlaylistLines& lines) {
  size_t names = 0;
  for (size_t i = 0; i < n; ++i) {
    const RecordedSegmentRef s = at(i);
    // A first pass over all segments, because the header stands before the entries and must cover
    // each of them. `at` is called again for the same index below and has to give the same
    // segment.
    header.Cover(s);
    names += s.file.size();
  }
  header.media_sequence = n == 0 ? 0 : at(0).sequence;
  std::string out = header.Lines();
  // The fixed part of a segment's lines is about 20 bytes.
  out.reserve(out.size() + names + 24 * n + 32);
  // Starts from a fresh state, so nothing of an earlier text decides the first entry's tags.
  lines = {};
  for (size_t i = 0; i < n; ++i) lines.Append(out, at(i));
  if (header.closed) out += PlaylistHeader::kEndLines;
  return out;
}

// Sorts by epoch and number; of equal ones the one that came last stays.
void SortUnique(std::vector<RecordedSegment>& segments) {
  // Stability is what makes "the later one stays" work: equal keys keep the order they came in, so
  // the last of a run is the newest.
  std::ranges::stable_sort(segments, {}, [](const RecordedSegment& s) {
    return std::pair<uint64_t, uint64_t>(s.epoch, s.sequence);
  });
  size_t kept = 0;
  for (auto& s : segments) {
    if (kept > 0 && segments[kept - 1].sequence == s.sequence &&
        segments[kept - 1].epoch == s.epoch) {
      // Takes the place of the one kept before: of 5, 5 and 6, the second 5 overwrites the first
      // and 6 moves up to index 1.
      segments[kept - 1] = std::move(s);
    } else {
      // Until the first duplicate is met, source and target are the same element; the check avoids
      // moving a segment onto itself.
      if (&segments[kept] != &s) segments[kept] = std::move(s);
      ++kept;
    }
  }
  segments.resize(kept);
}

}  // namespace

// Takes the segments by value because it sorts them in place. The header and lines it returns
// describe the end of the text, which is what a later append continues from.
RenderedPlaylist RenderWholePlaylist(std::vector<RecordedSegment> segments, bool closed,
                                     bool iframes) {
  SortUnique(segments);
  RenderedPlaylist out;
  out.header = {.closed = closed, .iframes = iframes};
  // The refs are views into `segments`, which therefore must not change while the text is
  // rendered.
  out.text = RenderSorted(
      segments.size(), [&segments](size_t i) { return RefOf(segments[i]); }, out.header, out.lines);
  out.count = segments.size();
  // For an empty playlist `last` keeps its default value, so check `count` before using it.
  if (!segments.empty()) out.last = {segments.back().epoch, segments.back().sequence};
  return out;
}

std::string RenderRecordingPlaylist(std::vector<RecordedSegment> segments, bool closed,
                                    bool iframes) {
  return RenderWholePlaylist(std::move(segments), closed, iframes).text;
}

Result<RecordingContents> ParseRecordingPlaylist(std::string_view text) {
  // A whole text is complete: a last line without '\n' is read too.
  RecordingContents contents;
  PlaylistReader reader;
  if (auto st = reader.Feed(text, contents.segments); !st) return Fail(st.error());
  // Feed keeps back a last line without '\n'; Finish adds its entry to the same vector.
  if (auto st = reader.Finish(contents.segments); !st) return Fail(st.error());
  contents.closed = reader.closed();
  contents.iframes = reader.iframes();
  return contents;
}

Result<std::vector<ListedSegment>> ReadRecordingPlaylist(std::string_view text) {
  auto contents = ParseRecordingPlaylist(text);
  if (!contents) return Fail(contents.error());
  std::vector<ListedSegment> listed;
  listed.reserve(contents->segments.size());
  for (auto& s : contents->segments) {
    // The numbers of the others are unaffected: 5, a gap at 6, and 7 come out as 5 and 7.
    if (s.gap) continue;
    listed.push_back({s.sequence, std::move(s.file), std::move(s.init), s.epoch});
  }
  return listed;
}

RecordingPlaylist::RecordingPlaylist(std::string variant_dir, logging::Logger logger,
                                     Options options)
    : dir_(std::move(variant_dir)), logger_(std::move(logger)), options_(options) {
  header_.iframes = options_.iframes_only;
}

std::string RecordingPlaylist::Path() const {
  return utils::SafeJoin(dir_, {kRecordingPlaylistName});
}

size_t RecordingPlaylist::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void RecordingPlaylist::Expect(uint64_t epoch, uint64_t sequence) {
  std::lock_guard lock(mu_);
  // Close has cleared the expected numbers for good; one entered later would hold back segments
  // again.
  if (!closed_) expected_.insert({epoch, sequence});
}

void RecordingPlaylist::Drop(uint64_t epoch, uint64_t sequence) {
  {
    std::lock_guard lock(mu_);
    expected_.erase({epoch, sequence});
  }
  // Segments behind the dropped number may be ready now. Within min_interval nothing is written,
  // and they wait for a later call.
  writeIfDue(false);
}

void RecordingPlaylist::Add(RecordedSegment segment) {
  {
    std::lock_guard lock(mu_);
    // Copied out first, because the segment is moved into the map below.
    const Key key{segment.epoch, segment.sequence};
    expected_.erase(key);
    // Of a number added twice before it is written, the later one stays.
    waiting_.insert_or_assign(key, std::move(segment));
  }
  writeIfDue(false);
}

void RecordingPlaylist::AddAll(std::vector<RecordedSegment> segments) {
  {
    std::lock_guard lock(mu_);
    for (auto& s : segments) {
      const Key key{s.epoch, s.sequence};
      expected_.erase(key);
      waiting_.insert_or_assign(key, std::move(s));
    }
  }
  // Forced, so a batch does not have to wait for the interval.
  writeIfDue(true);
}

// Skips the interval but not the order: segments behind a number still expected stay in waiting_.
void RecordingPlaylist::Flush() { writeIfDue(true); }

void RecordingPlaylist::Close(utils::FolderSync folder) {
  {
    std::lock_guard lock(mu_);
    // A second Close does nothing. If the closing write failed, pending_close_ is still set and
    // the next write that goes ahead closes the file.
    if (closed_) return;
    closed_ = true;
    pending_close_ = true;
    // With nothing expected, the closing write takes everything in waiting_.
    expected_.clear();
  }
  writeIfDue(true, folder);
}

// Takes from the front of waiting_ until a smaller key is still expected. With 5 and 7 waiting and
// 6 expected, 5 is returned and 7 stays until 6 is added or dropped.
std::vector<RecordedSegment> RecordingPlaylist::takeReadyLocked() {
  std::vector<RecordedSegment> batch;
  while (!waiting_.empty()) {
    auto it = waiting_.begin();
    if (!expected_.empty() && *expected_.begin() < it->first) {
      // Gives up only as many expected numbers as the limit demands: with 1025 waiting behind a
      // missing 4, the 4 is forgotten and the front goes out, up to the next expected number. From
      // there on the size is within the limit and waiting resumes.
      if (waiting_.size() <= kMaxWaiting) break;
      // What it waits for is long overdue; should it still land, it is
      // listed where it comes.
      expected_.erase(expected_.begin(), expected_.lower_bound(it->first));
    }
    batch.push_back(std::move(it->second));
    waiting_.erase(it);
  }
  return batch;
}

// The one path by which the file is written. It takes write_mu_, picks the batch under mu_, writes
// with mu_ released, then locks mu_ again to settle the outcome. Holding write_mu_ throughout
// keeps batches in the order they were picked.
void RecordingPlaylist::writeIfDue(bool force, utils::FolderSync folder) {
  // A write under way takes what lands meanwhile with it, or leaves it to the
  // next one; only a forced write waits its turn.
  std::unique_lock write_lock(write_mu_, std::defer_lock);
  if (force) {
    write_lock.lock();
  } else if (!write_lock.try_lock()) {
    return;
  }
  std::vector<RecordedSegment> batch;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!force && last_write_ && now - *last_write_ < options_.min_interval) return;
    batch = takeReadyLocked();
    // Read together with the batch, so a Close that arrives during the write is left to its own
    // forced write.
    closing = pending_close_;
    // A variant that recorded nothing gets no playlist (nor a folder).
    if (batch.empty() && (!closing || !started_)) return;
    // Set before the outcome is known, so retries after a failure keep to the interval as well.
    last_write_ = now;
  }
  // Closing needs the whole file because the playlist type near its top changes from EVENT to VOD
  // and the entries get sorted. header_ is consulted only once a rewrite has set it.
  const bool whole = !started_ || closing || std::ranges::any_of(batch, [&](const auto& s) {
    return !header_.Covers(RefOf(s));
  });
  Status st = whole ? rewrite(batch, closing, folder) : append(batch);
  std::lock_guard lock(mu_);
  if (st) {
    if (closing) pending_close_ = false;
    return;
  }
  logger_.Warn("failed to write recording playlist", {{"path", Path()}, {"error", st.error()}});
  // A file taken away is written whole again: what it listed is lost to it,
  // not to the journal.
  if (!whole && Is(st.error(), kNotExist)) started_ = false;
  // The next segment or flush tries again with them.
  for (auto& s : batch) waiting_.try_emplace({s.epoch, s.sequence}, std::move(s));
}

Status RecordingPlaylist::rewrite(const std::vector<RecordedSegment>& batch, bool closed,
                                  utils::FolderSync folder) {
  std::vector<RecordedSegment> all;
  // Until this run has written the file, one already at the path is not read, and its entries are
  // replaced by the batch.
  if (started_) {
    // The file is the record of what this run listed; reading it back once
    // per header change keeps nothing of it in memory meanwhile.
    auto text = utils::ReadFile(Path());
    if (!text) return Fail(text.error());
    auto listed = ParseRecordingPlaylist(*text);
    if (!listed) return Fail(listed.error());
    all = std::move(listed->segments);
  }
  // The batch goes after what was listed, so that SortUnique lets a segment recorded again win
  // over its older entry.
  all.insert(all.end(), batch.begin(), batch.end());
  RenderedPlaylist whole = RenderWholePlaylist(std::move(all), closed, options_.iframes_only);
  // The state below changes only after the file has been replaced; on failure it still describes
  // the old file, and the caller puts the batch back.
  if (auto st = utils::ReplaceFile(Path(), whole.text, 0666, folder); !st) return st;
  started_ = true;
  header_ = whole.header;
  lines_ = std::move(whole.lines);
  return Ok();
}

Status RecordingPlaylist::append(const std::vector<RecordedSegment>& batch) {
  // Works on a copy, so that a failed append leaves lines_ where it stood and the retry renders
  // the same tags again.
  PlaylistLines lines = lines_;
  std::string text;
  for (const auto& s : batch) lines.Append(text, RefOf(s));
  if (auto st = utils::AppendFile(Path(), text); !st) return st;
  lines_ = std::move(lines);
  return Ok();
}

namespace {

// A value for a quoted attribute: a quoted string holds no quote and no line break.
std::string Quotable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '"' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The label of a "<label>/recording.m3u8" URI, or nothing.
std::optional<std::string> LabelOfUri(std::string_view line) {
  static const std::string suffix = fmt::format("/{}", kRecordingPlaylistName);
  // Unescaped before the checks, so an encoded slash counts as a slash: "a%2Fb/recording.m3u8"
  // gives the label "a/b", which is refused below.
  std::string uri = UnescapeUri(line);
  if (!uri.ends_with(suffix)) return std::nullopt;
  std::string label = uri.substr(0, uri.size() - suffix.size());
  if (!IsPlainFileName(label)) return std::nullopt;
  return label;
}

}  // namespace

std::string RenderEventIndex(const std::vector<IndexedVariant>& variants,
                             const std::vector<IndexedRendition>& audio) {
  // RESOLUTION is written without quotes, so only text that is digits, 'x' and digits throughout
  // is let in; anything else leaves the attribute out.
  static const std::regex kDecimalResolution("[0-9]+x[0-9]+");
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
  const auto is_subtitles = [](const IndexedRendition& r) { return r.type == kSubtitlesType; };
  for (const IndexedRendition& r : audio) {
    if (is_subtitles(r) && r.label.empty()) continue;
    // Any type other than SUBTITLES is written as audio.
    out += fmt::format("#EXT-X-MEDIA:TYPE={},GROUP-ID=\"{}\",NAME=\"{}\"",
                       is_subtitles(r) ? kSubtitlesType : kAudioType, Quotable(r.group),
                       Quotable(r.name));
    if (!r.language.empty()) out += fmt::format(",LANGUAGE=\"{}\"", Quotable(r.language));
    // A default rendition is one a player may choose on its own.
    out += fmt::format(",DEFAULT={},AUTOSELECT={}", r.is_default ? "YES" : "NO",
                       r.is_default || r.autoselect ? "YES" : "NO");
    if (!r.channels.empty()) out += fmt::format(",CHANNELS=\"{}\"", Quotable(r.channels));
    if (!r.label.empty()) {
      out += fmt::format(",URI=\"{}/{}\"", EscapeUri(r.label), kRecordingPlaylistName);
    }
    out += "\n";
  }
  for (const IndexedVariant& v : variants) {
    if (v.iframe) {
      // An I-frame stream names its playlist in the tag, and has no audio.
      out += fmt::format("#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH={}", v.bandwidth);
      if (std::regex_match(v.resolution, kDecimalResolution)) {
        out += fmt::format(",RESOLUTION={}", v.resolution);
      }
      out += fmt::format(",URI=\"{}/{}\"\n", EscapeUri(v.label), kRecordingPlaylistName);
      continue;
    }
    out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", v.bandwidth);
    if (std::regex_match(v.resolution, kDecimalResolution)) {
      out += fmt::format(",RESOLUTION={}", v.resolution);
    }
    // `audio` holds both kinds of rendition, so the type is compared as well as the group: a
    // subtitles group of the same name does not count.
    if (!v.audio.empty() && std::ranges::any_of(audio, [&](const IndexedRendition& r) {
          return !is_subtitles(r) && r.group == v.audio;
        })) {
      out += fmt::format(",AUDIO=\"{}\"", Quotable(v.audio));
    }
    // Asks for a label too, because subtitles without one were skipped above and their group may
    // not be in the text.
    if (!v.subtitles.empty() && std::ranges::any_of(audio, [&](const IndexedRendition& r) {
          return is_subtitles(r) && !r.label.empty() && r.group == v.subtitles;
        })) {
      out += fmt::format(",SUBTITLES=\"{}\"", Quotable(v.subtitles));
    }
    out += fmt::format("\n{}/{}\n", EscapeUri(v.label), kRecordingPlaylistName);
  }
  return out;
}

// Audio and subtitles come back in separate lists, while RenderEventIndex takes both in one: join
// them before writing a parsed index again.
Result<EventIndex> ParseEventIndex(std::string_view text) {
  EventIndex index;
  // The variant whose #EXT-X-STREAM-INF was read and whose URI line is still to come. Other tags
  // and comments in between leave it waiting.
  std::optional<IndexedVariant> pending;
  auto st = ForEachLine(text, [&](std::string_view line) {
    if (line.starts_with("#EXT-X-MEDIA:")) {
      IndexedRendition r;
      bool audio = false;
      bool subtitles = false;
      // Stays true when there is no URI, which is how audio carried by the variants themselves is
      // kept. A URI that is not "<label>/recording.m3u8" turns it false.
      bool usable = true;
      for (auto& a : hls::ParseAttributes(line.substr(13))) {
        if (a.name == "TYPE") {
          audio = a.value == kAudioType;
          subtitles = a.value == kSubtitlesType;
        } else if (a.name == "GROUP-ID") {
          r.group = std::move(a.value);
        } else if (a.name == "NAME") {
          r.name = std::move(a.value);
        } else if (a.name == "LANGUAGE") {
          r.language = std::move(a.value);
        } else if (a.name == "CHANNELS") {
          r.channels = std::move(a.value);
        } else if (a.name == "DEFAULT") {
          r.is_default = a.value == "YES";
        } else if (a.name == "AUTOSELECT") {
          r.autoselect = a.value == "YES";
        } else if (a.name == "URI") {
          auto label = LabelOfUri(a.value);
          usable = label.has_value();
          if (label) r.label = std::move(*label);
        }
      }
      // Decided after the loop, since attributes may come in any order. TYPE sets both flags
      // together, so at most one holds and `r` is moved from only once.
      if (audio && usable) index.audio.push_back(std::move(r));
      if (subtitles && usable && !r.label.empty()) {
        r.type = kSubtitlesType;
        index.subtitles.push_back(std::move(r));
      }
    } else if (line.starts_with("#EXT-X-I-FRAME-STREAM-INF:")) {
      std::string_view attrs = line.substr(26);
      IndexedVariant v;
      uint64_t bandwidth = 0;
      // A missing, malformed or too large value leaves bandwidth at 0 and the variant is still
      // listed: 4294967295 is taken, 4294967296 is not.
      if (ParseUint(AttributeValue(attrs, "BANDWIDTH"), bandwidth) &&
          bandwidth <= std::numeric_limits<uint32_t>::max()) {
        v.bandwidth = static_cast<uint32_t>(bandwidth);
      }
      v.resolution = std::string(AttributeValue(attrs, "RESOLUTION"));
      v.iframe = true;
      if (auto label = LabelOfUri(AttributeValue(attrs, "URI"))) {
        v.label = std::move(*label);
        index.variants.push_back(std::move(v));
      }
      // An I-frame stream has its URI in the tag, so a URI line after it belongs to no earlier
      // #EXT-X-STREAM-INF.
      pending.reset();
    } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
      std::string_view attrs = line.substr(18);
      uint64_t bandwidth = 0;
      // Replaces a variant still waiting: of two such tags in a row, the URI line goes to the
      // second.
      pending = IndexedVariant{};
      if (ParseUint(AttributeValue(attrs, "BANDWIDTH"), bandwidth) &&
          bandwidth <= std::numeric_limits<uint32_t>::max()) {
        pending->bandwidth = static_cast<uint32_t>(bandwidth);
      }
      pending->resolution = std::string(AttributeValue(attrs, "RESOLUTION"));
      for (auto& a : hls::ParseAttributes(attrs)) {
        if (a.name == "AUDIO") pending->audio = std::move(a.value);
        if (a.name == "SUBTITLES") pending->subtitles = std::move(a.value);
      }
    } else if (!line.starts_with('#')) {
      if (pending) {
        if (auto label = LabelOfUri(line)) {
          pending->label = std::move(*label);
          index.variants.push_back(std::move(*pending));
        }
      }
      // Reset even if the URI was refused, so one tag never serves two URI lines.
      pending.reset();
    }
  });
  if (!st) return Fail(st.error());
  return index;
}

Result<std::vector<IndexedVariant>> ReadEventIndex(std::string_view text) {
  auto index = ParseEventIndex(text);
  if (!index) return Fail(index.error());
  return std::move(index->variants);
}

// The index is written whole each time: a variant or rendition not passed is no longer in the
// file.
Status WriteEventIndex(const std::string& event_dir, const std::vector<IndexedVariant>& variants,
                       const std::vector<IndexedRendition>& audio) {
  return utils::ReplaceFile(utils::SafeJoin(event_dir, {kEventIndexName}),
                            RenderEventIndex(variants, audio));
}

}  // namespace segmill::archive

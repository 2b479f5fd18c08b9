/*
 * Turns playlist text, arriving in chunks cut at arbitrary points, into recorded segments appended
 * to the caller's vector. Feed cuts the text into lines and keeps an unfinished tail for the next
 * call; Finish must come last, since it reads a tail that no newline ended. Tags only update state
 * in the reader, and a URI line turns that state into a segment. Once the header check has failed,
 * every later call fails too.
 */
#include "pkg/archive/playlist_reader.h"

#include <charconv>
#include <cmath>

#include "pkg/archive/playlist_text.h"
#include "pkg/hls/attributes.h"

namespace segmill::archive {

namespace {

constexpr std::string_view kNoHeader = "not a playlist: no #EXTM3U";

// The seconds of an #EXTINF value ("2.000," or "2"); 0 when unreadable.
double ParseDuration(std::string_view value) {
  value = Trim(value.substr(0, value.find(',')));
  double seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number must fill the whole text, so "2.0s" gives 0. from_chars also accepts "inf" and
  // "nan", hence the finite check.
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
      seconds < 0) {
    return 0;
  }
  return seconds;
}

}  // namespace

Status PlaylistReader::Feed(std::string_view chunk, std::vector<RecordedSegment>& out) {
  if (failed_) return Fail(std::string(kNoHeader));
  // The kept line is completed by the first '\n' of the chunk; the lines
  // after it are read in place, and only a new incomplete tail is copied.
  size_t nl = chunk.find('\n');
  if (nl == std::string_view::npos) {
    partial_.append(chunk);
    return Ok();
  }
  if (!partial_.empty()) {
    partial_.append(chunk.substr(0, nl));
    line(partial_, out);
    partial_.clear();
  } else {
    line(chunk.substr(0, nl), out);
  }
  chunk.remove_prefix(nl + 1);
  while (!failed_ && (nl = chunk.find('\n')) != std::string_view::npos) {
    line(chunk.substr(0, nl), out);
    chunk.remove_prefix(nl + 1);
  }
  if (failed_) return Fail(std::string(kNoHeader));
  partial_.assign(chunk);
  return Ok();
}

Status PlaylistReader::Finish(std::vector<RecordedSegment>& out) {
  if (!failed_ && !partial_.empty()) {
    line(partial_, out);
    partial_.clear();
  }
  // Input that was empty or all blank lines never set header_, so it fails here although no line
  // was rejected.
  if (failed_ || !header_) return Fail(std::string(kNoHeader));
  return Ok();
}

void PlaylistReader::line(std::string_view text, std::vector<RecordedSegment>& out) {
  std::string_view line = Trim(text);
  if (line.empty()) return;
  if (!header_) {
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    header_ = line.starts_with("#EXTM3U");
    failed_ = !header_;
    return;
  }
  uint64_t n = 0;
  if (line.starts_with("#EXT-X-MAP:")) {
    init_.clear();
    for (const auto& a : hls::ParseAttributes(line.substr(11))) {
      if (a.name == "URI") {
        init_ = UnescapeUri(a.value);
        break;
      }
    }
    // Holds until the next map tag: while it is false, the segments that follow are left out.
    init_usable_ = IsPlainFileName(init_);
  } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
    if (ParseUint(line.substr(22), n)) next_ = n;
  } else if (line.starts_with(kSequenceComment)) {
    // Overrides the running count: with next_ at 7, a comment carrying 12 makes the next segment
    // 12 and the one after it 13. An unreadable number leaves the count alone.
    if (ParseUint(line.substr(kSequenceComment.size()), n)) next_ = n;
  } else if (line.starts_with(kEpochComment)) {
    if (ParseUint(line.substr(kEpochComment.size()), n)) epoch_ = n;
  } else if (line.starts_with("#EXTINF:")) {
    duration_ = ParseDuration(line.substr(8));
  } else if (line == "#EXT-X-DISCONTINUITY") {
    discontinuity_ = true;
  } else if (line == "#EXT-X-GAP") {
    gap_ = true;
  } else if (line == "#EXT-X-ENDLIST") {
    closed_ = true;
  } else if (line == "#EXT-X-I-FRAMES-ONLY") {
    iframes_ = true;
  } else if (!line.starts_with('#')) {
    std::string file = UnescapeUri(line);
    if (IsPlainFileName(file) && init_usable_) {
      out.push_back({next_, duration_, std::move(file), discontinuity_, init_, epoch_, gap_});
    }
    // A segment left out still uses up its number, so those after it keep theirs. Epoch and init
    // section carry over; the fields below belong to one segment only.
    ++next_;
    duration_ = 0;
    discontinuity_ = false;
    gap_ = false;
  }
}

}  // namespace segmill::archive

/*
 * Turns the recorded WebVTT segments of one folder into a single WebVTT document whose times count
 * from a chosen video segment. The event index gives the folder for a video label, the folder's
 * recording playlist gives the segments in order, and their durations give the offset that is
 * subtracted from the cues when they are joined. The offset sum stops at the first segment that is
 * not earlier, so it needs the epoch and sequence order that the folder reader produces.
 */
#include "pkg/processing/subtitles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::processing {

std::vector<SubtitleSegment> ReadSubtitleFolder(const std::string& dir) {
  std::vector<SubtitleSegment> segments;
  auto text = utils::ReadFile(utils::SafeJoin(dir, {archive::kRecordingPlaylistName}));
  if (!text) return segments;
  auto contents = archive::ParseRecordingPlaylist(*text);
  if (!contents) return segments;
  // The sort must be stable: entries with equal epoch and sequence keep their playlist order,
  // which lets the loop below treat the last one as the later entry.
  std::ranges::stable_sort(contents->segments, {}, [](const archive::RecordedSegment& s) {
    return std::pair(s.epoch, s.sequence);
  });
  for (const auto& s : contents->segments) {
    if (s.gap) continue;
    // Of a number listed twice, the later entry stays.
    if (!segments.empty() && segments.back().epoch == s.epoch &&
        segments.back().sequence == s.sequence) {
      segments.pop_back();
    }
    auto body = utils::ReadFile(utils::SafeJoin(dir, {s.file}));
    // A file that cannot be read still gets an entry, so its duration keeps counting in
    // SubtitleOffset.
    segments.push_back({s.epoch, s.sequence, s.duration, body ? std::move(*body) : ""});
  }
  return segments;
}

// The first variant with the label decides the group. Within it the first default rendition wins,
// else the first one with a label: for "en" and then "fr" marked default, the result is "fr".
std::optional<std::string> SubtitleFolderFor(const archive::EventIndex& index,
                                             std::string_view video_label) {
  std::string group;
  for (const auto& v : index.variants) {
    if (v.label == video_label) {
      group = v.subtitles;
      break;
    }
  }
  if (group.empty()) return std::nullopt;
  const archive::IndexedRendition* chosen = nullptr;
  for (const auto& r : index.subtitles) {
    if (r.group != group || r.label.empty()) continue;
    if (chosen == nullptr) chosen = &r;
    if (r.is_default) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->label;
}

double SubtitleOffset(const std::vector<SubtitleSegment>& segments, uint64_t epoch,
                      uint64_t sequence) {
  if (segments.empty()) return 0;
  const SubtitleSegment& first = segments.front();
  // Time before the first listed segment is estimated by taking each earlier number to be as long
  // as this one. With first sequence 10, durations of 4 s and a target of 12 in the same epoch,
  // the result is 40 + 4 + 4 = 48.
  double offset = static_cast<double>(first.sequence) * first.duration;
  for (const SubtitleSegment& s : segments) {
    if (std::tie(s.epoch, s.sequence) >= std::tie(epoch, sequence)) break;
    offset += s.duration;
  }
  return offset;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "[hh:]mm:ss.ttt" in seconds; nothing when it is no timestamp.
std::optional<double> ParseTimestamp(std::string_view text) {
  double total = 0;
  int parts = 0;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    double value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be a number, so an empty part or trailing text fails. from_chars also
    // accepts "inf" and "nan", hence the finite check.
    if (ec != std::errc() || end != part.data() + part.size() || value < 0 ||
        !std::isfinite(value)) {
      return std::nullopt;
    }
    // Each colon moves the total up one unit: "01:01:02.5" goes 1, 61, 3662.5.
    total = total * 60 + value;
    ++parts;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts < 2 || parts > 3) return std::nullopt;
  return total;
}

std::string FormatTimestamp(double seconds) {
  // Rounding to whole milliseconds before splitting lets carries through: 59.9996 becomes
  // 00:01:00.000, not 60 seconds.
  auto ms = static_cast<int64_t>(std::llround(seconds * 1000));
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// The ordering over all fields is what lets JoinWebVtt keep cues in a set and spot exact repeats.
struct Cue {
  double start;
  double end;
  std::string settings;
  std::string payload;
  auto operator<=>(const Cue&) const = default;
};

// The cues of one document; nothing when it is no WebVTT.
std::optional<std::vector<Cue>> CuesOf(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("WEBVTT")) return std::nullopt;
  std::vector<std::string_view> block;
  std::vector<Cue> cues;
  bool header = true;  // the first block is the header (X-TIMESTAMP-MAP and the like)
  const auto end_block = [&] {
    if (header) {
      header = false;
    } else {
      // A cue: an optional identifier, then its timing line, then its text.
      for (size_t i = 0; i < block.size() && i < 2; ++i) {
        // Only the first two lines may hold the timing, so an arrow further down stays payload,
        // and a block without one there, such as a longer note, yields no cue.
        const size_t arrow = block[i].find("-->");
        if (arrow == std::string_view::npos) continue;
        const std::string_view after = Trim(block[i].substr(arrow + 3));
        const size_t space = after.find_first_of(" \t");
        auto start = ParseTimestamp(Trim(block[i].substr(0, arrow)));
        auto end = ParseTimestamp(after.substr(0, space));
        if (!start || !end) break;
        Cue cue{*start, *end,
                space == std::string_view::npos ? "" : std::string(Trim(after.substr(space))), ""};
        for (size_t j = i + 1; j < block.size(); ++j) {
          if (!cue.payload.empty()) cue.payload += '\n';
          cue.payload += block[j];
        }
        cues.push_back(std::move(cue));
        break;
      }
    }
    block.clear();
  };
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) {
      if (!block.empty() || header) end_block();
      continue;
    }
    block.push_back(line);
  }
  // The last block may end with the text instead of a blank line.
  if (!block.empty()) end_block();
  return cues;
}

}  // namespace

std::string JoinWebVtt(const std::vector<SubtitleSegment>& segments, double offset) {
  std::string out = "WEBVTT\n";
  std::set<Cue> written;
  for (const SubtitleSegment& segment : segments) {
    auto cues = CuesOf(segment.text);
    if (!cues) continue;
    for (Cue& cue : *cues) {
      // With offset 48, a cue from 47 to 50 becomes 0 to 2, while one from 44 to 47 ends at -1 and
      // is dropped below.
      cue.start = std::max(0.0, cue.start - offset);
      cue.end -= offset;
      if (cue.end <= cue.start) continue;
      // A cue repeated in several segments is written once, provided its times, settings and text
      // all match.
      if (!written.insert(cue).second) continue;
      out += fmt::format("\n{} --> {}", FormatTimestamp(cue.start), FormatTimestamp(cue.end));
      if (!cue.settings.empty()) out += " " + cue.settings;
      out += "\n" + cue.payload + "\n";
    }
  }
  return out;
}

}  // namespace segmill::processing

#include "pkg/processing/segments.h"

#include <array>
#include <cstdint>
#include <utility>

#include "pkg/media/naming.h"

namespace segmill::processing {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 8> kRanks = {{
    {"1080p", 1},
    {"720p", 2},
    {"540p", 3},
    {"480p", 4},
    {"450p", 5},
    {"360p", 6},
    {"270p", 7},
    {"240p", 8},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int ResolutionRank(std::string_view resolution) {
  for (const auto& [name, rank] : kRanks) {
    if (name == resolution) return rank;
  }
  return 0;
}

bool IsResolutionName(std::string_view name) {
  if (name.size() < 2 || name.back() != 'p') return false;
  for (char c : name.substr(0, name.size() - 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsSegmentFileName(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 't' || tail[1] == 'T') &&
         (tail[2] == 's' || tail[2] == 'S') && !media::IsInitSectionName(name);
}

Result<int64_t> ParseSequenceNumber(std::string_view name) { return media::SequenceFromName(name); }

void KeepPreferred(SegmentMap& segments, SegmentInfo segment) {
  auto it = segments.find(segment.SeqNo);
  if (it != segments.end() &&
      ResolutionRank(it->second.Resolution) >= ResolutionRank(segment.Resolution)) {
    return;
  }
  int64_t seq = segment.SeqNo;
  segments.insert_or_assign(seq, std::move(segment));
}

}  // namespace segmill::processing

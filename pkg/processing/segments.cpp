/*
 * Ranks picture folders and merges their candidates into one segment per key. ChooseSegments first
 * decides whether the folders may be mixed, then feeds the allowed ones through KeepPreferred,
 * which settles each key by ResolutionRank. The other functions judge text: the preference
 * setting, folder names and file names.
 */
#include "pkg/processing/segments.h"

#include <array>
#include <cstdint>
#include <utility>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/naming.h"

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

Result<Prefer> ParsePrefer(std::string_view text) {
  if (text.empty() || text == "tallest") return Prefer::kTallest;
  if (text == "smallest") return Prefer::kSmallest;
  return Fail(fmt::format("PROCESS_PREFER must be \"tallest\" or \"smallest\", not \"{}\"", text));
}

int64_t ResolutionRank(std::string_view resolution, Prefer prefer) {
  if (prefer == Prefer::kTallest) {
    // Clamped before the cast, so a height above INT64_MAX can't turn into a negative rank.
    return static_cast<int64_t>(std::min<uint64_t>(archive::LabelHeight(resolution), INT64_MAX));
  }
  for (const auto& [name, rank] : kRanks) {
    if (name == resolution) return rank;
  }
  return 0;
}

bool IsResolutionName(std::string_view name) {
  // The size check keeps a lone "p" from passing as a name without digits.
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
         (tail[2] == 's' || tail[2] == 'S') && !archive::IsInitSectionName(name);
}

Result<int64_t> ParseSequenceNumber(std::string_view name) {
  return archive::SequenceFromName(name);
}

void KeepPreferred(SegmentMap& segments, SegmentInfo segment, Prefer prefer) {
  auto it = segments.find(KeyOf(segment));
  if (it != segments.end() &&
      ResolutionRank(it->second.Resolution, prefer) >= ResolutionRank(segment.Resolution, prefer)) {
    return;
  }
  // The key is taken before the move empties `segment`.
  const SegmentKey key = KeyOf(segment);
  segments.insert_or_assign(key, std::move(segment));
}

SegmentMap ChooseSegments(const std::map<std::string, std::vector<SegmentInfo>>& by_folder,
                          Prefer prefer) {
  // Unset until the first folder with segments gives its epochs, which the later ones are compared
  // with; {0} against {0, 1} clears `lined_up`.
  std::optional<std::set<int64_t>> epochs;
  bool lined_up = true;
  const std::string* best = nullptr;
  for (const auto& [folder, segments] : by_folder) {
    if (segments.empty()) continue;
    std::set<int64_t> mine;
    for (const SegmentInfo& s : segments) mine.insert(s.Epoch);
    if (epochs && *epochs != mine) lined_up = false;
    if (!epochs) epochs = std::move(mine);
    if (best == nullptr) {
      best = &folder;
      continue;
    }
    const auto& held = by_folder.at(*best);
    // Count decides first, rank only on a tie: 98 files of 1080p lose to 100 of 720p. If the ranks
    // tie too, the folder earlier in the map stays.
    if (segments.size() > held.size() ||
        (segments.size() == held.size() &&
         ResolutionRank(folder, prefer) > ResolutionRank(*best, prefer))) {
      best = &folder;
    }
  }
  SegmentMap chosen;
  for (const auto& [folder, segments] : by_folder) {
    // Comparing addresses works because both loops bind to the keys of the same unchanged map.
    if (!lined_up && &folder != best) continue;
    for (const SegmentInfo& s : segments) KeepPreferred(chosen, s, prefer);
  }
  return chosen;
}

}  // namespace segmill::processing

/*
 * Turns stream attributes into folder and file names and reads such names back. AssignLabels works
 * per master: it groups variants by HeightLabel, ranks each group by bandwidth and passes every
 * candidate to UniqueLabel, which records the result in the caller's `taken` set. Sharing one set
 * across calls is what keeps names apart within an event. SegmentFileName and ParseSegmentFileName
 * are the two directions of one format, so a change to either needs the other. Apart from `taken`,
 * no state is carried between calls.
 */
#include "pkg/archive/layout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "pkg/archive/naming.h"

namespace segmill::archive {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters change; other bytes, UTF-8 ones included, pass through, so "É" and "é" still
// count as different labels.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLabelByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' || c == '_' ||
         c == '-';
}

// The bounds are inclusive: 3000000 gives "720p", 2999999 gives "480p". A bandwidth of 0 lands in
// "240p".
std::string BandwidthLabel(uint32_t bw) {
  if (bw >= 5'000'000) return "1080p";
  if (bw >= 3'000'000) return "720p";
  if (bw >= 1'500'000) return "480p";
  if (bw >= 800'000) return "360p";
  return "240p";
}

// The label names a folder inside the event, so it must stay one plain name:
// "1x../../etc" would otherwise write outside the event.
bool IsSafeLabel(std::string_view label) {
  if (label.empty() || label == "." || label == ".." || label.size() > kMaxLabel) return false;
  for (char c : label) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
    // names would be refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// "<second>p" when RESOLUTION splits at lower-case 'x' into exactly two parts.
std::optional<std::string> ResolutionText(const VariantTraits& variant) {
  const std::string& r = variant.resolution;
  if (r.empty()) return std::nullopt;
  const size_t x = r.find('x');
  if (x == std::string::npos || r.find('x', x + 1) != std::string::npos) return std::nullopt;
  return r.substr(x + 1) + "p";
}

bool ParseUint(std::string_view text, uint64_t& out) {
  // all_of holds for an empty text, hence the separate test. A number past 64 bits passes the
  // digit test but from_chars reports it out of range, so it is refused rather than wrapped.
  if (text.empty() || !std::ranges::all_of(text, IsDigit)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits "name.ext" at its last dot; a leading dot is no extension.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) {
  // The extension keeps its dot: "a.b.ts" splits into "a.b" and ".ts". Both parts are views into
  // `name`, which must outlive them.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string HeightLabel(const VariantTraits& variant) {
  if (auto label = ResolutionText(variant); label && IsSafeLabel(*label)) return *label;
  return BandwidthLabel(variant.bandwidth);
}

// False when RESOLUTION is absent or does not split in two, although HeightLabel falls back to the
// bandwidth then too.
bool ResolutionLabelUnusable(const VariantTraits& variant) {
  auto label = ResolutionText(variant);
  return label && !IsSafeLabel(*label);
}

std::vector<std::string> AssignLabels(const std::vector<VariantTraits>& variants,
                                      std::set<std::string>& taken) {
  std::vector<std::string> labels(variants.size());
  // Per base label, the variants that want it, highest bandwidth first (the
  // first listed among equals), so the best of a ladder keeps the plain name.
  std::map<std::string, std::vector<size_t>> wanting;
  for (size_t i = 0; i < variants.size(); ++i) {
    std::string base = HeightLabel(variants[i]);
    // The suffix joins the grouping key, so an I-frame stream never competes with a normal variant
    // for the plain "720p".
    if (variants[i].iframe) base += "-iframe";
    wanting[base].push_back(i);
  }
  struct Want {
    size_t variant;
    std::string label;
    bool plain;  // the base label itself, not a bandwidth-suffixed one
  };
  std::vector<Want> order;
  for (auto& [base, who] : wanting) {
    std::stable_sort(who.begin(), who.end(), [&variants](size_t a, size_t b) {
      return variants[a].bandwidth > variants[b].bandwidth;
    });
    for (size_t k = 0; k < who.size(); ++k) {
      std::string wanted = base;
      if (k > 0) {
        // "720p-1500k", "720p-1500k-iframe": the kilobits go with the height.
        const std::string height = HeightLabel(variants[who[k]]);
        wanted = fmt::format("{}-{}k{}", height, variants[who[k]].bandwidth / 1000,
                             variants[who[k]].iframe ? "-iframe" : "");
      }
      order.push_back({who[k], std::move(wanted), k == 0});
    }
  }
  // The plain labels are claimed before any suffixed one, whatever the order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Want& a, const Want& b) { return a.plain && !b.plain; });
  for (Want& want : order) {
    // Adding "-iframe" or the kilobits can push a label past the limit, and UniqueLabel tries its
    // input uncut first, so the cut has to come before it.
    if (want.label.size() > kMaxLabel) want.label.resize(kMaxLabel);
    // `order` is sorted for claiming names; storing by variant index puts the labels back in the
    // order of the input.
    labels[want.variant] = UniqueLabel(want.label, taken, "-");
  }
  return labels;
}

std::string RenditionLabel(std::string_view kind, std::string_view group, std::string_view name) {
  // The prefix keeps it from starting with a dot (a hidden name, which the
  // transfer never moves) or being "." or "..".
  std::string label = fmt::format("{}_{}_{}", kind, group, name);
  // Works byte by byte, so a two-byte UTF-8 letter becomes "__". Different names can therefore end
  // up with the same label; uniqueness is left to UniqueLabel.
  for (char& c : label) {
    if (!IsLabelByte(c)) c = '_';
  }
  if (label.size() > kMaxLabel) label.resize(kMaxLabel);
  return label;
}

std::string UniqueLabel(const std::string& label, std::set<std::string>& taken,
                        std::string_view sep) {
  std::string candidate = label;
  // With "audio_a_en" taken, "audio_a_EN" becomes "audio_a_EN_2", and "audio_a_en_2" is what
  // `taken` receives.
  for (int k = 2; taken.contains(Lower(candidate)); ++k) {
    const std::string suffix = fmt::format("{}{}", sep, k);
    // The stem gives way, not the number: a 64-byte label with "_2" keeps its first 62 bytes.
    candidate = label.substr(0, kMaxLabel - suffix.size()) + suffix;
  }
  taken.insert(Lower(candidate));
  return candidate;
}

bool IsHeightLabel(std::string_view label) {
  // The length test keeps a bare "p" out, since all_of is true for no digits.
  return label.size() >= 2 && label.back() == 'p' &&
         std::ranges::all_of(label.substr(0, label.size() - 1), IsDigit);
}

bool IsJoinedLabel(std::string_view label) {
  return IsHeightLabel(label) || label == kUnknownLabel;
}

uint64_t LabelHeight(std::string_view label) {
  uint64_t height = 0;
  if (!IsHeightLabel(label) || !ParseUint(label.substr(0, label.size() - 1), height)) return 0;
  return height;
}

bool IsMediaExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 15> kExtensions = {
      "ts",   "m4s", "mp4", "m4v", "m4a", "m4i", "cmfv",  "cmfa",
      "cmft", "aac", "ac3", "ec3", "mp3", "vtt", "webvtt"};
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return std::ranges::find(kExtensions, Lower(ext)) != kExtensions.end();
}

std::string MediaExtension(std::string_view url) {
  const std::string base = UrlBaseName(url);
  const std::string_view ext = SplitExtension(base).second;
  if (ext.size() > 1 && IsMediaExtension(ext)) return std::string(ext);
  return ".ts";
}

std::string SegmentFileName(const SegmentId& id, std::string_view ext) {
  if (id.epoch == 0) return fmt::format("seg_{}{}", id.sequence, ext);
  return fmt::format("seg_e{}_{}{}", id.epoch, id.sequence, ext);
}

std::optional<SegmentId> ParseSegmentFileName(std::string_view name) {
  // Tested first because the digits in an init section's hash could otherwise pass for a sequence
  // number below.
  if (IsInitSectionName(name)) return std::nullopt;
  const std::string_view stem = SplitExtension(name).first;
  if (stem.starts_with("seg_")) {
    std::string_view rest = stem.substr(4);
    SegmentId id;
    if (rest.starts_with('e')) {
      // For "seg_e2_17.ts", `rest` is "e2_17" and gives epoch 2, sequence 17. If either part
      // fails, the fallback below builds a new id, so a half-read epoch is dropped.
      const size_t sep = rest.find('_');
      if (sep != std::string_view::npos && ParseUint(rest.substr(1, sep - 1), id.epoch) &&
          ParseUint(rest.substr(sep + 1), id.sequence)) {
        return id;
      }
    } else if (ParseUint(rest, id.sequence)) {
      return id;
    }
  }
  auto seq = SequenceFromName(name);
  if (!seq || *seq < 0) return std::nullopt;
  return SegmentId{0, static_cast<uint64_t>(*seq)};
}

std::optional<EventEntry> EntryOf(std::string_view relative) {
  const auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos;
  };
  const size_t slash = relative.find('/');
  if (slash == std::string_view::npos) {
    if (!plain(relative)) return std::nullopt;
    return EventEntry{"", std::string(relative)};
  }
  const std::string_view label = relative.substr(0, slash);
  const std::string_view file = relative.substr(slash + 1);
  // The split is at the first slash, so in "720p/a/b" the file part is "a/b" and is refused here.
  if (!plain(label) || !plain(file)) return std::nullopt;
  return EventEntry{std::string(label), std::string(file)};
}

std::string ManifestSequence(const SegmentId& id) {
  if (id.epoch == 0) return std::to_string(id.sequence);
  return fmt::format("e{}:{}", id.epoch, id.sequence);
}

std::string SharePath(std::string_view event, std::string_view label, std::string_view file) {
  // An empty label needs its own form, or the path would hold a double slash.
  if (label.empty()) return fmt::format("{}/{}", event, file);
  return fmt::format("{}/{}/{}", event, label, file);
}

}  // namespace segmill::archive

#include "pkg/archive/naming.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/text/decimal.h"

namespace segmill::archive {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the number starts in a name shaped like media_0042.ts.
constexpr size_t kShapePrefix = 6;
// Extensions longer than this are taken as part of the name itself.
constexpr size_t kMaxExtension = 8;

// Splits "name.ext" at its last dot. A leading dot is not an extension.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension + 1) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// A decimal number with an optional sign and nothing else; nullopt when the
// text is not one, an error when it does not fit.
std::optional<Result<int64_t>> Decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, IsDigit)) return std::nullopt;
  return ParseDecimal(text);
}

}  // namespace

uint64_t StableHash(std::string_view bytes, uint64_t seed) {
  // FNV-1a.
  for (unsigned char c : bytes) seed = (seed ^ c) * 0x100000001b3ULL;
  return seed;
}

std::string UrlBaseName(std::string_view absolute_url) {
  std::string_view s = absolute_url;
  if (auto cut = s.find_first_of("?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // "http://host" has no path element at all.
  if (auto scheme = s.find("://");
      scheme != std::string_view::npos && s.find('/', scheme + 3) == std::string_view::npos) {
    return {};
  }
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s == "." || s == "..") return {};
  return std::string(s);
}

Result<int64_t> SequenceFromName(std::string_view name) {
  const std::string_view stem = SplitExtension(name).first;
  if (stem.size() > kShapePrefix && !IsDigit(stem[kShapePrefix - 1])) {
    if (auto shaped = Decimal(stem.substr(kShapePrefix))) return *shaped;
  }
  size_t end = stem.size();
  while (end > 0 && !IsDigit(stem[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && IsDigit(stem[begin - 1])) --begin;
  if (begin == end) {
    return Fail(fmt::format("segment name \"{}\" holds no sequence number", name));
  }
  return *Decimal(stem.substr(begin, end - begin));
}

namespace {

constexpr std::string_view kInitPrefix = "init_";
constexpr size_t kInitHashDigits = 16;

bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Extensions an init section keeps from its source name, lower-cased; the
// transfer moves every one of them.
bool IsInitExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view known :
       {".mp4", ".m4s", ".m4v", ".m4a", ".m4i", ".cmfv", ".cmfa", ".cmft", ".ts"}) {
    if (lower == known) return true;
  }
  return false;
}

}  // namespace

std::string InitSectionName(std::string_view absolute_url,
                            const std::optional<hls::ByteRange>& range) {
  uint64_t hash = StableHash(absolute_url);
  if (range) hash = StableHash(fmt::format("\n{}@{}", range->length, range->offset), hash);
  const std::string base = UrlBaseName(absolute_url);
  const std::string_view ext = SplitExtension(base).second;
  std::string name = fmt::format("{}{:016x}", kInitPrefix, hash);
  name += IsInitExtension(ext) ? ext : std::string_view(".mp4");
  return name;
}

bool IsInitSectionName(std::string_view name) {
  constexpr size_t dot = kInitPrefix.size() + kInitHashDigits;
  if (name.size() <= dot || !name.starts_with(kInitPrefix) || name[dot] != '.') return false;
  for (char c : name.substr(kInitPrefix.size(), kInitHashDigits)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

}  // namespace segmill::archive

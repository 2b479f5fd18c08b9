#include "pkg/hls/m3u8.h"

#include <array>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

#include "pkg/hls/attributes.h"

namespace segmill::hls {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "#EXTM3U";

// Which kind of playlist a tag belongs to. A tag of either kind tells nothing;
// a playlist mixing master-only and media-only tags is refused.
enum class Kind { kEither, kMaster, kMedia };

enum class TagId {
  kExtM3u,
  kVersion,
  kIndependentSegments,
  kStart,
  kStreamInf,
  kIFrameStreamInf,
  kMedia,
  kSessionData,
  kSessionKey,
  kExtInf,
  kTargetDuration,
  kMediaSequence,
  kDiscontinuitySequence,
  kEndList,
  kPlaylistType,
  kIFramesOnly,
  kKey,
  kMap,
  kProgramDateTime,
  kDiscontinuity,
  kByteRange,
  kGap,
  kBitrate,
  kDateRange,
  kAllowCache,
  kPart,
  kPartInf,
  kServerControl,
  kPreloadHint,
  kRenditionReport,
  kSkip,
  kCount,
};

struct TagInfo {
  std::string_view name;
  TagId id;
  Kind kind;
  bool once;  // may appear at most once: a second one would contradict the first
};

constexpr TagInfo kTags[] = {
    {"#EXTM3U", TagId::kExtM3u, Kind::kEither, false},
    {"#EXT-X-VERSION", TagId::kVersion, Kind::kEither, true},
    {"#EXT-X-INDEPENDENT-SEGMENTS", TagId::kIndependentSegments, Kind::kEither, false},
    {"#EXT-X-START", TagId::kStart, Kind::kEither, true},
    {"#EXT-X-STREAM-INF", TagId::kStreamInf, Kind::kMaster, false},
    {"#EXT-X-I-FRAME-STREAM-INF", TagId::kIFrameStreamInf, Kind::kMaster, false},
    {"#EXT-X-MEDIA", TagId::kMedia, Kind::kMaster, false},
    {"#EXT-X-SESSION-DATA", TagId::kSessionData, Kind::kMaster, false},
    {"#EXT-X-SESSION-KEY", TagId::kSessionKey, Kind::kMaster, false},
    {"#EXTINF", TagId::kExtInf, Kind::kMedia, false},
    {"#EXT-X-TARGETDURATION", TagId::kTargetDuration, Kind::kMedia, true},
    {"#EXT-X-MEDIA-SEQUENCE", TagId::kMediaSequence, Kind::kMedia, true},
    {"#EXT-X-DISCONTINUITY-SEQUENCE", TagId::kDiscontinuitySequence, Kind::kMedia, true},
    {"#EXT-X-ENDLIST", TagId::kEndList, Kind::kMedia, false},
    {"#EXT-X-PLAYLIST-TYPE", TagId::kPlaylistType, Kind::kMedia, true},
    {"#EXT-X-I-FRAMES-ONLY", TagId::kIFramesOnly, Kind::kMedia, false},
    {"#EXT-X-KEY", TagId::kKey, Kind::kMedia, false},
    {"#EXT-X-MAP", TagId::kMap, Kind::kMedia, false},
    {"#EXT-X-PROGRAM-DATE-TIME", TagId::kProgramDateTime, Kind::kMedia, false},
    {"#EXT-X-DISCONTINUITY", TagId::kDiscontinuity, Kind::kMedia, false},
    {"#EXT-X-BYTERANGE", TagId::kByteRange, Kind::kMedia, false},
    {"#EXT-X-GAP", TagId::kGap, Kind::kMedia, false},
    {"#EXT-X-BITRATE", TagId::kBitrate, Kind::kMedia, false},
    {"#EXT-X-DATERANGE", TagId::kDateRange, Kind::kMedia, false},
    {"#EXT-X-ALLOW-CACHE", TagId::kAllowCache, Kind::kMedia, true},
    {"#EXT-X-PART", TagId::kPart, Kind::kMedia, false},
    {"#EXT-X-PART-INF", TagId::kPartInf, Kind::kMedia, true},
    {"#EXT-X-SERVER-CONTROL", TagId::kServerControl, Kind::kMedia, true},
    {"#EXT-X-PRELOAD-HINT", TagId::kPreloadHint, Kind::kMedia, false},
    {"#EXT-X-RENDITION-REPORT", TagId::kRenditionReport, Kind::kMedia, false},
    {"#EXT-X-SKIP", TagId::kSkip, Kind::kMedia, true},
};

const TagInfo* FindTag(std::string_view name) {
  for (const TagInfo& info : kTags) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Value types of attributes.
enum class Type {
  kInteger,       // decimal integer
  kHex,           // 0x...
  kIv,            // 0x... of at most 128 bits
  kFloat,         // non-negative decimal
  kSignedFloat,   // decimal, may start with '-'
  kResolution,    // 1920x1080
  kEnum,          // unquoted word
  kYesNo,         // YES or NO
  kYes,           // only YES
  kString,        // quoted string
  kUri,           // quoted, non-empty
  kStringOrNone,  // quoted string or the word NONE
  kDate,          // quoted date-time
  kByteRange,     // quoted "<length>[@<offset>]"
};

struct AttrRule {
  std::string_view name;
  Type type;
  bool required = false;
};

// Attributes the decoder knows per tag. Others are carried along unchecked, so
// attributes added by newer servers do not break decoding.
constexpr AttrRule kStreamInfAttrs[] = {
    {"BANDWIDTH", Type::kInteger, true},
    {"AVERAGE-BANDWIDTH", Type::kInteger},
    {"SCORE", Type::kFloat},
    {"CODECS", Type::kString},
    {"SUPPLEMENTAL-CODECS", Type::kString},
    {"RESOLUTION", Type::kResolution},
    {"FRAME-RATE", Type::kFloat},
    {"HDCP-LEVEL", Type::kEnum},
    {"ALLOWED-CPC", Type::kString},
    {"VIDEO-RANGE", Type::kEnum},
    {"STABLE-VARIANT-ID", Type::kString},
    {"AUDIO", Type::kString},
    {"VIDEO", Type::kString},
    {"SUBTITLES", Type::kString},
    {"CLOSED-CAPTIONS", Type::kStringOrNone},
    {"PATHWAY-ID", Type::kString},
    {"PROGRAM-ID", Type::kInteger},
};

constexpr AttrRule kIFrameStreamInfAttrs[] = {
    {"BANDWIDTH", Type::kInteger, true},
    {"URI", Type::kUri, true},
    {"AVERAGE-BANDWIDTH", Type::kInteger},
    {"SCORE", Type::kFloat},
    {"CODECS", Type::kString},
    {"SUPPLEMENTAL-CODECS", Type::kString},
    {"RESOLUTION", Type::kResolution},
    {"HDCP-LEVEL", Type::kEnum},
    {"ALLOWED-CPC", Type::kString},
    {"VIDEO-RANGE", Type::kEnum},
    {"STABLE-VARIANT-ID", Type::kString},
    {"VIDEO", Type::kString},
    {"PATHWAY-ID", Type::kString},
    {"PROGRAM-ID", Type::kInteger},
};

constexpr AttrRule kMediaAttrs[] = {
    {"TYPE", Type::kEnum, true},
    {"GROUP-ID", Type::kString, true},
    {"NAME", Type::kString, true},
    {"URI", Type::kUri},
    {"LANGUAGE", Type::kString},
    {"ASSOC-LANGUAGE", Type::kString},
    {"STABLE-RENDITION-ID", Type::kString},
    {"DEFAULT", Type::kYesNo},
    {"AUTOSELECT", Type::kYesNo},
    {"FORCED", Type::kYesNo},
    {"INSTREAM-ID", Type::kString},
    {"CHARACTERISTICS", Type::kString},
    {"CHANNELS", Type::kString},
};

constexpr AttrRule kSessionDataAttrs[] = {
    {"DATA-ID", Type::kString, true}, {"VALUE", Type::kString},    {"URI", Type::kUri},
    {"FORMAT", Type::kEnum},          {"LANGUAGE", Type::kString},
};

constexpr AttrRule kKeyAttrs[] = {
    {"METHOD", Type::kEnum, true},
    {"URI", Type::kUri},
    {"IV", Type::kIv},
    {"KEYFORMAT", Type::kString},
    {"KEYFORMATVERSIONS", Type::kString},
};

constexpr AttrRule kStartAttrs[] = {
    {"TIME-OFFSET", Type::kSignedFloat, true},
    {"PRECISE", Type::kYesNo},
};

constexpr AttrRule kMapAttrs[] = {
    {"URI", Type::kUri, true},
    {"BYTERANGE", Type::kByteRange},
};

constexpr AttrRule kDateRangeAttrs[] = {
    {"ID", Type::kString, true}, {"START-DATE", Type::kDate, true},
    {"CLASS", Type::kString},    {"END-DATE", Type::kDate},
    {"DURATION", Type::kFloat},  {"PLANNED-DURATION", Type::kFloat},
    {"SCTE35-CMD", Type::kHex},  {"SCTE35-OUT", Type::kHex},
    {"SCTE35-IN", Type::kHex},   {"END-ON-NEXT", Type::kYes},
};

constexpr AttrRule kPartAttrs[] = {
    {"URI", Type::kUri, true},   {"DURATION", Type::kFloat, true},
    {"INDEPENDENT", Type::kYes}, {"BYTERANGE", Type::kByteRange},
    {"GAP", Type::kYes},
};

constexpr AttrRule kPartInfAttrs[] = {
    {"PART-TARGET", Type::kFloat, true},
};

constexpr AttrRule kServerControlAttrs[] = {
    {"CAN-SKIP-UNTIL", Type::kFloat}, {"CAN-SKIP-DATERANGES", Type::kYes},
    {"HOLD-BACK", Type::kFloat},      {"PART-HOLD-BACK", Type::kFloat},
    {"CAN-BLOCK-RELOAD", Type::kYes},
};

constexpr AttrRule kPreloadHintAttrs[] = {
    {"TYPE", Type::kEnum, true},
    {"URI", Type::kUri, true},
    {"BYTERANGE-START", Type::kInteger},
    {"BYTERANGE-LENGTH", Type::kInteger},
};

constexpr AttrRule kRenditionReportAttrs[] = {
    {"URI", Type::kUri, true},
    {"LAST-MSN", Type::kInteger},
    {"LAST-PART", Type::kInteger},
};

constexpr AttrRule kSkipAttrs[] = {
    {"SKIPPED-SEGMENTS", Type::kInteger, true},
    {"RECENTLY-REMOVED-DATERANGES", Type::kString},
};

bool ValueFits(const Attribute& attr, Type type) {
  const std::string_view v = attr.value;
  switch (type) {
    case Type::kInteger:
      return !attr.quoted && ParseDecimalInteger(v).has_value();
    case Type::kHex:
      return !attr.quoted && IsHexSequence(v);
    case Type::kIv:
      return !attr.quoted && IsHexSequence(v, 32);
    case Type::kFloat:
      return !attr.quoted && ParseDecimalFloat(v).has_value();
    case Type::kSignedFloat:
      return !attr.quoted && ParseDecimalFloat(v, true).has_value();
    case Type::kResolution:
      return !attr.quoted && IsDecimalResolution(v);
    case Type::kEnum:
      return !attr.quoted;
    case Type::kYesNo:
      return !attr.quoted && (v == "YES" || v == "NO");
    case Type::kYes:
      return !attr.quoted && v == "YES";
    case Type::kString:
      return attr.quoted;
    case Type::kUri:
      return attr.quoted && !v.empty();
    case Type::kStringOrNone:
      return attr.quoted || v == "NONE";
    case Type::kDate:
      return attr.quoted && IsDateTime(v);
    case Type::kByteRange:
      return attr.quoted && ParseRawByteRange(v).has_value();
  }
  return false;
}

const Attribute* FindAttr(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const Attribute& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string_view ValueOf(const std::vector<Attribute>& attrs, std::string_view name) {
  const Attribute* a = FindAttr(attrs, name);
  return a == nullptr ? std::string_view() : std::string_view(a->value);
}

AttributeList ToList(std::vector<Attribute>& attrs) {
  AttributeList list;
  list.reserve(attrs.size());
  for (Attribute& a : attrs) list.emplace_back(std::move(a.name), std::move(a.value));
  return list;
}

std::string_view KindName(Kind kind) { return kind == Kind::kMaster ? "master" : "media"; }

// A variant's reference to a rendition group, checked once all #EXT-X-MEDIA
// tags are known (they may come after the variant).
struct GroupRef {
  std::size_t line;
  std::string_view tag;
  std::string type;
  std::string group;
};

class Decoder {
 public:
  Result<Playlist> Run(std::string_view text);

 private:
  Status Line(std::string_view line);
  Status Tag(const TagInfo& info, std::string_view value, bool has_value);
  Status UriLine(std::string_view uri);
  Result<Playlist> Finish();

  std::unexpected<Error> Err(std::string_view what) const { return ErrAt(line_, what); }
  static std::unexpected<Error> ErrAt(std::size_t line, std::string_view what) {
    return Fail(fmt::format("m3u8: line {}: {}", line, what));
  }
  Result<std::vector<Attribute>> Attributes(std::string_view tag, std::string_view value,
                                            std::span<const AttrRule> rules) const;

  Status StreamInf(std::string_view tag, std::vector<Attribute> attrs, bool iframe);
  Status Media(std::string_view tag, std::vector<Attribute> attrs);
  Status Key(std::string_view tag, const std::vector<Attribute>& attrs, bool session);
  Status ExtInf(std::string_view value);

  std::size_t line_ = 0;
  Kind kind_ = Kind::kEither;
  std::size_t kind_line_ = 0;
  std::string_view kind_tag_;
  std::array<bool, static_cast<std::size_t>(TagId::kCount)> seen_{};

  MasterPlaylist master_;
  MediaPlaylist media_;

  // An #EXT-X-STREAM-INF waiting for its URI line.
  std::optional<VariantStream> pending_variant_;
  std::size_t pending_variant_line_ = 0;
  std::vector<GroupRef> group_refs_;
  std::set<std::pair<std::string, std::string>> groups_;  // (TYPE, GROUP-ID) of renditions

  // The segment being assembled: #EXTINF and the tags that apply to the next
  // segment only, until its URI line arrives.
  std::optional<MediaSegment> pending_segment_;
  std::size_t pending_segment_line_ = 0;
  std::optional<RawByteRange> pending_range_;
  std::size_t pending_range_line_ = 0;
  bool pending_discontinuity_ = false;
  bool pending_gap_ = false;
  std::string pending_date_;
  std::optional<std::size_t> current_map_;
  std::optional<std::size_t> current_key_;
};

Result<Playlist> Decoder::Run(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view line = text.substr(pos, end - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++line_;
    if (auto status = Line(line); !status) return std::unexpected(status.error());
  }
  if (line_ == 0) return Fail("m3u8: missing #EXTM3U header");
  return Finish();
}

Status Decoder::Line(std::string_view line) {
  // CRLF ends and trailing blanks are common from hand-edited and Windows
  // generated playlists; they carry no meaning.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line_ == 1) {
    if (line != kHeader) return Fail("m3u8: missing #EXTM3U header");
    return Ok();
  }
  // URIs and titles flow into file names and JSON; refuse bytes that would
  // corrupt either rather than carry them along.
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Err("control character");
  }
  if (!IsValidUtf8(line)) return Err("invalid utf-8");
  if (line.empty()) return Ok();
  if (line.front() == ' ') return Err("leading whitespace");
  if (line.front() != '#') return UriLine(line);
  if (!line.starts_with("#EXT")) return Ok();  // a comment

  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const TagInfo* info = FindTag(name);
  if (info == nullptr) return Ok();  // a tag this decoder does not know
  const bool has_value = colon != std::string_view::npos;
  const std::string_view value = has_value ? line.substr(colon + 1) : std::string_view();
  return Tag(*info, value, has_value);
}

Result<std::vector<Attribute>> Decoder::Attributes(std::string_view tag, std::string_view value,
                                                   std::span<const AttrRule> rules) const {
  auto attrs = ParseAttributes(value);
  if (!attrs) {
    return std::unexpected(Error::WithCause(
        fmt::format("m3u8: line {}: malformed {} {}", line_, tag, attrs.error().Message()),
        attrs.error()));
  }
  for (const AttrRule& rule : rules) {
    const Attribute* attr = FindAttr(*attrs, rule.name);
    if (attr == nullptr) {
      if (rule.required) return Err(fmt::format("{} without {}", tag, rule.name));
      continue;
    }
    if (!ValueFits(*attr, rule.type)) {
      return Err(fmt::format("malformed {} attribute {}", tag, rule.name));
    }
  }
  return attrs;
}

Status Decoder::Tag(const TagInfo& info, std::string_view value, bool has_value) {
  const std::string_view tag = info.name;
  if (pending_variant_) {
    return ErrAt(pending_variant_line_, "#EXT-X-STREAM-INF without uri line");
  }
  if (info.kind != Kind::kEither) {
    if (kind_ == Kind::kEither) {
      kind_ = info.kind;
      kind_line_ = line_;
      kind_tag_ = tag;
    } else if (kind_ != info.kind) {
      return Err(fmt::format("{} in a {} playlist ({} on line {})", tag, KindName(kind_), kind_tag_,
                             kind_line_));
    }
  }
  bool& seen = seen_[static_cast<std::size_t>(info.id)];
  if (info.once && seen) return Err(fmt::format("repeated {}", tag));
  seen = true;

  const auto no_value = [&]() -> Status {
    if (has_value) return Err(fmt::format("malformed {}: unexpected value", tag));
    return Ok();
  };
  const auto integer = [&]() -> Result<uint64_t> {
    auto v = ParseDecimalInteger(value);
    if (!v) return Err(fmt::format("malformed {}", tag));
    return *v;
  };
  const auto check = [&](std::span<const AttrRule> rules) -> Status {
    auto attrs = Attributes(tag, value, rules);
    if (!attrs) return std::unexpected(attrs.error());
    return Ok();
  };
  const auto before_segments = [&]() -> Status {
    if (!media_.segments.empty() || pending_segment_) {
      return Err(fmt::format("{} after the first segment", tag));
    }
    return Ok();
  };

  switch (info.id) {
    case TagId::kExtM3u:
      return Err("#EXTM3U after the first line");
    case TagId::kVersion:
    case TagId::kBitrate:
      if (!ParseDecimalInteger(value)) return Err(fmt::format("malformed {}", tag));
      return Ok();
    case TagId::kIndependentSegments:
    case TagId::kEndList:
    case TagId::kIFramesOnly:
    case TagId::kDiscontinuity:
    case TagId::kGap: {
      if (auto s = no_value(); !s) return s;
      if (info.id == TagId::kEndList) media_.closed = true;
      if (info.id == TagId::kIFramesOnly) media_.iframes_only = true;
      if (info.id == TagId::kDiscontinuity) pending_discontinuity_ = true;
      if (info.id == TagId::kGap) pending_gap_ = true;
      return Ok();
    }
    case TagId::kStart:
      return check(kStartAttrs);
    case TagId::kStreamInf:
    case TagId::kIFrameStreamInf: {
      const bool iframe = info.id == TagId::kIFrameStreamInf;
      auto attrs = Attributes(tag, value,
                              iframe ? std::span<const AttrRule>(kIFrameStreamInfAttrs)
                                     : std::span<const AttrRule>(kStreamInfAttrs));
      if (!attrs) return std::unexpected(attrs.error());
      return StreamInf(tag, std::move(*attrs), iframe);
    }
    case TagId::kMedia: {
      auto attrs = Attributes(tag, value, kMediaAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      return Media(tag, std::move(*attrs));
    }
    case TagId::kSessionData: {
      auto attrs = Attributes(tag, value, kSessionDataAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      if ((FindAttr(*attrs, "VALUE") == nullptr) == (FindAttr(*attrs, "URI") == nullptr)) {
        return Err(fmt::format("{} needs exactly one of VALUE and URI", tag));
      }
      return Ok();
    }
    case TagId::kSessionKey:
    case TagId::kKey: {
      auto attrs = Attributes(tag, value, kKeyAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      return Key(tag, *attrs, info.id == TagId::kSessionKey);
    }
    case TagId::kExtInf:
      return ExtInf(value);
    case TagId::kTargetDuration: {
      auto v = integer();
      if (!v) return std::unexpected(v.error());
      media_.target_duration = static_cast<double>(*v);
      return Ok();
    }
    case TagId::kMediaSequence:
    case TagId::kDiscontinuitySequence: {
      if (auto s = before_segments(); !s) return s;
      auto v = integer();
      if (!v) return std::unexpected(v.error());
      (info.id == TagId::kMediaSequence ? media_.media_sequence : media_.discontinuity_sequence) =
          *v;
      return Ok();
    }
    case TagId::kPlaylistType:
      if (value != "EVENT" && value != "VOD") return Err(fmt::format("malformed {}", tag));
      media_.playlist_type = std::string(value);
      return Ok();
    case TagId::kMap: {
      auto attrs = Attributes(tag, value, kMapAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      InitSection map;
      map.uri = std::string(ValueOf(*attrs, "URI"));
      if (const Attribute* range = FindAttr(*attrs, "BYTERANGE")) {
        const RawByteRange range_value = *ParseRawByteRange(range->value);
        const uint64_t offset = range_value.offset.value_or(0);
        if (range_value.length > std::numeric_limits<uint64_t>::max() - offset) {
          return Err(fmt::format("malformed {} attribute BYTERANGE", tag));
        }
        map.byterange = ByteRange{range_value.length, offset};
      }
      current_map_ = media_.maps.size();
      media_.maps.push_back(std::move(map));
      return Ok();
    }
    case TagId::kProgramDateTime:
      if (!IsDateTime(value)) return Err(fmt::format("malformed {}", tag));
      pending_date_ = std::string(value);
      return Ok();
    case TagId::kByteRange: {
      const auto range = ParseRawByteRange(value);
      if (!range) return Err(fmt::format("malformed {}", tag));
      pending_range_ = *range;
      pending_range_line_ = line_;
      return Ok();
    }
    case TagId::kDateRange:
      return check(kDateRangeAttrs);
    case TagId::kAllowCache:
      if (value != "YES" && value != "NO") return Err(fmt::format("malformed {}", tag));
      return Ok();
    case TagId::kPart:
      return check(kPartAttrs);
    case TagId::kPartInf:
      return check(kPartInfAttrs);
    case TagId::kServerControl:
      return check(kServerControlAttrs);
    case TagId::kPreloadHint: {
      auto attrs = Attributes(tag, value, kPreloadHintAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      const std::string_view type = ValueOf(*attrs, "TYPE");
      if (type != "PART" && type != "MAP") {
        return Err(fmt::format("malformed {} attribute TYPE", tag));
      }
      return Ok();
    }
    case TagId::kRenditionReport:
      return check(kRenditionReportAttrs);
    case TagId::kSkip: {
      if (auto s = before_segments(); !s) return s;
      auto attrs = Attributes(tag, value, kSkipAttrs);
      if (!attrs) return std::unexpected(attrs.error());
      media_.skipped_segments = *ParseDecimalInteger(ValueOf(*attrs, "SKIPPED-SEGMENTS"));
      return Ok();
    }
    case TagId::kCount:
      break;
  }
  return Ok();
}

Status Decoder::StreamInf(std::string_view tag, std::vector<Attribute> attrs, bool iframe) {
  const uint64_t bandwidth = *ParseDecimalInteger(ValueOf(attrs, "BANDWIDTH"));
  if (bandwidth > std::numeric_limits<uint32_t>::max()) {
    return Err(fmt::format("malformed {} attribute BANDWIDTH", tag));
  }
  static constexpr std::string_view kGroupAttrs[] = {"AUDIO", "VIDEO", "SUBTITLES",
                                                     "CLOSED-CAPTIONS"};
  for (std::string_view type : kGroupAttrs) {
    const Attribute* ref = FindAttr(attrs, type);
    if (ref != nullptr && ref->quoted) {
      group_refs_.push_back(GroupRef{line_, tag, std::string(type), ref->value});
    }
  }
  VariantStream variant;
  variant.bandwidth = static_cast<uint32_t>(bandwidth);
  variant.resolution = std::string(ValueOf(attrs, "RESOLUTION"));
  variant.iframe = iframe;
  if (iframe) variant.uri = std::string(ValueOf(attrs, "URI"));
  variant.attributes = ToList(attrs);
  if (iframe) {
    master_.variants.push_back(std::move(variant));
  } else {
    pending_variant_ = std::move(variant);
    pending_variant_line_ = line_;
  }
  return Ok();
}

Status Decoder::Media(std::string_view tag, std::vector<Attribute> attrs) {
  const std::string_view type = ValueOf(attrs, "TYPE");
  const bool captions = type == "CLOSED-CAPTIONS";
  if (type != "AUDIO" && type != "VIDEO" && type != "SUBTITLES" && !captions) {
    return Err(fmt::format("malformed {} attribute TYPE", tag));
  }
  const bool has_uri = FindAttr(attrs, "URI") != nullptr;
  const bool has_instream = FindAttr(attrs, "INSTREAM-ID") != nullptr;
  // Captions travel inside the video, so they have a channel and never a URI;
  // subtitles always live in their own playlist.
  if (captions && !has_instream) return Err(fmt::format("{} without INSTREAM-ID", tag));
  if (captions && has_uri) return Err(fmt::format("malformed {}: URI with CLOSED-CAPTIONS", tag));
  if (!captions && has_instream) {
    return Err(fmt::format("malformed {}: INSTREAM-ID without CLOSED-CAPTIONS", tag));
  }
  if (type == "SUBTITLES" && !has_uri) return Err(fmt::format("{} without URI", tag));

  Rendition rendition;
  rendition.type = std::string(type);
  rendition.group_id = std::string(ValueOf(attrs, "GROUP-ID"));
  rendition.name = std::string(ValueOf(attrs, "NAME"));
  rendition.uri = std::string(ValueOf(attrs, "URI"));
  groups_.emplace(rendition.type, rendition.group_id);
  rendition.attributes = ToList(attrs);
  master_.renditions.push_back(std::move(rendition));
  return Ok();
}

Status Decoder::Key(std::string_view tag, const std::vector<Attribute>& attrs, bool session) {
  const std::string_view method = ValueOf(attrs, "METHOD");
  if (method == "NONE") {
    // NONE switches encryption off for the segments after it; a session key
    // announces a key to preload, so NONE is meaningless there.
    if (session) return Err(fmt::format("malformed {} attribute METHOD", tag));
    if (attrs.size() != 1)
      return Err(fmt::format("malformed {}: METHOD=NONE with attributes", tag));
    current_key_.reset();
    return Ok();
  }
  if (FindAttr(attrs, "URI") == nullptr) return Err(fmt::format("{} without URI", tag));
  if (session) return Ok();
  hls::Key key;
  key.method = std::string(method);
  key.uri = std::string(ValueOf(attrs, "URI"));
  key.iv = std::string(ValueOf(attrs, "IV"));
  key.keyformat = std::string(ValueOf(attrs, "KEYFORMAT"));
  key.keyformatversions = std::string(ValueOf(attrs, "KEYFORMATVERSIONS"));
  current_key_ = media_.keys.size();
  media_.keys.push_back(std::move(key));
  return Ok();
}

Status Decoder::ExtInf(std::string_view value) {
  if (pending_segment_) return ErrAt(pending_segment_line_, "#EXTINF without uri line");
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return Err("malformed #EXTINF: ',' expected after the duration");
  }
  const auto duration = ParseDecimalFloat(value.substr(0, comma));
  if (!duration) return Err("malformed #EXTINF duration");
  MediaSegment segment;
  segment.duration = *duration;
  segment.title = std::string(value.substr(comma + 1));
  pending_segment_ = std::move(segment);
  pending_segment_line_ = line_;
  return Ok();
}

Status Decoder::UriLine(std::string_view uri) {
  if (pending_variant_) {
    pending_variant_->uri = std::string(uri);
    master_.variants.push_back(std::move(*pending_variant_));
    pending_variant_.reset();
    return Ok();
  }
  if (!pending_segment_) return Err("uri line without #EXTINF or #EXT-X-STREAM-INF");

  MediaSegment segment = std::move(*pending_segment_);
  pending_segment_.reset();
  segment.uri = std::string(uri);
  if (pending_range_) {
    uint64_t offset = 0;
    if (pending_range_->offset) {
      offset = *pending_range_->offset;
    } else {
      // A range without offset continues the previous segment's range of the
      // same resource; anything else leaves the start unknown.
      const MediaSegment* prev = media_.segments.empty() ? nullptr : &media_.segments.back();
      if (prev == nullptr || !prev->byterange || prev->uri != segment.uri) {
        return ErrAt(pending_range_line_,
                     "#EXT-X-BYTERANGE without offset does not follow a range of the same uri");
      }
      offset = prev->byterange->offset + prev->byterange->length;
    }
    if (pending_range_->length > std::numeric_limits<uint64_t>::max() - offset) {
      return ErrAt(pending_range_line_, "#EXT-X-BYTERANGE ends past the largest offset");
    }
    segment.byterange = ByteRange{pending_range_->length, offset};
    pending_range_.reset();
  }
  segment.discontinuity = std::exchange(pending_discontinuity_, false);
  segment.gap = std::exchange(pending_gap_, false);
  segment.program_date_time = std::exchange(pending_date_, std::string());
  segment.map = current_map_;
  segment.key = current_key_;
  media_.segments.push_back(std::move(segment));
  return Ok();
}

Result<Playlist> Decoder::Finish() {
  if (pending_variant_) {
    return ErrAt(pending_variant_line_, "#EXT-X-STREAM-INF without uri line");
  }
  if (pending_segment_) return ErrAt(pending_segment_line_, "#EXTINF without uri line");

  switch (kind_) {
    case Kind::kEither:
      return Fail("m3u8: cannot tell master from media playlist: no tag of either kind");
    case Kind::kMaster:
      for (const GroupRef& ref : group_refs_) {
        if (!groups_.contains({ref.type, ref.group})) {
          return ErrAt(ref.line, fmt::format("{} {} group \"{}\" has no #EXT-X-MEDIA", ref.tag,
                                             ref.type, ref.group));
        }
      }
      return Playlist{std::move(master_)};
    case Kind::kMedia:
      break;
  }

  // Reload pacing depends on the target duration, so a media playlist
  // without one cannot be followed.
  if (!seen_[static_cast<std::size_t>(TagId::kTargetDuration)]) {
    return Fail("m3u8: media playlist without #EXT-X-TARGETDURATION");
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (media_.skipped_segments > kMax - media_.media_sequence ||
      (!media_.segments.empty() &&
       media_.segments.size() - 1 > kMax - media_.media_sequence - media_.skipped_segments)) {
    return Fail("m3u8: media sequence numbers overflow");
  }
  uint64_t sequence = media_.media_sequence + media_.skipped_segments;
  for (MediaSegment& segment : media_.segments) segment.sequence = sequence++;
  return Playlist{std::move(media_)};
}

}  // namespace

Result<Playlist> Decode(std::string_view text) { return Decoder().Run(text); }

Result<AttributeList> ParseAttributeList(std::string_view text) {
  auto attrs = ParseAttributes(text);
  if (!attrs) return std::unexpected(attrs.error());
  return ToList(*attrs);
}

}  // namespace segmill::hls

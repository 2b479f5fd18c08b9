#include "pkg/hls/m3u8.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "pkg/hls/attributes.h"

namespace segmill::hls {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "#EXTM3U";

// What variable values may add to the URIs of one playlist in all, on top of
// the size of the text itself. A live playlist repeats a token of a few
// hundred bytes in each of some thousand URIs; the bound keeps a short text
// that refers to a long value many times from taking gigabytes.
constexpr std::size_t kSubstitutionAllowance = std::size_t{16} << 20;

// The tags the decoder reads. Every other tag, of either kind, is passed over:
// it says nothing the recorder uses.
enum class TagId {
  kDefine,
  kStreamInf,
  kIFrameStreamInf,
  kMedia,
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
  kSkip,
  kServerControl,
  kLowLatency,  // a low-latency tag about partial segments, passed over
  kMasterOnly,  // a tag only a master playlist has, read for the kind alone
};

struct TagInfo {
  std::string_view name;
  TagId id;
};

constexpr TagInfo kTags[] = {
    {"#EXT-X-DEFINE", TagId::kDefine},
    {"#EXT-X-STREAM-INF", TagId::kStreamInf},
    {"#EXT-X-I-FRAME-STREAM-INF", TagId::kIFrameStreamInf},
    {"#EXT-X-MEDIA", TagId::kMedia},
    {"#EXTINF", TagId::kExtInf},
    {"#EXT-X-TARGETDURATION", TagId::kTargetDuration},
    {"#EXT-X-MEDIA-SEQUENCE", TagId::kMediaSequence},
    {"#EXT-X-DISCONTINUITY-SEQUENCE", TagId::kDiscontinuitySequence},
    {"#EXT-X-ENDLIST", TagId::kEndList},
    {"#EXT-X-PLAYLIST-TYPE", TagId::kPlaylistType},
    {"#EXT-X-I-FRAMES-ONLY", TagId::kIFramesOnly},
    {"#EXT-X-KEY", TagId::kKey},
    {"#EXT-X-MAP", TagId::kMap},
    {"#EXT-X-PROGRAM-DATE-TIME", TagId::kProgramDateTime},
    {"#EXT-X-DISCONTINUITY", TagId::kDiscontinuity},
    {"#EXT-X-BYTERANGE", TagId::kByteRange},
    {"#EXT-X-GAP", TagId::kGap},
    {"#EXT-X-SKIP", TagId::kSkip},
    {"#EXT-X-SERVER-CONTROL", TagId::kServerControl},
    {"#EXT-X-PART-INF", TagId::kLowLatency},
    {"#EXT-X-PART", TagId::kLowLatency},
    {"#EXT-X-PRELOAD-HINT", TagId::kLowLatency},
    {"#EXT-X-RENDITION-REPORT", TagId::kLowLatency},
    {"#EXT-X-SESSION-DATA", TagId::kMasterOnly},
    {"#EXT-X-SESSION-KEY", TagId::kMasterOnly},
    {"#EXT-X-CONTENT-STEERING", TagId::kMasterOnly},
};

const TagInfo* FindTag(std::string_view name) {
  for (const TagInfo& info : kTags) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Attribute names are matched without regard to case: "bandwidth=" is as
// clear to a reader as "BANDWIDTH=", and players take both.
const Attribute* FindAttr(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const Attribute& a : attrs) {
    if (SameNameIgnoringCase(a.name, name)) return &a;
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

// Text of the playlist as shown in a warning: long texts are cut, so that one
// broken line cannot make a huge log record.
std::string Excerpt(std::string_view text) {
  constexpr std::size_t kMax = 60;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

bool IsHeader(std::string_view line) {
  // Some servers put attributes after the header ("#EXTM3U url-tvg=...").
  return line.starts_with(kHeader) && (line.size() == kHeader.size() ||
                                       line[kHeader.size()] == ' ' || line[kHeader.size()] == '\t');
}

bool IsVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The value of the first parameter called `name` in a URL query, as written.
std::optional<std::string_view> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = item.find('=');
    if (item.substr(0, eq) != name) continue;
    return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
  }
  return std::nullopt;
}

// The integer a value starts with. A value with more after its digits is read
// too, with `trailing` set, so that "12a" still numbers the segments.
std::optional<uint64_t> LeadingInteger(std::string_view text, bool& trailing) {
  text = TrimBlanks(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  trailing = digits < text.size();
  return ParseDecimalInteger(text.substr(0, digits));
}

class Decoder {
 public:
  // `text_size` is the size of the whole text.
  Decoder(DecodeOptions options, std::size_t text_size)
      : options_(std::move(options)), allowance_(kSubstitutionAllowance + text_size) {}

  // Reads every line the piece completes; the rest waits for the next piece.
  void Feed(std::string_view piece);
  Result<Playlist> End();

 private:
  // One line as written, without its line break.
  void TakeLine(std::string_view line);
  void Line(std::string_view line);
  void AddSegment(MediaSegment segment);
  void Tag(const TagInfo& info, std::string_view value);
  void UriLine(std::string_view uri);
  Playlist Finish();

  void Warn(std::string_view what) { WarnAt(line_, what); }
  void WarnAt(std::size_t line, std::string_view what);
  std::vector<Attribute> Attributes(std::string_view tag, std::string_view value);
  // A URI with its variables substituted; empty (with a warning) when
  // nothing is left of it.
  std::string Uri(std::string_view tag, std::string_view uri);
  std::optional<uint64_t> Integer(std::string_view tag, std::string_view value);

  void Define(std::string_view tag, const std::vector<Attribute>& attrs);
  void AddVariable(std::string_view tag, std::string_view name, std::string_view value);
  void StreamInf(std::string_view tag, std::vector<Attribute> attrs, bool iframe);
  void Media(std::string_view tag, std::vector<Attribute> attrs);
  void Key(std::string_view tag, const std::vector<Attribute>& attrs);
  void Map(std::string_view tag, const std::vector<Attribute>& attrs);
  void ServerControlTag(std::string_view tag, const std::vector<Attribute>& attrs);
  std::optional<double> Seconds(std::string_view tag, std::string_view value);
  void ExtInf(std::string_view value);
  void AddVariant(VariantStream variant);
  void DropPending(std::string_view why);

  const DecodeOptions options_;
  // Where the text stands: blank lines and comments may come before the
  // header; a line of anything else there means the text is not a playlist
  // (an HTML page, say), and the rest is not read.
  enum class Stage { kBeforeHeader, kBody, kRefused };
  Stage stage_ = Stage::kBeforeHeader;
  std::string partial_;    // a line begun in an earlier piece
  bool after_cr_ = false;  // the last piece ended with "\r", which a "\n" may follow
  std::size_t line_ = 0;
  std::size_t allowance_;  // bytes variable values may still add
  std::size_t dropped_warnings_ = 0;
  Playlist result_;

  // Which kind the playlist is follows from what it lists: variant streams
  // make a master, segments a media playlist. The first of either decides
  // when a text holds both; when it lists neither, the tags it holds do.
  std::size_t first_variant_line_ = 0;
  std::size_t first_segment_line_ = 0;
  bool saw_variant_tag_ = false;
  bool saw_extinf_ = false;
  bool has_renditions_ = false;

  MasterPlaylist master_;
  MediaPlaylist media_;

  // An #EXT-X-STREAM-INF or #EXTINF waiting for its URI line.
  std::optional<VariantStream> pending_variant_;
  std::optional<MediaSegment> pending_segment_;
  std::size_t pending_line_ = 0;

  // Segments read so far (kept here unless options_.on_segment takes them),
  // and what a byte range without an offset continues from: the range of the
  // last of them and its URI.
  std::size_t segment_count_ = 0;
  std::vector<MediaSegment> segments_;
  std::optional<ByteRange> last_range_;
  std::string last_range_uri_;

  // Tags that apply to the next segment only.
  std::optional<RawByteRange> pending_range_;
  std::size_t pending_range_line_ = 0;
  bool pending_discontinuity_ = false;
  bool pending_gap_ = false;
  std::string pending_date_;
  std::optional<std::size_t> current_map_;
  std::optional<std::size_t> current_key_;
};

void Decoder::Feed(std::string_view piece) {
  std::size_t pos = 0;
  // "\n", "\r\n" and a lone "\r" (old Mac tools) each end a line.
  if (after_cr_ && !piece.empty()) {
    after_cr_ = false;
    if (piece.front() == '\n') pos = 1;
  }
  while (pos < piece.size()) {
    const std::size_t end = piece.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      partial_.append(piece.substr(pos));
      return;
    }
    if (partial_.empty()) {
      TakeLine(piece.substr(pos, end - pos));
    } else {
      partial_.append(piece.substr(pos, end - pos));
      TakeLine(partial_);
      partial_.clear();
    }
    pos = end + 1;
    if (piece[end] == '\r') {
      if (pos == piece.size()) {
        after_cr_ = true;
      } else if (piece[pos] == '\n') {
        ++pos;
      }
    }
  }
}

Result<Playlist> Decoder::End() {
  // The last line may end without a line break.
  if (!partial_.empty()) {
    TakeLine(partial_);
    partial_.clear();
  }
  if (stage_ != Stage::kBody) return Fail("m3u8: missing #EXTM3U header");
  return Finish();
}

void Decoder::TakeLine(std::string_view line) {
  ++line_;
  if (line_ == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  switch (stage_) {
    case Stage::kBody:
      return Line(TrimBlanks(line));
    case Stage::kRefused:
      return;
    case Stage::kBeforeHeader:
      break;
  }
  line = TrimBlanks(line);
  if (line.empty()) return;
  if (IsHeader(line)) {
    stage_ = Stage::kBody;
  } else if (line.front() != '#') {
    stage_ = Stage::kRefused;
  } else if (line.starts_with("#EXT")) {
    Warn(fmt::format("{} before #EXTM3U skipped", Excerpt(line)));
  }
}

void Decoder::WarnAt(std::size_t line, std::string_view what) {
  if (result_.warnings.size() >= kMaxWarnings) {
    ++dropped_warnings_;
    return;
  }
  result_.warnings.push_back(fmt::format("line {}: {}", line, what));
}

void Decoder::Line(std::string_view line) {
  if (line.empty()) return;
  if (line.front() != '#') return UriLine(line);
  if (!line.starts_with("#EXT")) return;  // a comment

  const std::size_t colon = line.find(':');
  const TagInfo* info = FindTag(line.substr(0, colon));
  if (info == nullptr) return;
  Tag(*info, colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
}

std::vector<Attribute> Decoder::Attributes(std::string_view tag, std::string_view value) {
  std::vector<std::string> problems;
  std::vector<Attribute> attrs = ParseAttributes(value, &problems);
  for (const std::string& problem : problems) Warn(fmt::format("{}: {}", tag, problem));
  return attrs;
}

std::string Decoder::Uri(std::string_view tag, std::string_view uri) {
  std::string out;
  std::size_t i = 0;
  while (i < uri.size()) {
    const std::size_t open = uri.find("{$", i);
    if (open == std::string_view::npos) {
      out.append(uri.substr(i));
      break;
    }
    out.append(uri.substr(i, open - i));
    const std::size_t close = uri.find('}', open + 2);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : uri.substr(open + 2, close - open - 2);
    if (!IsVariableName(name)) {
      // Not a reference: the text stays as it is.
      out.append("{$");
      i = open + 2;
      continue;
    }
    const auto it = result_.variables.find(name);
    if (it == result_.variables.end()) {
      Warn(fmt::format("{}: undefined variable {{${}}} left as written", tag, Excerpt(name)));
      out.append(uri.substr(open, close + 1 - open));
    } else if (it->second.size() > allowance_) {
      Warn(fmt::format(
          "{}: variable {{${}}} left as written: the values substituted exceed {} bytes", tag,
          Excerpt(name), kSubstitutionAllowance));
      out.append(uri.substr(open, close + 1 - open));
    } else {
      allowance_ -= it->second.size();
      out.append(it->second);
    }
    i = close + 1;
  }
  if (out.empty()) Warn(fmt::format("{}: empty URI skipped", tag));
  return out;
}

std::optional<uint64_t> Decoder::Integer(std::string_view tag, std::string_view value) {
  bool trailing = false;
  const auto number = LeadingInteger(value, trailing);
  if (!number) {
    Warn(fmt::format("{}: \"{}\" is not a number; skipped", tag, Excerpt(value)));
  } else if (trailing) {
    Warn(fmt::format("{}: \"{}\" read as {}", tag, Excerpt(value), *number));
  }
  return number;
}

void Decoder::Tag(const TagInfo& info, std::string_view value) {
  const std::string_view tag = info.name;
  switch (info.id) {
    case TagId::kDefine:
      return Define(tag, Attributes(tag, value));
    case TagId::kStreamInf:
    case TagId::kIFrameStreamInf:
      return StreamInf(tag, Attributes(tag, value), info.id == TagId::kIFrameStreamInf);
    case TagId::kMedia:
      return Media(tag, Attributes(tag, value));
    case TagId::kMasterOnly:
      // A master that lists no variant yet is still a master, not an empty
      // media playlist to poll for ever.
      saw_variant_tag_ = true;
      return;
    case TagId::kExtInf:
      return ExtInf(value);
    case TagId::kTargetDuration: {
      // Whole seconds by the book; fractions and missing values are common
      // and harmless, since reloads follow the configured refresh delay.
      if (auto seconds = Seconds(tag, value)) media_.target_duration = *seconds;
      return;
    }
    case TagId::kMediaSequence:
      if (auto n = Integer(tag, value)) media_.media_sequence = *n;
      return;
    case TagId::kDiscontinuitySequence:
      if (auto n = Integer(tag, value)) media_.discontinuity_sequence = *n;
      return;
    case TagId::kEndList:
      media_.closed = true;
      return;
    case TagId::kPlaylistType:
      media_.playlist_type = std::string(TrimBlanks(value));
      return;
    case TagId::kIFramesOnly:
      media_.iframes_only = true;
      return;
    case TagId::kKey:
      return Key(tag, Attributes(tag, value));
    case TagId::kMap:
      return Map(tag, Attributes(tag, value));
    case TagId::kProgramDateTime:
      pending_date_ = std::string(TrimBlanks(value));
      return;
    case TagId::kDiscontinuity:
      pending_discontinuity_ = true;
      return;
    case TagId::kByteRange: {
      const auto range = ParseRawByteRange(value);
      if (!range) {
        Warn(fmt::format("{}: \"{}\" is not a byte range; the whole resource is the segment", tag,
                         Excerpt(value)));
        return;
      }
      pending_range_ = *range;
      pending_range_line_ = line_;
      return;
    }
    case TagId::kGap:
      pending_gap_ = true;
      return;
    case TagId::kServerControl:
      return ServerControlTag(tag, Attributes(tag, value));
    case TagId::kLowLatency:
      // Partial segments make up the whole segments listed after them; the
      // whole ones are all a recording keeps.
      return;
    case TagId::kSkip: {
      const std::vector<Attribute> attrs = Attributes(tag, value);
      if (const Attribute* skipped = FindAttr(attrs, "SKIPPED-SEGMENTS")) {
        if (auto n = Integer(tag, skipped->value)) media_.skipped_segments = *n;
      } else {
        Warn(fmt::format("{} without SKIPPED-SEGMENTS skipped", tag));
      }
      return;
    }
  }
}

std::optional<double> Decoder::Seconds(std::string_view tag, std::string_view value) {
  const auto seconds = ParseLeadingNumber(TrimBlanks(value));
  if (!seconds || *seconds < 0) {
    Warn(fmt::format("{}: \"{}\" is not a duration; skipped", tag, Excerpt(value)));
    return std::nullopt;
  }
  return *seconds;
}

void Decoder::ServerControlTag(std::string_view tag, const std::vector<Attribute>& attrs) {
  ServerControl& control = media_.server_control;
  control.can_block_reload = SameNameIgnoringCase(ValueOf(attrs, "CAN-BLOCK-RELOAD"), "YES");
  if (const Attribute* a = FindAttr(attrs, "HOLD-BACK")) {
    if (auto s = Seconds(fmt::format("{} HOLD-BACK", tag), a->value)) control.hold_back = *s;
  }
  if (const Attribute* a = FindAttr(attrs, "PART-HOLD-BACK")) {
    if (auto s = Seconds(fmt::format("{} PART-HOLD-BACK", tag), a->value)) {
      control.part_hold_back = *s;
    }
  }
}

void Decoder::Define(std::string_view tag, const std::vector<Attribute>& attrs) {
  if (const Attribute* name = FindAttr(attrs, "NAME")) {
    const Attribute* value = FindAttr(attrs, "VALUE");
    if (value == nullptr) {
      Warn(fmt::format("{} of {} without VALUE skipped", tag, Excerpt(name->value)));
      return;
    }
    return AddVariable(tag, name->value, value->value);
  }
  if (const Attribute* import = FindAttr(attrs, "IMPORT")) {
    const Variables* imports = options_.imports;
    const auto it = imports == nullptr ? Variables::const_iterator() : imports->find(import->value);
    if (imports == nullptr || it == imports->end()) {
      Warn(fmt::format("{}: IMPORT of {}, which the master playlist does not define, skipped", tag,
                       Excerpt(import->value)));
      return;
    }
    return AddVariable(tag, import->value, it->second);
  }
  if (const Attribute* param = FindAttr(attrs, "QUERYPARAM")) {
    const auto value = QueryParam(options_.query, param->value);
    if (!value) {
      Warn(fmt::format("{}: QUERYPARAM {}, which the playlist URL does not have, skipped", tag,
                       Excerpt(param->value)));
      return;
    }
    return AddVariable(tag, param->value, *value);
  }
  Warn(fmt::format("{} without NAME, IMPORT or QUERYPARAM skipped", tag));
}

void Decoder::AddVariable(std::string_view tag, std::string_view name, std::string_view value) {
  if (!IsVariableName(name)) {
    Warn(fmt::format("{}: variable name \"{}\" skipped", tag, Excerpt(name)));
    return;
  }
  if (!result_.variables.emplace(std::string(name), std::string(value)).second) {
    Warn(fmt::format("{}: {} defined again; the first value is kept", tag, Excerpt(name)));
  }
}

void Decoder::DropPending(std::string_view why) {
  if (pending_variant_) {
    WarnAt(pending_line_, fmt::format("#EXT-X-STREAM-INF without URI line skipped ({})", why));
  }
  if (pending_segment_) {
    WarnAt(pending_line_, fmt::format("#EXTINF without URI line skipped ({})", why));
  }
  pending_variant_.reset();
  pending_segment_.reset();
}

void Decoder::StreamInf(std::string_view tag, std::vector<Attribute> attrs, bool iframe) {
  saw_variant_tag_ = true;
  VariantStream variant;
  const Attribute* bandwidth = FindAttr(attrs, "BANDWIDTH");
  const auto bits = bandwidth == nullptr ? std::nullopt : ParseLeadingNumber(bandwidth->value);
  if (!bits || *bits < 0) {
    Warn(fmt::format("{} without a readable BANDWIDTH: taken as 0", tag));
  } else {
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    variant.bandwidth =
        *bits >= kMax ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(*bits);
  }
  variant.resolution = std::string(ValueOf(attrs, "RESOLUTION"));
  variant.iframe = iframe;
  if (iframe) {
    const Attribute* uri = FindAttr(attrs, "URI");
    if (uri == nullptr) {
      Warn(fmt::format("{} without URI skipped", tag));
      return;
    }
    variant.uri = Uri(tag, uri->value);
    if (variant.uri.empty()) return;
    variant.attributes = ToList(attrs);
    AddVariant(std::move(variant));
    return;
  }
  DropPending("another #EXT-X-STREAM-INF follows");
  variant.attributes = ToList(attrs);
  pending_variant_ = std::move(variant);
  pending_line_ = line_;
}

void Decoder::Media(std::string_view tag, std::vector<Attribute> attrs) {
  has_renditions_ = true;
  Rendition rendition;
  rendition.type = std::string(ValueOf(attrs, "TYPE"));
  rendition.group_id = std::string(ValueOf(attrs, "GROUP-ID"));
  rendition.name = std::string(ValueOf(attrs, "NAME"));
  if (const Attribute* uri = FindAttr(attrs, "URI")) rendition.uri = Uri(tag, uri->value);
  rendition.attributes = ToList(attrs);
  master_.renditions.push_back(std::move(rendition));
}

void Decoder::Key(std::string_view tag, const std::vector<Attribute>& attrs) {
  const std::string_view method = ValueOf(attrs, "METHOD");
  if (method.empty()) {
    Warn(fmt::format("{} without METHOD skipped", tag));
    return;
  }
  if (method == "NONE") {
    current_key_.reset();
    return;
  }
  hls::Key key;
  key.method = std::string(method);
  if (const Attribute* uri = FindAttr(attrs, "URI")) {
    key.uri = Uri(tag, uri->value);
  } else {
    Warn(fmt::format("{} METHOD={} without URI", tag, Excerpt(method)));
  }
  key.iv = std::string(ValueOf(attrs, "IV"));
  key.keyformat = std::string(ValueOf(attrs, "KEYFORMAT"));
  key.keyformatversions = std::string(ValueOf(attrs, "KEYFORMATVERSIONS"));
  current_key_ = media_.keys.size();
  media_.keys.push_back(std::move(key));
}

void Decoder::Map(std::string_view tag, const std::vector<Attribute>& attrs) {
  const Attribute* uri = FindAttr(attrs, "URI");
  if (uri == nullptr) {
    Warn(fmt::format("{} without URI skipped", tag));
    return;
  }
  InitSection map;
  map.uri = Uri(tag, uri->value);
  if (map.uri.empty()) return;
  if (const Attribute* range = FindAttr(attrs, "BYTERANGE")) {
    const auto value = ParseRawByteRange(range->value);
    const uint64_t offset = value ? value->offset.value_or(0) : 0;
    if (!value || value->length > std::numeric_limits<uint64_t>::max() - offset) {
      Warn(fmt::format("{}: BYTERANGE \"{}\" skipped; the whole resource is the section", tag,
                       Excerpt(range->value)));
    } else {
      map.byterange = ByteRange{value->length, offset};
    }
  }
  map.key = current_key_;
  current_map_ = media_.maps.size();
  media_.maps.push_back(std::move(map));
}

void Decoder::ExtInf(std::string_view value) {
  saw_extinf_ = true;
  DropPending("another #EXTINF follows");
  // "<duration>,<title>" by the book; the comma is often missing, and some
  // writers put attributes between the duration and the comma.
  const std::size_t comma = value.find(',');
  MediaSegment segment;
  const auto duration = ParseLeadingNumber(TrimBlanks(value.substr(0, comma)));
  if (!duration) {
    Warn(fmt::format("#EXTINF: \"{}\" has no duration; taken as 0", Excerpt(value)));
  } else if (*duration > 0) {
    segment.duration = *duration;
  }
  if (comma != std::string_view::npos) segment.title = std::string(value.substr(comma + 1));
  pending_segment_ = std::move(segment);
  pending_line_ = line_;
}

void Decoder::UriLine(std::string_view line) {
  if (pending_variant_) {
    VariantStream variant = std::move(*pending_variant_);
    pending_variant_.reset();
    variant.uri = Uri("#EXT-X-STREAM-INF", line);
    if (!variant.uri.empty()) AddVariant(std::move(variant));
    return;
  }
  if (!pending_segment_) {
    Warn(
        fmt::format("URI line \"{}\" without #EXTINF or #EXT-X-STREAM-INF skipped", Excerpt(line)));
    return;
  }

  MediaSegment segment = std::move(*pending_segment_);
  pending_segment_.reset();
  segment.uri = Uri("#EXTINF", line);
  if (segment.uri.empty()) return;
  if (pending_range_) {
    uint64_t offset = 0;
    if (pending_range_->offset) {
      offset = *pending_range_->offset;
    } else if (last_range_) {
      // Players continue after the previous segment's range whatever its
      // URI, so servers tested against them mean exactly that.
      offset = last_range_->offset + last_range_->length;
      if (last_range_uri_ != segment.uri) {
        WarnAt(pending_range_line_,
               fmt::format("#EXT-X-BYTERANGE without offset after a range of another URI: "
                           "taken to start at {}",
                           offset));
      }
    }
    if (pending_range_->length > std::numeric_limits<uint64_t>::max() - offset) {
      WarnAt(pending_range_line_,
             "#EXT-X-BYTERANGE ends past the largest offset; the whole resource is the segment");
    } else {
      segment.byterange = ByteRange{pending_range_->length, offset};
    }
    pending_range_.reset();
  }
  segment.discontinuity = std::exchange(pending_discontinuity_, false);
  segment.gap = std::exchange(pending_gap_, false);
  segment.program_date_time = std::exchange(pending_date_, std::string());
  segment.map = current_map_;
  segment.key = current_key_;
  if (first_segment_line_ == 0) first_segment_line_ = line_;
  AddSegment(std::move(segment));
}

void Decoder::AddSegment(MediaSegment segment) {
  last_range_ = segment.byterange;
  if (last_range_) last_range_uri_ = segment.uri;
  // Numbered by position until the end tells the first number.
  segment.sequence = segment_count_++;
  if (options_.on_segment) {
    options_.on_segment(std::move(segment));
  } else {
    segments_.push_back(std::move(segment));
  }
}

void Decoder::AddVariant(VariantStream variant) {
  if (first_variant_line_ == 0) first_variant_line_ = line_;
  master_.variants.push_back(std::move(variant));
}

Playlist Decoder::Finish() {
  // The live edge: a server may list the next segment's #EXTINF before its
  // URI is written.
  DropPending("at the end of the playlist");

  const bool has_variants = first_variant_line_ != 0;
  const bool has_segments = first_segment_line_ != 0;
  bool master = false;
  if (has_variants && has_segments) {
    master = first_variant_line_ < first_segment_line_;
    Warn(fmt::format("both variant streams (line {}) and segments (line {}): read as a {} playlist",
                     first_variant_line_, first_segment_line_, master ? "master" : "media"));
  } else if (has_variants || has_segments) {
    master = has_variants;
  } else {
    // Nothing complete: an empty live playlist, or one whose first segment
    // is still being written, unless it only has tags a master has.
    master = !saw_extinf_ && (saw_variant_tag_ || has_renditions_);
  }

  if (master) {
    result_.value = std::move(master_);
  } else {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (media_.skipped_segments > kMax - media_.media_sequence) {
      Warn("#EXT-X-SKIP past the largest media sequence number: no segments skipped");
      media_.skipped_segments = 0;
    }
    const uint64_t first = media_.media_sequence + media_.skipped_segments;
    // Segments whose number would pass the largest one cannot be told apart.
    const uint64_t room = kMax - first;
    media_.segment_count = segment_count_;
    if (segment_count_ > 0 && segment_count_ - 1 > room) {
      Warn(fmt::format("{} segments past the largest media sequence number skipped",
                       segment_count_ - 1 - room));
      media_.segment_count = static_cast<std::size_t>(room) + 1;
    }
    if (!options_.on_segment) {
      segments_.resize(media_.segment_count);
      for (MediaSegment& segment : segments_) segment.sequence += first;
      media_.segments = std::move(segments_);
    }
    result_.value = std::move(media_);
  }
  if (dropped_warnings_ > 0) {
    result_.warnings.push_back(fmt::format("and {} more", dropped_warnings_));
  }
  return std::move(result_);
}

}  // namespace

struct PieceDecoder::Impl {
  Decoder decoder;
};

PieceDecoder::PieceDecoder(DecodeOptions options, std::size_t text_size)
    : impl_(new Impl{Decoder(std::move(options), text_size)}) {}

PieceDecoder::~PieceDecoder() = default;

void PieceDecoder::Feed(std::string_view piece) { impl_->decoder.Feed(piece); }

Result<Playlist> PieceDecoder::Finish() { return impl_->decoder.End(); }

Result<Playlist> Decode(std::string_view text, const DecodeOptions& options) {
  PieceDecoder decoder(options, text.size());
  decoder.Feed(text);
  return decoder.Finish();
}

}  // namespace segmill::hls

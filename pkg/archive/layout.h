// The event tree: every name and path below an event folder, locally and on
// the share, and how to read a name back.
//
//   <event>/index.m3u8                     the event's master playlist
//   <event>/journal.jsonl                  what was recorded (journal.h)
//   <event>/<label>/recording.m3u8         a variant's playable archive
//   <event>/<label>/seg_<seq>.<ext>        a segment of epoch 0
//   <event>/<label>/seg_e<k>_<seq>.<ext>   a segment of epoch k > 0
//   <event>/<label>/init_<hash>.<ext>      an init section (naming.h)
//
// A segment is known by its variant (the label of its folder), its epoch and
// its media sequence number. The epoch starts at 0 and moves on when the
// variant's numbering starts again (a restarted encoder), so two stretches of
// one variant never share a name. The file name is derived from that
// identity, never from the URI it was fetched from: a URI may change on every
// playlist load (signed tokens) and two segments may share one (byte ranges).
//
// Labels are unique within an event. A video variant is "<height>p" from its
// RESOLUTION, or a height chosen by its bandwidth. Of several variants with
// one such label the highest bandwidth keeps it, the others get
// "<height>p-<kbps>k", then "-2", "-3", ... while still taken. An I-frame
// stream is "<label>-iframe". Alternate renditions are "audio_<group>_<name>"
// or "subs_<group>_<name>". Labels are compared without regard to letter
// case, as a share may not tell "EN" from "en".
//
// Thread safety: all functions are pure.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace segmill::archive {

// The longest label (folder name) a variant or a rendition gets.
inline constexpr size_t kMaxLabel = 64;

// The label of the single variant of a media playlist given in place of a master.
inline constexpr std::string_view kUnknownLabel = "unknown";
// The name of the event's journal, in the event folder.
inline constexpr std::string_view kJournalName = "journal.jsonl";

struct SegmentId {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  auto operator<=>(const SegmentId&) const = default;
};

// What labelling reads of one variant stream.
struct VariantTraits {
  std::string resolution;  // RESOLUTION as written ("1280x720"), empty when absent
  uint32_t bandwidth = 0;
  bool iframe = false;
};

// The height label of a variant alone: "<height>p" from RESOLUTION=WxH when
// that makes one safe folder name, else the label its bandwidth gives.
std::string HeightLabel(const VariantTraits& variant);
// Whether the label of RESOLUTION gave way to the bandwidth's because it could
// not be a folder name ("1x../../etc").
bool ResolutionLabelUnusable(const VariantTraits& variant);

// The labels of the variants of one master, in the same order, unlike each
// other and unlike every name of `taken` (which receives them, in lower case).
std::vector<std::string> AssignLabels(const std::vector<VariantTraits>& variants,
                                      std::set<std::string>& taken);

// "<kind>_<group>_<name>" reduced to one safe folder name: every byte outside
// [A-Za-z0-9._-] becomes '_', cut to kMaxLabel bytes.
std::string RenditionLabel(std::string_view kind, std::string_view group, std::string_view name);

// `label`, or the first of "<label><sep>2", "<label><sep>3", ... (cut to stay
// within kMaxLabel) that `taken` does not hold, compared in lower case. The
// result is added to `taken` in lower case.
std::string UniqueLabel(const std::string& label, std::set<std::string>& taken,
                        std::string_view sep = "_");

// Whether the joiner reads a folder: a height label ("720p"), or "unknown".
bool IsJoinedLabel(std::string_view label);
// Whether a label is a plain height label: ASCII digits, then "p".
bool IsHeightLabel(std::string_view label);
// The picture height a height label names; 0 for any other label.
uint64_t LabelHeight(std::string_view label);

// The extension of the media file behind `url` (".ts", ".m4s", ...) as
// written, when it is one the recorder knows; else ".ts".
std::string MediaExtension(std::string_view url);
// Whether `ext` (with or without its dot, any letter case) is a media file
// extension the recorder writes: MPEG-TS, fragmented MP4 and CMAF, packed
// audio, WebVTT.
bool IsMediaExtension(std::string_view ext);

// The file name of a segment: "seg_<seq><ext>" in epoch 0,
// "seg_e<epoch>_<seq><ext>" after.
std::string SegmentFileName(const SegmentId& id, std::string_view ext);
// The identity a segment file name carries: this recorder's names exactly;
// other names (earlier recordings) by their last run of digits, in epoch 0.
// Nullopt for an init section's name or a name without a number.
std::optional<SegmentId> ParseSegmentFileName(std::string_view name);

// A file of the event tree by its path relative to the event folder:
// "720p/seg_1.ts" is {"720p", "seg_1.ts"}, "index.m3u8" is {"", "index.m3u8"}.
struct EventEntry {
  std::string label;  // the variant folder; empty for a file of the event folder
  std::string file;
};
// Nullopt for a path that is no file of the tree: deeper ones, ".." ones,
// empty ones.
std::optional<EventEntry> EntryOf(std::string_view relative);

// How the event's manifest names a segment: "<seq>" in epoch 0,
// "e<epoch>:<seq>" after.
std::string ManifestSequence(const SegmentId& id);

// The path of a file of the event relative to the share root (or to the
// folder holding the event): "<event>/<label>/<file>", or "<event>/<file>"
// for a file of the event folder itself (an empty label).
std::string SharePath(std::string_view event, std::string_view label, std::string_view file);

}  // namespace segmill::archive

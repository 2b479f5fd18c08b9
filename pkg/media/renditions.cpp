/*
 * Turns a master playlist's alternate renditions into a list of what to record and under which
 * folder label. Both public functions run the same single pass and differ only in the type they
 * select and the label prefix they pass. Each call starts its own set of taken labels and its own
 * map from URL to label, so an audio call and a subtitles call share no state.
 */
#include "pkg/media/renditions.h"

#include <map>

#include <fmt/format.h>

#include "pkg/archive/layout.h"

namespace segmill::media {

namespace {

// Changes ASCII letters only; other bytes, such as UTF-8 sequences, pass through as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the first match, or an empty view when the name is absent. The view points into
// `attributes`, so it must not outlive the list.
std::string_view Attribute(const hls::AttributeList& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return {};
}

// The renditions of `type` whose folders are "<kind>_<group>_<name>".
std::vector<AudioRendition> RenditionsOf(const hls::MasterPlaylist& master, const Url& base,
                                         const std::vector<std::string>& folders,
                                         const logging::Logger& logger, std::string_view type,
                                         std::string_view kind) {
  // Seeded in lower case, so "Audio_EN" is held as "audio_en".
  std::set<std::string> taken;
  for (const auto& folder : folders) taken.insert(Lower(folder));
  std::vector<AudioRendition> out;
  std::map<std::string, std::string> label_of_url;
  for (const hls::Rendition& r : master.renditions) {
    if (r.type != type) continue;
    // A variant cannot carry subtitles itself: without a URI there is nothing.
    if (type == archive::kSubtitlesType && r.uri.empty()) continue;
    AudioRendition a;
    a.index.type = std::string(type);
    a.index.group = r.group_id;
    a.index.name = r.name;
    a.index.language = Attribute(r.attributes, "LANGUAGE");
    a.index.channels = Attribute(r.attributes, "CHANNELS");
    // Only the exact text "YES" counts; a missing attribute reads as empty and gives false.
    a.index.is_default = Attribute(r.attributes, "DEFAULT") == "YES";
    a.index.autoselect = Attribute(r.attributes, "AUTOSELECT") == "YES";
    if (!r.uri.empty()) {
      auto ref = ParseUrl(r.uri);
      if (!ref) {
        logger.Error(fmt::format("failed to resolve {} rendition URI",
                                 type == archive::kAudioType ? "audio" : "subtitles"),
                     {{"uri", r.uri}, {"group", r.group_id}, {"error", ref.error()}});
        // The result may therefore be shorter than the master's list, so positions in the two need
        // not agree.
        continue;
      }
      a.url = ResolveReference(base, *ref);
      // Keyed by the resolved URL, so different spellings of one address meet here. If groups "a"
      // and "b" both list "en.m3u8", "a" makes the label and is recorded; "b" gets the same label
      // with `recorded` false.
      auto [it, first] = label_of_url.try_emplace(a.url.String());
      if (first)
        it->second = archive::UniqueLabel(archive::RenditionLabel(kind, r.group_id, r.name), taken);
      a.index.label = it->second;
      a.recorded = first;
    }
    // An audio rendition without a URI arrives here with an empty label and `recorded` false.
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<AudioRendition> AudioRenditions(const hls::MasterPlaylist& master, const Url& base,
                                            const std::vector<std::string>& folders,
                                            const logging::Logger& logger) {
  return RenditionsOf(master, base, folders, logger, archive::kAudioType, "audio");
}

std::vector<AudioRendition> SubtitleRenditions(const hls::MasterPlaylist& master, const Url& base,
                                               const std::vector<std::string>& folders,
                                               const logging::Logger& logger) {
  return RenditionsOf(master, base, folders, logger, archive::kSubtitlesType, "subs");
}

}  // namespace segmill::media

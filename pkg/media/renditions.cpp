#include "pkg/media/renditions.h"

#include <map>

#include <fmt/format.h>

#include "pkg/archive/layout.h"

namespace segmill::media {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Attribute(const hls::AttributeList& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

std::vector<AudioRendition> AudioRenditions(const hls::MasterPlaylist& master, const Url& base,
                                            const std::vector<std::string>& folders,
                                            const logging::Logger& logger) {
  std::set<std::string> taken;
  for (const auto& folder : folders) taken.insert(Lower(folder));
  std::vector<AudioRendition> out;
  std::map<std::string, std::string> label_of_url;
  for (const hls::Rendition& r : master.renditions) {
    if (r.type != "AUDIO") continue;
    AudioRendition a;
    a.index.group = r.group_id;
    a.index.name = r.name;
    a.index.language = Attribute(r.attributes, "LANGUAGE");
    a.index.channels = Attribute(r.attributes, "CHANNELS");
    a.index.is_default = Attribute(r.attributes, "DEFAULT") == "YES";
    a.index.autoselect = Attribute(r.attributes, "AUTOSELECT") == "YES";
    if (!r.uri.empty()) {
      auto ref = ParseUrl(r.uri);
      if (!ref) {
        logger.Error("failed to resolve audio rendition URI",
                     {{"uri", r.uri}, {"group", r.group_id}, {"error", ref.error()}});
        continue;
      }
      a.url = ResolveReference(base, *ref);
      auto [it, first] = label_of_url.try_emplace(a.url.String());
      if (first)
        it->second =
            archive::UniqueLabel(archive::RenditionLabel("audio", r.group_id, r.name), taken);
      a.index.label = it->second;
      a.recorded = first;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace segmill::media

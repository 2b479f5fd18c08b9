/*
 * Resolves a video label to its audio group, then the group to one rendition's folder label.
 */
#include "pkg/processing/audio.h"

namespace segmill::processing {

std::optional<std::string> AudioFolderFor(const archive::EventIndex& index,
                                          std::string_view video_label) {
  std::string group;
  for (const auto& v : index.variants) {
    if (v.label == video_label) {
      group = v.audio;
      break;
    }
  }
  if (group.empty()) return std::nullopt;
  const archive::IndexedRendition* chosen = nullptr;
  for (const auto& r : index.audio) {
    if (r.group != group) continue;
    // The first match is a fallback; the loop goes on in case a later one is the default.
    if (chosen == nullptr) chosen = &r;
    if (r.is_default) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr || chosen->label.empty()) return std::nullopt;
  return chosen->label;
}

}  // namespace segmill::processing

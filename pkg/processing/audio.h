// Which recorded audio goes with the joined video.
//
// A variant that names an alternate audio group in the event index holds no
// sound a player would use: the group's rendition does. Of the group's
// renditions the default one (DEFAULT=YES, else the first listed) is taken.
// When that one has no folder, the variant carries it itself and nothing is
// added.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/archive/recording_playlist.h"

namespace segmill::processing {

// The folder of the audio to map beside the video of `video_label`; nothing
// when the variant needs none or is not in the index.
std::optional<std::string> AudioFolderFor(const archive::EventIndex& index,
                                          std::string_view video_label);

}  // namespace segmill::processing

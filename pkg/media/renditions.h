// Alternate audio renditions: the #EXT-X-MEDIA TYPE=AUDIO entries of a master
// playlist that have a media playlist of their own. Their video variants hold
// no sound, so each is recorded like a variant, into a folder of its own.
//
// A rendition's folder is "audio_<group>_<name>" made into one safe folder
// name: every byte outside [A-Za-z0-9._-] becomes '_' and it is cut to 64
// bytes (the prefix keeps it from being hidden, "." or ".."). A name some other folder of the event
// already has (compared without regard to letter case, since a share may not
// tell "EN" from "en") gets "_2", "_3", ... within the same 64 bytes.
// Renditions that list the same playlist (several groups pointing at one URI)
// share one folder and are recorded once.
//
// Thread safety: all functions are pure.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hls/m3u8.h"
#include "pkg/logging/logging.h"
#include "pkg/media/recording_playlist.h"
#include "pkg/text/url.h"

namespace segmill::media {

// The longest folder name a variant or a rendition gets.
inline constexpr size_t kMaxLabel = 64;

// "audio_<group>_<name>" reduced to one safe folder name.
std::string AudioLabel(std::string_view group, std::string_view name);

// `label`, or the first of "<label>_2", "<label>_3", ... (the label cut so the
// whole stays within kMaxLabel) that `taken` does not hold, compared in lower
// case. The result is added to `taken` in lower case.
std::string UniqueLabel(const std::string& label, std::set<std::string>& taken);

// An audio rendition of the master.
struct AudioRendition {
  IndexedRendition index;  // how the event index lists it; index.label is its folder
  // Its playlist; meaningful only when index.label is not empty (the variants
  // carry a rendition without a URI).
  Url url;
  bool recorded = false;  // the first rendition with its URL: the one recorded
};

// The AUDIO renditions of `master` in order, URIs resolved against `base`,
// their folders unlike every name of `folders` (the video variants'). A URI
// that cannot be resolved leaves its rendition out, with an Error record.
std::vector<AudioRendition> AudioRenditions(const hls::MasterPlaylist& master, const Url& base,
                                            const std::vector<std::string>& folders,
                                            const logging::Logger& logger);

}  // namespace segmill::media

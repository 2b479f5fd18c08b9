// Alternate audio renditions: the #EXT-X-MEDIA TYPE=AUDIO entries of a master
// playlist that have a media playlist of their own. Their video variants hold
// no sound, so each is recorded like a variant, into a folder of its own.
// Subtitles (TYPE=SUBTITLES) are recorded the same way; only those with a
// URI, as a variant cannot carry subtitles itself.
//
// A rendition's folder is "audio_<group>_<name>" (subtitles:
// "subs_<group>_<name>") made into one safe folder name
// (archive::RenditionLabel). A name some other folder of the event
// already has gets "_2", "_3", ... (archive::UniqueLabel).
// Renditions that list the same playlist (several groups pointing at one URI)
// share one folder and are recorded once.
//
// Thread safety: all functions are pure.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/recording_playlist.h"
#include "pkg/hls/m3u8.h"
#include "pkg/logging/logging.h"
#include "pkg/text/url.h"

namespace segmill::media {

// An audio rendition of the master.
struct AudioRendition {
  archive::IndexedRendition index;  // how the event index lists it; index.label is its folder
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

// The SUBTITLES renditions of `master` that have a URI, as AudioRenditions
// takes the AUDIO ones (index.type is archive::kSubtitlesType).
std::vector<AudioRendition> SubtitleRenditions(const hls::MasterPlaylist& master, const Url& base,
                                               const std::vector<std::string>& folders,
                                               const logging::Logger& logger);

}  // namespace segmill::media

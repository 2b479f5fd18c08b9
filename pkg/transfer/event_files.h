// What a file below an event folder is to the transfer: a media file to move
// as it is, a variant's recording playlist or the event index (published on
// the share by the playlist publisher, never copied as they are), or nothing
// to move. The file watcher and the scans of existing files ask this one
// question, so they never disagree.
//
// Hidden names are never anything: the recorder writes every file under a
// hidden temporary name and renames it into place when it is complete.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <string>

namespace segmill::transfer {

enum class EventFile {
  kOther,            // not moved
  kMedia,            // a finished segment file: copied to the share
  kVariantPlaylist,  // <event>/<label>/recording.m3u8
  kEventIndex,       // <event>/index.m3u8
};

// The kind of `path`, a file below `event_dir`.
EventFile ClassifyEventFile(const std::string& event_dir, const std::string& path);

// Whether the base name of `path` starts with a dot.
bool IsHiddenName(const std::string& path);

// Whether the path names a media file the recorder writes, by its extension
// in any letter case: MPEG-TS (.ts), fragmented MP4 segments and init
// sections (.m4s, .mp4, .m4v, .m4a, .m4i, and the CMAF .cmfv, .cmfa, .cmft),
// packed audio (.aac, .ac3, .ec3, .mp3) and WebVTT subtitles (.vtt, .webvtt).
bool IsMediaName(const std::string& path);

}  // namespace segmill::transfer

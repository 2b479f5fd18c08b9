/*
 * Decides from a path's name and its place below the event folder how the transfer treats it.
 * ClassifyEventFile rules out hidden names first, then recognises the index and the playlists by
 * position, and leaves the rest to the extension test.
 */
#include "pkg/transfer/event_files.h"

#include <string_view>

#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

bool IsHiddenName(const std::string& path) {
  std::string base = utils::BaseName(path);
  return !base.empty() && base[0] == '.';
}

bool IsMediaName(const std::string& path) {
  const std::string base = utils::BaseName(path);
  const size_t dot = base.rfind('.');
  // A leading dot does not start an extension: ".ts" is a bare hidden name.
  if (dot == std::string::npos || dot == 0) return false;
  return archive::IsMediaExtension(std::string_view(base).substr(dot));
}

EventFile ClassifyEventFile(const std::string& event_dir, const std::string& path) {
  if (IsHiddenName(path)) return EventFile::kOther;
  auto rel = RelativePath(event_dir, path);
  if (!rel || *rel == ".") return EventFile::kOther;
  if (*rel == archive::kEventIndexName) return EventFile::kEventIndex;
  // "v1/recording.m3u8" gives "v1" and passes; a playlist at the top gives "." and one deeper
  // gives "a/v1", and neither counts.
  const std::string dir = utils::DirName(*rel);
  // The playlists the recorder writes sit directly in a variant folder.
  if (utils::BaseName(*rel) == archive::kRecordingPlaylistName && dir != "." &&
      dir.find('/') == std::string::npos) {
    return EventFile::kVariantPlaylist;
  }
  return IsMediaName(path) ? EventFile::kMedia : EventFile::kOther;
}

}  // namespace segmill::transfer

#include "pkg/transfer/event_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "pkg/archive/recording_playlist.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

bool IsHiddenName(const std::string& path) {
  std::string base = utils::BaseName(path);
  return !base.empty() && base[0] == '.';
}

bool IsMediaName(const std::string& path) {
  static constexpr std::array<std::string_view, 15> kExtensions = {
      "ts",   "m4s", "mp4", "m4v", "m4a", "m4i", "cmfv",  "cmfa",
      "cmft", "aac", "ac3", "ec3", "mp3", "vtt", "webvtt"};
  const std::string base = utils::BaseName(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = base.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

EventFile ClassifyEventFile(const std::string& event_dir, const std::string& path) {
  if (IsHiddenName(path)) return EventFile::kOther;
  auto rel = RelativePath(event_dir, path);
  if (!rel || *rel == ".") return EventFile::kOther;
  if (*rel == archive::kEventIndexName) return EventFile::kEventIndex;
  const std::string dir = utils::DirName(*rel);
  // The playlists the recorder writes sit directly in a variant folder.
  if (utils::BaseName(*rel) == archive::kRecordingPlaylistName && dir != "." &&
      dir.find('/') == std::string::npos) {
    return EventFile::kVariantPlaylist;
  }
  return IsMediaName(path) ? EventFile::kMedia : EventFile::kOther;
}

}  // namespace segmill::transfer

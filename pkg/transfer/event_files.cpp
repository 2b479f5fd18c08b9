#include "pkg/transfer/event_files.h"

#include <cctype>

#include "pkg/media/recording_playlist.h"
#include "pkg/transfer/walk.h"
#include "pkg/utils/paths.h"

namespace segmill::transfer {

bool IsHiddenName(const std::string& path) {
  std::string base = utils::BaseName(path);
  return !base.empty() && base[0] == '.';
}

bool IsSegmentName(const std::string& path) {
  if (path.size() < 3) return false;
  std::string tail = path.substr(path.size() - 3);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ts";
}

EventFile ClassifyEventFile(const std::string& event_dir, const std::string& path) {
  if (IsHiddenName(path)) return EventFile::kOther;
  auto rel = RelativePath(event_dir, path);
  if (!rel || *rel == ".") return EventFile::kOther;
  if (*rel == media::kEventIndexName) return EventFile::kEventIndex;
  const std::string dir = utils::DirName(*rel);
  // The playlists the recorder writes sit directly in a variant folder.
  if (utils::BaseName(*rel) == media::kRecordingPlaylistName && dir != "." &&
      dir.find('/') == std::string::npos) {
    return EventFile::kVariantPlaylist;
  }
  return IsSegmentName(path) ? EventFile::kMedia : EventFile::kOther;
}

}  // namespace segmill::transfer

// Publishes an event's recording playlists and its index on the share, so the
// share holds a playable archive that never names a file it lacks.
//
// A variant's playlist is not copied as it is: the share gets the local
// playlist cut down to the entries whose files are complete on the share,
// rendered again (an open EVENT playlist unless every entry is there and the
// local one is closed), and written under a hidden temporary name that is
// renamed into place. The share's event index lists only the variants whose
// playlist the share already holds. Local playlists are left where they are:
// the recorder rewrites them and the clean-up never deletes them.
//
// What is on the share is learnt from the transfer queue (SegmentOnShare, for
// each file it copied or found there) and, for an entry it never reported, by
// looking on the share once (a file of the local file's size; of any size
// once the clean-up has deleted the local file, which happens only after a
// verified copy). The set of files known to be on the share only grows, so a
// late answer never takes a file off a playlist.
//
// Publishing is triggered by a change of a folder's local playlist or a
// segment of it reaching the share, and coalesced: Run publishes each folder
// at most once per min_interval. PublishAll publishes everything at once and
// looks on the share again for every entry not known to be there (the end of
// a scan, the shutdown).
//
// Thread safety: every public operation is safe for concurrent use. mu_
// guards the folders waiting to be published and is held only to mark or
// take them; publish_mu_ serialises the publishing passes, which read local
// files and write the share without mu_ held. Lock order: publish_mu_, then mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::transfer {

struct PublisherOptions {
  // A folder's playlist is published at most this often while Run runs.
  Duration min_interval = std::chrono::seconds(1);
};

class PlaylistPublisher {
 public:
  // `event_dir` is the local event folder; its base name is the event's
  // folder on the share.
  PlaylistPublisher(std::string event_dir, std::shared_ptr<nas::NASService> nas,
                    logging::Logger logger, PublisherOptions options = {});
  PlaylistPublisher(const PlaylistPublisher&) = delete;
  PlaylistPublisher& operator=(const PlaylistPublisher&) = delete;

  // A variant playlist or the event index under the event folder was written
  // (or found by a scan). Other paths are ignored.
  void LocalChanged(const std::string& path);
  // The file at `local_path`, a segment in a variant folder of the event, is
  // complete on the share. Other paths are ignored.
  void SegmentOnShare(const std::string& local_path);

  // Publishes what changed until the context ends; returns its error.
  Status Run(const Context& ctx);
  // Publishes every variant playlist found in the event folder, then the
  // index, looking on the share again for entries not known to be there.
  void PublishAll();

 private:
  // A folder waiting for its turn.
  struct Waiting {
    bool dirty = false;
    std::optional<Clock::time_point> last;  // when it was last taken
    std::vector<std::string> names;         // files reported on the share since then
  };
  // What this process has published for a folder.
  struct Folder {
    std::unordered_set<std::string> on_share;  // file names known complete there
    std::unordered_set<std::string> missing;   // names looked for and not found there
    std::string text;                          // the playlist last written
  };

  // The variant folder of a path directly inside one, or empty text.
  std::string labelOf(const std::string& path) const;
  void markLocked(const std::string& label);
  // Publishes one folder's playlist; returns whether it was written for the
  // first time. Needs publish_mu_.
  bool publishFolder(const std::string& label, std::vector<std::string> arrived, bool look_again);
  void publishIndex();
  bool isOnShare(const std::string& label, const std::string& file) const;
  Status writeToShare(const std::string& relative, const std::string& text) const;

  const std::string event_dir_;
  const std::string event_name_;
  const std::shared_ptr<nas::NASService> nas_;
  const logging::Logger logger_;
  const PublisherOptions options_;

  std::mutex mu_;
  std::condition_variable_any cv_;          // a folder was marked, or the run ended
  std::map<std::string, Waiting> waiting_;  // GUARDED_BY(mu_), by label
  Waiting index_;                           // GUARDED_BY(mu_): the event index

  std::mutex publish_mu_;
  std::map<std::string, Folder> folders_;  // GUARDED_BY(publish_mu_), by label
  std::string index_text_;                 // GUARDED_BY(publish_mu_)
};

}  // namespace segmill::transfer

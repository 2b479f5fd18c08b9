// The per-event segment manifest: which sequence numbers were recorded in
// which resolutions, written as a JSON file when the download run ends.
//
// Thread safety: AddOrUpdateSegment, Segments and WriteManifest are serialised
// by the writer's own lock, so pollers may add from several tasks at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logging/logging.h"

namespace segmill::media {

struct ManifestItem {
  std::string SeqNo;
  std::string Resolution;
};

class ManifestWriter {
 public:
  ManifestWriter(std::string manifest_path, logging::Logger logger);
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Items are keyed by sequence number and resolution together: the same
  // segment recorded in two resolutions gives two items.
  void AddOrUpdateSegment(const std::string& seq_no, const std::string& resolution);

  // Sorts the items by sequence-number text and writes the file through a
  // temporary file renamed into place.
  // Failures are reported on the console and the logger, not returned.
  void WriteManifest();

  const std::string& ManifestPath() const { return manifest_path_; }
  std::vector<ManifestItem> Segments() const;

  // The file's text for `items`: two-space indentation, "[]" when empty.
  static std::string Encode(const std::vector<ManifestItem>& items);

 private:
  const std::string manifest_path_;
  const logging::Logger logger_;
  mutable std::mutex mu_;
  std::vector<ManifestItem> segments_;                           // guarded by mu_
  std::map<std::pair<std::string, std::string>, size_t> index_;  // guarded by mu_
};

}  // namespace segmill::media

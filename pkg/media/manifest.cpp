#include "pkg/media/manifest.h"

#include <algorithm>

#include "pkg/platform/json.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

ManifestWriter::ManifestWriter(std::string manifest_path, logging::Logger logger)
    : manifest_path_(std::move(manifest_path)), logger_(std::move(logger)) {}

void ManifestWriter::AddOrUpdateSegment(const std::string& seq_no, const std::string& resolution) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(seq_no, resolution);
  if (auto it = index_.find(key); it != index_.end()) {
    segments_[it->second] = ManifestItem{seq_no, resolution};
    return;
  }
  index_.emplace(std::move(key), segments_.size());
  segments_.push_back(ManifestItem{seq_no, resolution});
}

std::vector<ManifestItem> ManifestWriter::Segments() const {
  std::lock_guard lock(mu_);
  return segments_;
}

std::string ManifestWriter::Encode(const std::vector<ManifestItem>& items) {
  json::Writer w({.html_escape = true, .indent = 2});
  w.BeginArray();
  for (const ManifestItem& item : items) {
    w.BeginObject().Key("seqNo").String(item.SeqNo).Key("resolution").String(item.Resolution);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

void ManifestWriter::WriteManifest() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Byte-wise order of the texts; the index follows the items it points at.
    std::stable_sort(
        segments_.begin(), segments_.end(),
        [](const ManifestItem& a, const ManifestItem& b) { return a.SeqNo < b.SeqNo; });
    index_.clear();
    for (size_t i = 0; i < segments_.size(); ++i) {
      index_.emplace(std::make_pair(segments_[i].SeqNo, segments_[i].Resolution), i);
    }
    text = Encode(segments_);
  }
  if (auto st = utils::ValidateWritablePath(manifest_path_); !st) {
    logging::Console("Manifest path validation failed: " + st.error().Message());
    logger_.Error("manifest path validation failed", {{"error", st.error()}});
    return;
  }
  // Written beside its final name and renamed over it once complete, so a
  // full disk or a crash leaves the previous manifest, never a cut one.
  if (auto st = utils::ReplaceFile(manifest_path_, text); !st) {
    if (st.error().Message().starts_with("open ")) {
      logging::Console("Failed to create manifest file: " + st.error().Message());
      logger_.Error("failed to create manifest file", {{"error", st.error()}});
      return;
    }
    logging::Console("Failed to write manifest file: " + st.error().Message());
    logger_.Error("failed to write manifest file", {{"error", st.error()}});
  }
}

}  // namespace segmill::media

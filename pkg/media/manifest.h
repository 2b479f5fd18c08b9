// The per-event segment manifest: which sequence numbers were recorded in
// which resolutions, written as a JSON file when the download run ends.
//
// Thread safety: AddOrUpdateSegment, Segments and WriteManifest are serialised
// by the writer's own lock, so pollers may add from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/archive/journal.h"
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
  // Failures are reported on the console and the logger; false after one.
  bool WriteManifest();

  const std::string& ManifestPath() const { return manifest_path_; }
  std::vector<ManifestItem> Segments() const;

  // The file's text for `items`: two-space indentation, "[]" when empty.
  static std::string Encode(const std::vector<ManifestItem>& items);

 private:
  // One item, in 16 bytes: a long event records hundreds of thousands of
  // segments, and the manifest holds them all until the run ends.
  struct Entry {
    uint64_t seq = 0;         // the number, when the text is its plain decimal form
    uint32_t resolution = 0;  // index into resolutions_
    uint32_t text = 0;        // index into texts_ for any other text, else kNumeric
    bool operator==(const Entry&) const = default;
  };
  static constexpr uint32_t kNumeric = UINT32_MAX;

  static uint32_t intern(std::unordered_map<std::string, uint32_t>& index,
                         std::vector<std::string>& names, const std::string& name);
  std::string seqText(const Entry& e) const;
  // Drops repeated items, keeping each one where it was first added.
  void compactLocked() const;
  std::vector<ManifestItem> itemsLocked() const;

  const std::string manifest_path_;
  const logging::Logger logger_;
  mutable std::mutex mu_;
  // All guarded by mu_. Adding appends; a repeat is removed by the next
  // compaction, which runs whenever the list has doubled since the last one.
  mutable std::vector<Entry> entries_;
  mutable size_t compacted_size_ = 0;
  std::vector<std::string> resolutions_;
  std::unordered_map<std::string, uint32_t> resolution_index_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_index_;
};

// Adds what a journal says was recorded: each segment (gaps, which have no
// file, left out) and each init section, under its variant's label.
void AddJournalToManifest(ManifestWriter& writer, const archive::JournalContents& journal);
// The same, read line by line from the journal of `event_dir`, which is never
// held whole. Errors: as archive::ScanJournal.
Status AddJournalToManifest(ManifestWriter& writer, const std::string& event_dir);

}  // namespace segmill::media

/*
 * Collects recorded segment and init names per resolution and writes them out as a sorted JSON
 * array. Adding only appends a compact entry; repeats are dropped later by a compaction that runs
 * on growth and before the list is read. Reading turns entries back into text through the
 * interning tables, and writing also leaves the entries themselves in sorted order. The journal
 * functions at the end feed the same add path, from a loaded journal or from a scan.
 */
#include "pkg/media/manifest.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "pkg/archive/layout.h"
#include "pkg/text/json.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

ManifestWriter::ManifestWriter(std::string manifest_path, logging::Logger logger)
    : manifest_path_(std::move(manifest_path)), logger_(std::move(logger)) {}

namespace {

// The number a sequence text stands for, when it is written the one way
// std::to_string would write it; otherwise nothing.
std::optional<uint64_t> PlainNumber(std::string_view text) {
  // Nineteen digits stay below 2^64, so the loop cannot overflow; longer numbers are kept as text.
  // "007" is refused because it would come back as "7".
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// The new index is the size of `names` before the push, so both tables must only grow together,
// under the lock. Indexes already stored in entries then stay valid.
uint32_t ManifestWriter::intern(std::unordered_map<std::string, uint32_t>& index,
                                std::vector<std::string>& names, const std::string& name) {
  auto [it, added] = index.try_emplace(name, static_cast<uint32_t>(names.size()));
  if (added) names.push_back(name);
  return it->second;
}

std::string ManifestWriter::seqText(const Entry& e) const {
  return e.text == kNumeric ? std::to_string(e.seq) : texts_[e.text];
}

void ManifestWriter::AddOrUpdateSegment(const std::string& seq_no, const std::string& resolution) {
  std::lock_guard lock(mu_);
  Entry e;
  e.resolution = intern(resolution_index_, resolutions_, resolution);
  if (auto n = PlainNumber(seq_no)) {
    e.seq = *n;
    e.text = kNumeric;
  } else {
    // `seq` stays 0 here, so two entries of the same text compare equal.
    e.text = intern(text_index_, texts_, seq_no);
  }
  // An item names its key and nothing else, so updating one in place changes
  // nothing: a repeat may wait for the next compaction.
  entries_.push_back(e);
  // The list is first compacted at 2048 entries. If 1500 distinct ones remain, the next pass comes
  // at 3000, which keeps the average cost of an add small.
  if (entries_.size() >= 2 * std::max<size_t>(compacted_size_, 1024)) compactLocked();
}

void ManifestWriter::compactLocked() const {
  struct EntryHash {
    size_t operator()(const Entry& e) const {
      // The resolution is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined; the two indexes then fill separate halves.
      return std::hash<uint64_t>()(e.seq * 0x9e3779b97f4a7c15ULL ^
                                   (uint64_t{e.resolution} << 32 | e.text));
    }
  };
  std::unordered_set<Entry, EntryHash> seen;
  seen.reserve(entries_.size());
  std::erase_if(entries_, [&](const Entry& e) { return !seen.insert(e).second; });
  entries_.shrink_to_fit();
  compacted_size_ = entries_.size();
}

std::vector<ManifestItem> ManifestWriter::itemsLocked() const {
  // After this, item i describes entry i, which WriteManifest relies on to reorder both lists
  // alike.
  compactLocked();
  std::vector<ManifestItem> items;
  items.reserve(entries_.size());
  for (const Entry& e : entries_) items.push_back({seqText(e), resolutions_[e.resolution]});
  return items;
}

std::vector<ManifestItem> ManifestWriter::Segments() const {
  std::lock_guard lock(mu_);
  return itemsLocked();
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

bool ManifestWriter::WriteManifest() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::vector<ManifestItem> items = itemsLocked();
    // Byte-wise order of the texts; the list keeps that order from now on.
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Text order puts "10" before "9". Being stable, the sort keeps resolutions of one sequence
    // number in the order they were added.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].SeqNo < items[b].SeqNo; });
    std::vector<Entry> sorted;
    std::vector<ManifestItem> sorted_items;
    sorted.reserve(order.size());
    sorted_items.reserve(order.size());
    for (size_t i : order) {
      sorted.push_back(entries_[i]);
      sorted_items.push_back(std::move(items[i]));
    }
    entries_ = std::move(sorted);
    text = Encode(sorted_items);
  }
  // The lock is already released, so slow disk work does not hold up adders. A failure drops no
  // entries, and a later call can write them again.
  if (auto st = utils::ValidateWritablePath(manifest_path_); !st) {
    logging::Console("Manifest path validation failed: " + st.error().Message());
    logger_.Error("manifest path validation failed", {{"error", st.error()}});
    return false;
  }
  // Written beside its final name and renamed over it once complete, so a
  // full disk or a crash leaves the previous manifest, never a cut one.
  if (auto st = utils::ReplaceFile(manifest_path_, text); !st) {
    // The message prefix only selects the wording; either way the result is false.
    if (st.error().Message().starts_with("open ")) {
      logging::Console("Failed to create manifest file: " + st.error().Message());
      logger_.Error("failed to create manifest file", {{"error", st.error()}});
      return false;
    }
    logging::Console("Failed to write manifest file: " + st.error().Message());
    logger_.Error("failed to write manifest file", {{"error", st.error()}});
    return false;
  }
  return true;
}

namespace {

void AddSegment(ManifestWriter& writer, const archive::JournalSegment& segment) {
  if (!segment.gap) writer.AddOrUpdateSegment(archive::ManifestSequence(segment.id), segment.label);
}

}  // namespace

void AddJournalToManifest(ManifestWriter& writer, const archive::JournalContents& journal) {
  for (const auto& [label, variant] : journal.variants) {
    for (const auto& segment : variant.segments) AddSegment(writer, segment);
    for (const auto& init : variant.inits) writer.AddOrUpdateSegment(init, label);
  }
}

// Items are added as the scan delivers them, so those delivered before an error stay in the
// writer.
Status AddJournalToManifest(ManifestWriter& writer, const std::string& event_dir) {
  archive::JournalVisitor visit;
  visit.segment = [&](archive::JournalSegment segment) { AddSegment(writer, segment); };
  // The init file name takes the place of the sequence number, hence the swapped arguments.
  visit.init = [&](std::string label, std::string file) { writer.AddOrUpdateSegment(file, label); };
  return archive::ScanJournal(event_dir, visit);
}

}  // namespace segmill::media

// The event's journal: what was recorded, one line per segment stored, kept
// in the event folder (layout.h, kJournalName) for as long as the event.
//
// It is the record a later run of the same event resumes from (after a crash,
// a reboot, a restart by hand): the segments, their epochs and numbers, the
// files they are in and what the recording playlists and the manifest need to
// list them again. Lines are only ever appended, in batches at most once a
// second (Flush writes what is waiting at once), so a run that is killed
// loses at most its last second of lines, and never what earlier runs wrote.
// Each line is one JSON object:
//
//   {"kind":"run"}                                      a run began
//   {"kind":"segment","label":"720p","epoch":0,"seq":42,"file":"seg_42.ts",
//    "duration":2.002,"discontinuity":false,"dseq":5,"init":""}
//   {"kind":"init","label":"720p","file":"init_0123456789abcdef.mp4"}
//   {"kind":"transfer"}                                 a transfer began
//   {"kind":"shared","label":"720p","file":"seg_42.ts"} the file is whole on the share
//   {"kind":"deleted","label":"720p","file":"seg_42.ts"} its local copy was deleted
//
// The recorder writes the run, segment and init lines; the transfer, in the
// recording's process or a transfer-only run of its own, the others, through
// a Journal of its own on the same file: every write is of whole lines at
// the end of the file (O_APPEND), so the two never tear each other's lines.
//
// A segment the source marked #EXT-X-GAP has a segment line with "gap":true;
// its "file" is the name it would have had, which no file bears.
//
// Reading skips lines it cannot read (a torn last line of a killed run, a
// kind a later version added), so a journal always reads.
//
// Thread safety: a Journal is safe for concurrent use; its file is written
// without its lock held. ReadJournal is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/archive/layout.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::archive {

// One segment as the journal has it.
struct JournalSegment {
  std::string label;
  SegmentId id;
  std::string file;
  double duration = 0;
  bool discontinuity = false;  // #EXT-X-DISCONTINUITY stood before it
  uint64_t dseq = 0;           // its discontinuity number
  std::string init{};          // its init section's file name; empty for none
  bool gap = false;            // marked #EXT-X-GAP: listed, never fetched
};

// What one variant folder recorded, as a new run of the event needs it.
struct VariantHistory {
  std::vector<JournalSegment> segments;  // in the order recorded
  std::vector<std::string> inits;        // init sections stored
  // Of `segments` (gaps aside), how many the journal says are on the share.
  size_t on_share = 0;
  uint64_t epoch = 0;  // the last epoch recorded
  // The largest number of the last epoch: a live window that ends below it
  // belongs to a stream that started again.
  std::optional<uint64_t> last_sequence;
};

// What a journal holds, by label.
struct JournalContents {
  std::map<std::string, VariantHistory> variants;
  size_t runs = 0;  // runs that wrote to it
};

// What a reader of the journal is handed, line by line in the order written;
// a member left empty skips those lines.
struct JournalVisitor {
  std::function<void()> run;                                // a run began
  std::function<void(JournalSegment)> segment;              // a segment stored, or a gap
  std::function<void(std::string, std::string)> init{};     // label, init section file
  std::function<void(std::string, std::string)> shared{};   // label, file on the share
  std::function<void(std::string, std::string)> deleted{};  // label, local file deleted
};

// Reads the journal of `event_dir` without holding it: nothing when there is
// none. Errors: the file exists and cannot be read.
Status ScanJournal(const std::string& event_dir, const JournalVisitor& visit);

// Reads the journal of `event_dir` whole; an empty one when there is none.
// Errors: the file exists and cannot be read.
Result<JournalContents> ReadJournal(const std::string& event_dir);

class Journal {
 public:
  // Who writes: the recorder's journal starts with a run line, the
  // transfer's with a transfer line.
  enum class Writer { kRecorder, kTransfer };
  struct Options {
    Duration min_interval = std::chrono::seconds(1);
    Writer writer = Writer::kRecorder;
  };

  // Opens the journal of `event_dir` for appending (the folder must exist)
  // and notes the run's start.
  static Result<std::shared_ptr<Journal>> Open(const std::string& event_dir, logging::Logger logger,
                                               Options options);
  static Result<std::shared_ptr<Journal>> Open(const std::string& event_dir,
                                               logging::Logger logger) {
    return Open(event_dir, std::move(logger), Options{});
  }
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void AddSegment(const JournalSegment& segment);
  void AddInit(const std::string& label, const std::string& file);
  // The file `label`/`file` is whole on the share; its local copy is deleted.
  void AddShared(const std::string& label, const std::string& file);
  void AddDeleted(const std::string& label, const std::string& file);
  // Writes what is waiting once the interval has passed since the last write.
  void Tick() { write(false); }
  // Writes what is waiting, whatever the interval.
  void Flush();

  std::string Path() const { return path_; }

 private:
  Journal(int fd, std::string path, logging::Logger logger, Options options);
  void add(std::string line);
  void addFileLine(std::string_view kind, const std::string& label, const std::string& file);
  void write(bool force);

  const int fd_;
  const std::string path_;
  const logging::Logger logger_;
  const Options options_;
  std::mutex mu_;
  std::string waiting_;                          // guarded by mu_
  std::optional<Clock::time_point> last_write_;  // guarded by mu_
  std::mutex write_mu_;                          // serialises the writes themselves
};

}  // namespace segmill::archive

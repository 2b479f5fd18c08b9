#include "pkg/archive/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "pkg/text/json.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::archive {

namespace {

std::string JournalPath(const std::string& event_dir) {
  return utils::SafeJoin(event_dir, {kJournalName});
}

// The value of `key` when it is a string.
std::optional<std::string> Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The value of `key` when it is a whole number of 0 or more.
std::optional<uint64_t> Count(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A segment line, or nothing when the line is not one this reader can use.
std::optional<JournalSegment> SegmentOf(const nlohmann::json& j) {
  JournalSegment s;
  auto label = Text(j, "label");
  auto file = Text(j, "file");
  auto epoch = Count(j, "epoch");
  auto seq = Count(j, "seq");
  if (!label || !file || !epoch || !seq) return std::nullopt;
  s.label = std::move(*label);
  s.file = std::move(*file);
  s.id = {*epoch, *seq};
  if (auto it = j.find("duration"); it != j.end() && it->is_number()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0) s.duration = d;
  }
  if (auto it = j.find("discontinuity"); it != j.end() && it->is_boolean()) {
    s.discontinuity = it->get<bool>();
  }
  s.dseq = Count(j, "dseq").value_or(0);
  s.init = Text(j, "init").value_or("");
  if (auto it = j.find("gap"); it != j.end() && it->is_boolean()) s.gap = it->get<bool>();
  return s;
}

}  // namespace

Status ScanJournal(const std::string& event_dir, const JournalVisitor& visit) {
  const std::string path = JournalPath(event_dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "open", path));
  }
  std::string line;
  while (std::getline(in, line)) {
    // A line a killed run left half written does not parse, and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) continue;
    const std::string kind = Text(j, "kind").value_or("");
    if (kind == "run") {
      if (visit.run) visit.run();
    } else if (kind == "segment") {
      if (!visit.segment) continue;
      if (auto segment = SegmentOf(j)) visit.segment(std::move(*segment));
    } else if (kind == "init" || kind == "shared" || kind == "deleted") {
      const auto& fn = kind == "init"     ? visit.init
                       : kind == "shared" ? visit.shared
                                          : visit.deleted;
      auto label = Text(j, "label");
      auto file = Text(j, "file");
      if (label && file && fn) fn(std::move(*label), std::move(*file));
    }
  }
  if (in.bad()) return Fail(Error::FromErrno(errno, "read", path));
  return Ok();
}

Result<JournalContents> ReadJournal(const std::string& event_dir) {
  JournalContents contents;
  // Files said to be on the share, by label: held while reading only.
  std::map<std::string, std::unordered_set<std::string>> shared;
  JournalVisitor visit;
  visit.run = [&] { ++contents.runs; };
  visit.segment = [&](JournalSegment segment) {
    VariantHistory& v = contents.variants[segment.label];
    if (!v.last_sequence || segment.id.epoch > v.epoch) {
      v.epoch = segment.id.epoch;
      v.last_sequence = segment.id.sequence;
    } else if (segment.id.epoch == v.epoch) {
      v.last_sequence = std::max(*v.last_sequence, segment.id.sequence);
    }
    v.segments.push_back(std::move(segment));
  };
  visit.init = [&](std::string label, std::string file) {
    contents.variants[label].inits.push_back(std::move(file));
  };
  visit.shared = [&](std::string label, std::string file) {
    shared[std::move(label)].insert(std::move(file));
  };
  if (auto st = ScanJournal(event_dir, visit); !st) return Fail(st.error());
  for (auto& [label, files] : shared) {
    auto it = contents.variants.find(label);
    if (it == contents.variants.end()) continue;
    for (const JournalSegment& s : it->second.segments) {
      if (!s.gap && files.contains(s.file)) ++it->second.on_share;
    }
  }
  return contents;
}

Result<std::shared_ptr<Journal>> Journal::Open(const std::string& event_dir, logging::Logger logger,
                                               Options options) {
  const std::string path = JournalPath(event_dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::shared_ptr<Journal> journal(new Journal(fd, path, std::move(logger), options));
  // A killed run may have left its last line unfinished: it is ended here, so
  // it stays one unreadable line instead of spoiling this run's first one.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    journal->add("");
  }
  journal->add(options.writer == Writer::kTransfer ? R"({"kind":"transfer"})"
                                                   : R"({"kind":"run"})");
  journal->Flush();
  return journal;
}

Journal::Journal(int fd, std::string path, logging::Logger logger, Options options)
    : fd_(fd), path_(std::move(path)), logger_(std::move(logger)), options_(options) {}

Journal::~Journal() {
  Flush();
  (void)::fsync(fd_);
  ::close(fd_);
}

void Journal::AddSegment(const JournalSegment& s) {
  json::Writer w({.html_escape = false});
  w.BeginObject();
  w.Key("kind").String("segment");
  w.Key("label").String(s.label);
  w.Key("epoch").Uint(s.id.epoch);
  w.Key("seq").Uint(s.id.sequence);
  w.Key("file").String(s.file);
  w.Key("duration").Double(s.duration);
  w.Key("discontinuity").Bool(s.discontinuity);
  w.Key("dseq").Uint(s.dseq);
  w.Key("init").String(s.init);
  // Only a gap says so: the lines of fetched segments stay as they were.
  if (s.gap) w.Key("gap").Bool(true);
  w.EndObject();
  add(w.Take());
}

void Journal::AddInit(const std::string& label, const std::string& file) {
  addFileLine("init", label, file);
}

void Journal::AddShared(const std::string& label, const std::string& file) {
  addFileLine("shared", label, file);
}

void Journal::AddDeleted(const std::string& label, const std::string& file) {
  addFileLine("deleted", label, file);
}

void Journal::addFileLine(std::string_view kind, const std::string& label,
                          const std::string& file) {
  json::Writer w({.html_escape = false});
  w.BeginObject().Key("kind").String(kind).Key("label").String(label);
  w.Key("file").String(file).EndObject();
  add(w.Take());
}

void Journal::Flush() { write(true); }

void Journal::add(std::string line) {
  {
    std::lock_guard lock(mu_);
    waiting_ += line;
    waiting_ += '\n';
  }
  write(false);
}

void Journal::write(bool force) {
  // The writes keep their order: a batch taken is written before the next.
  std::lock_guard write_lock(write_mu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (waiting_.empty()) return;
    if (!force && last_write_ && now - *last_write_ < options_.min_interval) return;
    last_write_ = now;
    batch.swap(waiting_);
  }
  // O_APPEND: one write puts the whole batch at the end, after any torn
  // line a killed run left (whose bytes then read as one bad line).
  if (auto st = utils::WriteAll(fd_, batch, path_); !st) {
    logger_.Warn("failed to append to the journal", {{"path", path_}, {"error", st.error()}});
  }
}

}  // namespace segmill::archive

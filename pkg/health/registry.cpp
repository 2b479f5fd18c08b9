/*
 * Collects what the recorder, the transfer side and the processing report, and turns it into
 * snapshots and their JSON. Record* calls update the single State under the registry's lock; those
 * that count per minute also add to the history, at a second read from the wall clock before
 * locking. TakeSnapshot copies State under a shared lock, asks the attached transfer sources with
 * no lock held, then locks again for the history and derives the overall status last. ToJSON works
 * on the finished copy alone and needs no lock.
 */
#include "pkg/health/registry.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "pkg/runtime/context.h"
#include "pkg/text/json.h"

namespace segmill::health {

namespace {

// Each error list keeps only the most recent entries: enough to tell an
// operator what went wrong lately without growing over a long event.
constexpr size_t kMaxRecentErrors = 10;

using ErrorList = std::deque<ErrorEntry>;

// The lists live in State, so the caller must hold the lock exclusively. Entries are appended and
// dropped from the front, which keeps them oldest first.
void PushError(ErrorList& list, std::string message) {
  list.push_back(ErrorEntry{Time::Now(), std::move(message)});
  while (list.size() > kMaxRecentErrors) list.pop_front();
}

// A missing error becomes empty text. The callers still count the failure and add an entry, so a
// segment failure without an error for 720p is listed as "720p: ".
std::string ErrorText(const std::optional<Error>& err) { return err ? err->Message() : ""; }

std::vector<ErrorEntry> CopyErrors(const ErrorList& list) {
  return std::vector<ErrorEntry>(list.begin(), list.end());
}

void WriteTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339(t)); }

// An empty list is written as null, not [], so that readers can tell "none
// recorded" by a plain truthiness check.
void WriteErrors(json::Writer& w, const std::vector<ErrorEntry>& errors) {
  if (errors.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ErrorEntry& e : errors) {
    w.BeginObject();
    w.Key("time");
    WriteTime(w, e.When);
    w.Key("message").String(e.Message);
    w.EndObject();
  }
  w.EndArray();
}

// Optional figures are left out when unset instead of being written as null or 0, while an empty
// gap list is written as null. BytesDownloaded, PlaylistErrors and SecondsSinceLastSegment are not
// written here; they reach readers through the metrics.
void WriteVariant(json::Writer& w, const VariantStatus& v) {
  w.BeginObject();
  w.Key("resolution").String(v.Resolution);
  w.Key("bandwidth").Uint(v.Bandwidth);
  w.Key("active").Bool(v.Active);
  w.Key("segments_ok").Int(v.SegmentsOK);
  w.Key("segments_failed").Int(v.SegmentsFailed);
  w.Key("last_activity");
  WriteTime(w, v.LastActivity);
  if (!v.LastError.empty()) w.Key("last_error").String(v.LastError);
  w.Key("gaps").Int(v.Gaps);
  w.Key("missing_segments").Uint(v.MissingSegments);
  w.Key("recent_gaps");
  if (v.RecentGaps.empty()) {
    w.Null();  // like the error lists
  } else {
    w.BeginArray();
    for (const GapEntry& g : v.RecentGaps) {
      w.BeginObject();
      w.Key("time");
      WriteTime(w, g.When);
      w.Key("first_missing").Uint(g.FirstMissing);
      w.Key("last_missing").Uint(g.LastMissing);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("restarts").Int(v.Restarts);
  w.Key("epoch").Uint(v.Epoch);
  w.Key("marked_gaps").Int(v.MarkedGaps);
  if (v.NewestSegmentAgeSec) w.Key("newest_segment_age_seconds").Double(*v.NewestSegmentAgeSec);
  if (v.OutageBudgetSec) w.Key("outage_budget_seconds").Double(*v.OutageBudgetSec);
  w.EndObject();
}

// One series of a history, as an array of numbers.
template <typename Minute, typename Field>
void WriteSeries(json::Writer& w, const char* key, const std::vector<Minute>& minutes,
                 Field field) {
  w.Key(key).BeginArray();
  // The cast lets one template serve fields of different integer types.
  for (const Minute& m : minutes) w.Int(static_cast<int64_t>(m.*field));
  w.EndArray();
}

// Each series is an array of one number per minute, oldest first, which the
// page charts as it is.
void WriteHistory(json::Writer& w, const HistorySnapshot& h) {
  w.Key("history").BeginObject();
  w.Key("bucket_seconds").Int(kHistoryBucketSeconds);
  // Both ends count, so minutes 100 to 102 make 3. A last minute before the first gives 0 instead
  // of a negative count.
  const int64_t minutes = h.LastMinute >= h.FirstMinute ? h.LastMinute - h.FirstMinute + 1 : 0;
  w.Key("minutes").Int(minutes);
  w.Key("start");
  // FirstMinute is a bucket index since the Unix epoch, so it is scaled to seconds and then to
  // nanoseconds.
  WriteTime(w, Time::FromUnixNanos(h.FirstMinute * kHistoryBucketSeconds * 1'000'000'000));
  w.Key("variants").BeginArray();
  for (const auto& [label, series] : h.Variants) {
    w.BeginObject();
    w.Key("resolution").String(label);
    WriteSeries(w, "segments", series, &VariantMinute::Segments);
    WriteSeries(w, "bytes", series, &VariantMinute::Bytes);
    WriteSeries(w, "failures", series, &VariantMinute::Failures);
    WriteSeries(w, "gaps", series, &VariantMinute::Gaps);
    WriteSeries(w, "marked_gaps", series, &VariantMinute::GapSegments);
    WriteSeries(w, "restarts", series, &VariantMinute::Restarts);
    w.EndObject();
  }
  w.EndArray();
  w.Key("transfer").BeginObject();
  WriteSeries(w, "files", h.Transfer, &TransferMinute::Files);
  WriteSeries(w, "bytes", h.Transfer, &TransferMinute::Bytes);
  WriteSeries(w, "failures", h.Transfer, &TransferMinute::Failures);
  WriteSeries(w, "backlog", h.Transfer, &TransferMinute::Backlog);
  w.EndObject();
  w.EndObject();
}

// Whole seconds and the remainder are converted apart, so that a long span keeps its fraction:
// 2,500,000,000 ns becomes 2 + 0.5 = 2.5. Division truncates toward zero, so both parts of a
// negative span are negative and still add up correctly: -1.5 s is -1 + -0.5.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  return static_cast<double>(elapsed.count() / 1'000'000'000) +
         static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
}

}  // namespace

// The attached transfer sources, replaced as a whole by AttachTransfer so that a
// snapshot can take them with one pointer copy and call them outside the lock.
struct TransferSources {
  // Any of the four may be empty; TakeSnapshot checks each one before calling it.
  std::shared_ptr<StatsProvider> stats;
  std::function<int64_t()> queue_size;
  std::function<int64_t()> cleanup_pending;
  std::function<bool()> nas_connected;
};

// All of the registry's data, reached only through Registry. Members are initialised in the order
// they are declared, and history_since calls the clock, so the clock must stay declared before it.
struct Registry::State {
  explicit State(WallClock clock) : now(std::move(clock)), history_since(now().unix_seconds) {}

  // The history's clock, read without the lock held.
  const WallClock now;
  History history;
  const int64_t history_since;  // Unix seconds at the registry's start

  Time started_at = Time::Now();
  // Uptime and segment ages are measured on the monotonic clock so that a
  // wall-clock step (NTP, manual change) never makes them jump or go negative.
  Clock::time_point started_mono = Clock::now();

  // What is kept for each variant. The ages inside status are not maintained here: TakeSnapshot
  // works them out in its own copy from the time points below, so they are current at each
  // snapshot.
  struct VariantRecord {
    VariantStatus status;
    Clock::time_point last_segment = Clock::now();  // or the record's creation
    std::optional<Clock::time_point> published;     // of the newest recorded segment
    // Read only when published is set; RecordLiveEdge writes the two together.
    double window_seconds = 0;
  };

  struct {
    std::map<std::string, VariantRecord> variants;
    ErrorList recent_errors;
  } download;

  struct {
    std::shared_ptr<const TransferSources> sources;
    // The last value reported by RecordNASConnectivity; a snapshot uses it unless a connectivity
    // callback is attached.
    bool nas_connected = false;
    ErrorList recent_errors;
  } transfer;

  struct {
    std::string state = "idle";
    std::string event_name;
    int64_t segments_found = 0;
    Time started_at;   // zero: not set
    Time finished_at;  // zero: not set
    std::string last_error;
    ErrorList recent_errors;
  } processing;

  RunInfo run;

  // REQUIRES: mu_ held exclusively.
  VariantRecord& FindOrCreate(const std::string& resolution) {
    // try_emplace leaves an existing record alone. A report for a variant never announced by
    // RecordVariantStarted creates one that is active with bandwidth 0, so no event is lost to
    // call order.
    auto [it, inserted] = download.variants.try_emplace(resolution);
    if (inserted) {
      it->second.status.Resolution = resolution;
      it->second.status.Active = true;
    }
    return it->second;
  }
};

Registry::Registry() : Registry(WallClock([] { return Time::Now(); })) {}
Registry::Registry(WallClock now) : state_(std::make_unique<State>(std::move(now))) {}
// Defined here and not in the header because unique_ptr needs the complete State type to delete
// it.
Registry::~Registry() = default;

// Puts a fresh record in place of any earlier one for the same resolution: the counters, last
// error, gaps and live edge start over, and the segment age counts from now. The per-minute
// history is not touched.
void Registry::RecordVariantStarted(const std::string& resolution, uint32_t bandwidth) {
  std::unique_lock lock(mu_);
  State::VariantRecord fresh;
  fresh.status.Resolution = resolution;
  fresh.status.Bandwidth = bandwidth;
  fresh.status.Active = true;
  fresh.status.LastActivity = Time::Now();
  state_->download.variants[resolution] = std::move(fresh);
}

void Registry::RecordVariantStopped(const std::string& resolution) {
  std::unique_lock lock(mu_);
  auto it = state_->download.variants.find(resolution);
  // The record and its counters stay in the snapshot, only marked inactive. An unknown resolution
  // is ignored, and later reports do not make a stopped variant active again.
  if (it != state_->download.variants.end()) it->second.status.Active = false;
}

void Registry::RecordSegmentDownloaded(const std::string& resolution, int64_t bytes) {
  Time now = Time::Now();
  // The clock is a caller-supplied function, so it runs before the lock is taken; a slow clock
  // then cannot hold up other threads.
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  State::VariantRecord& record = state_->FindOrCreate(resolution);
  VariantStatus& v = record.status;
  v.SegmentsOK++;
  // A negative size counts as 0, so the byte total never goes down: -1 still adds one segment but
  // no bytes.
  v.BytesDownloaded += std::max<int64_t>(bytes, 0);
  v.LastActivity = now;
  // Restarts the age reported as SecondsSinceLastSegment. Failures do not touch it, so the age
  // keeps growing while downloads fail.
  record.last_segment = Clock::now();
  VariantMinute& minute = state_->history.Variant(resolution, at);
  minute.Segments++;
  minute.Bytes += std::max<int64_t>(bytes, 0);
}

// The error goes both to the variant, where it stays after later successes until another error or
// a new start replaces it, and to the list shared by all variants, where the resolution is put in
// front to tell them apart.
void Registry::RecordSegmentFailed(const std::string& resolution, const std::optional<Error>& err) {
  std::string text = ErrorText(err);
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  state_->history.Variant(resolution, at).Failures++;
  VariantStatus& v = state_->FindOrCreate(resolution).status;
  v.SegmentsFailed++;
  v.LastActivity = Time::Now();
  v.LastError = text;
  PushError(state_->download.recent_errors, resolution + ": " + text);
}

// Unlike a failed segment, this leaves LastActivity and the per-minute history alone.
void Registry::RecordPlaylistError(const std::string& resolution, const std::optional<Error>& err) {
  std::string text = ErrorText(err);
  std::unique_lock lock(mu_);
  VariantStatus& v = state_->FindOrCreate(resolution).status;
  v.LastError = text;
  v.PlaylistErrors++;
  PushError(state_->download.recent_errors, resolution + " playlist: " + text);
}

void Registry::RecordGap(const std::string& resolution, uint64_t first_missing,
                         uint64_t last_missing) {
  if (first_missing > last_missing) std::swap(first_missing, last_missing);
  // Sums saturate: only a nonsense range could reach the top of the type.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The subtraction cannot wrap once the ends are in order. Both ends are missing, so 10 to 12 has
  // span 2 and length 3; only the full range 0 to the maximum would wrap to 0 when 1 is added,
  // hence the test.
  uint64_t span = last_missing - first_missing;
  uint64_t length = span == kMax ? kMax : span + 1;
  GapEntry gap{Time::Now(), first_missing, last_missing};
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  state_->history.Variant(resolution, at).Gaps++;
  VariantStatus& v = state_->FindOrCreate(resolution).status;
  v.Gaps++;
  // Compares with the room left instead of adding first, since an unsigned sum would wrap
  // unnoticed. With room for 2 and a length of 3, the total stops at the maximum.
  v.MissingSegments = length > kMax - v.MissingSegments ? kMax : v.MissingSegments + length;
  v.RecentGaps.push_back(gap);
  // One entry is added per call, so dropping the oldest one is enough to keep the limit.
  if (v.RecentGaps.size() > kMaxRecentGaps) v.RecentGaps.erase(v.RecentGaps.begin());
}

void Registry::RecordRestart(const std::string& resolution, uint64_t epoch) {
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  VariantStatus& v = state_->FindOrCreate(resolution).status;
  v.Restarts++;
  // Stored as the caller gives it, without comparing it to the earlier epoch; Restarts is the
  // figure counted here.
  v.Epoch = epoch;
  state_->history.Variant(resolution, at).Restarts++;
}

void Registry::RecordGapSegment(const std::string& resolution) {
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  // Kept apart from Gaps and MissingSegments, and not added to the error list, so it has no effect
  // on the overall status.
  state_->FindOrCreate(resolution).status.MarkedGaps++;
  state_->history.Variant(resolution, at).GapSegments++;
}

void Registry::RecordLiveEdge(const std::string& resolution, Clock::time_point published,
                              double window_seconds) {
  std::unique_lock lock(mu_);
  State::VariantRecord& record = state_->FindOrCreate(resolution);
  // Only the raw values are stored, replacing the earlier pair. The age and the budget change with
  // time and are therefore computed in TakeSnapshot.
  record.published = published;
  record.window_seconds = window_seconds;
}

void Registry::AttachTransfer(std::shared_ptr<StatsProvider> stats,
                              std::function<int64_t()> queue_size,
                              std::function<int64_t()> cleanup_pending,
                              std::function<bool()> nas_connected) {
  // The bundle is built before locking, so the lock covers just the pointer swap. A snapshot
  // already using the previous bundle holds its own reference and finishes with it.
  auto sources = std::make_shared<const TransferSources>(
      TransferSources{std::move(stats), std::move(queue_size), std::move(cleanup_pending),
                      std::move(nas_connected)});
  std::unique_lock lock(mu_);
  state_->transfer.sources = std::move(sources);
}

void Registry::RecordNASConnectivity(bool connected) {
  std::unique_lock lock(mu_);
  state_->transfer.nas_connected = connected;
}

void Registry::RecordTransferError(const std::string& source_path,
                                   const std::optional<Error>& err) {
  std::string message = source_path + ": " + ErrorText(err);
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  PushError(state_->transfer.recent_errors, std::move(message));
  // Feeds the per-minute history only. The Failed total in a snapshot comes from the attached
  // StatsProvider, so the two are counted independently.
  state_->history.Transfer(at).Failures++;
}

void Registry::RecordFileMoved(int64_t bytes) {
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  TransferMinute& minute = state_->history.Transfer(at);
  minute.Files++;
  // Like the file count above, this goes to the history alone; a snapshot's Completed and
  // BytesTransferred are read from the StatsProvider.
  minute.Bytes += std::max<int64_t>(bytes, 0);
}

void Registry::RecordTransferBacklog(int64_t queued) {
  const int64_t at = state_->now().unix_seconds;
  std::unique_lock lock(mu_);
  TransferMinute& minute = state_->history.Transfer(at);
  // Keeps the minute's peak: samples of 4, 9 and 2 leave 9. A negative sample counts as 0.
  minute.Backlog = std::max(minute.Backlog, std::max<int64_t>(queued, 0));
}

void Registry::RecordRun(const std::string& kind, const std::string& event) {
  std::unique_lock lock(mu_);
  state_->run = {kind, event};
}

void Registry::RecordProcessingStageChange(const std::string& state,
                                           const std::string& event_name) {
  std::unique_lock lock(mu_);
  auto& p = state_->processing;
  p.state = state;
  // An empty name means "unchanged", so later stages need not repeat the event.
  if (!event_name.empty()) p.event_name = event_name;
  // Scanning marks the beginning of a run: it sets a new start time and clears the end time and
  // the last error of the run before. The recent error list and the segment count are kept.
  if (state == "scanning") {
    p.started_at = Time::Now();
    p.finished_at = Time::Zero();
    p.last_error.clear();
  } else if (state == "completed" || state == "failed") {
    // Only these two stages set an end time. Any other state text is stored as given and leaves
    // both times alone.
    p.finished_at = Time::Now();
  }
}

void Registry::RecordProcessingSegmentsFound(int64_t count) {
  std::unique_lock lock(mu_);
  state_->processing.segments_found = count;
}

// Leaves the stage as it is; a caller that wants "failed" reports that separately. The list entry
// alone already makes the status degraded.
void Registry::RecordProcessingError(const std::optional<Error>& err) {
  std::string text = ErrorText(err);
  std::unique_lock lock(mu_);
  state_->processing.last_error = text;
  PushError(state_->processing.recent_errors, text);
}

// Works in three steps: copy State under the shared lock, call the attached sources unlocked, then
// lock exclusively to note the backlog and copy the history. Other threads may report between the
// steps, so the history can include events that the counters copied earlier do not. Though const,
// it can change the history, because constness does not reach through state_ and mu_ is mutable.
Snapshot Registry::TakeSnapshot() const {
  Snapshot snap;
  std::shared_ptr<const TransferSources> sources;
  // Read once, so that the backlog sample and the end of the history refer to the same time.
  const int64_t at = state_->now().unix_seconds;
  {
    std::shared_lock lock(mu_);
    const State& s = *state_;
    // One reading serves all the ages and the uptime, which keeps them comparable within a
    // snapshot.
    const Clock::time_point now = Clock::now();

    auto& variants = snap.Download.Variants;
    variants.reserve(s.download.variants.size());
    for (const auto& [resolution, record] : s.download.variants) {
      variants.push_back(record.status);
      variants.back().SecondsSinceLastSegment = SecondsBetween(record.last_segment, now);
      if (record.published) {
        // A publish time ahead of now counts as age 0. Published 12 s ago in a 30 s window gives
        // age 12 and budget 18; published 40 s ago, the budget stops at 0.
        const double age = std::max(0.0, SecondsBetween(*record.published, now));
        variants.back().NewestSegmentAgeSec = age;
        variants.back().OutageBudgetSec = std::max(0.0, record.window_seconds - age);
      }
    }
    snap.Download.RecentErrors = CopyErrors(s.download.recent_errors);

    snap.Transfer.RecentErrors = CopyErrors(s.transfer.recent_errors);
    snap.Transfer.NASConnected = s.transfer.nas_connected;
    // Copying the pointer keeps the bundle alive after unlocking, even if AttachTransfer replaces
    // it meanwhile.
    sources = s.transfer.sources;

    ProcessingSnapshot& p = snap.Processing;
    p.RecentErrors = CopyErrors(s.processing.recent_errors);
    p.State = s.processing.state;
    p.EventName = s.processing.event_name;
    p.SegmentsFound = s.processing.segments_found;
    p.LastError = s.processing.last_error;
    // Zero times become unset optionals, which makes ToJSON leave the keys out.
    if (!s.processing.started_at.IsZero()) p.StartedAt = s.processing.started_at;
    if (!s.processing.finished_at.IsZero()) p.FinishedAt = s.processing.finished_at;

    snap.Run = s.run;
    snap.StartedAt = s.started_at;
    snap.UptimeSec = SecondsBetween(s.started_mono, now);
  }

  // The map is already ordered by key, but the order is part of the contract,
  // so it is stated here rather than inherited from the container.
  auto& variants = snap.Download.Variants;
  // The order is that of text, not of picture size: "1080p" comes before "720p".
  std::sort(variants.begin(), variants.end(), [](const VariantStatus& a, const VariantStatus& b) {
    return a.Resolution < b.Resolution;
  });

  // The providers take the transfer components' own locks and may wait on
  // them; the registry's lock is released by now.
  TransferSnapshot& t = snap.Transfer;
  // Without sources, or with some of them empty, the matching numbers stay 0.
  if (sources) {
    if (sources->stats) {
      TransferStats stats = sources->stats->GetStats();
      t.Added = stats.Added;
      t.Completed = stats.Completed;
      t.Failed = stats.Failed;
      t.Pending = stats.Pending;
      t.BytesTransferred = stats.BytesTransferred;
    }
    if (sources->queue_size) t.QueueSize = sources->queue_size();
    if (sources->cleanup_pending) t.CleanupPending = sources->cleanup_pending();
    // A live answer overrides the recorded flag copied above.
    if (sources->nas_connected) t.NASConnected = sources->nas_connected();
  }

  {
    // A snapshot samples the backlog too: the history then agrees with the
    // queue size it shows beside it.
    std::unique_lock lock(mu_);
    // Without a queue callback QueueSize is just the default 0 and not a sample, so nothing is
    // noted. The peak rule is that of RecordTransferBacklog.
    if (sources && sources->queue_size) {
      TransferMinute& minute = state_->history.Transfer(at);
      minute.Backlog = std::max(minute.Backlog, std::max<int64_t>(t.QueueSize, 0));
    }
    // Taken after the backlog is noted and under the same lock, so the copy includes it.
    snap.History = state_->history.Snapshot(state_->history_since, at);
  }

  const ProcessingSnapshot& p = snap.Processing;
  // Entries leave these lists only when newer ones push them out, so a single recorded error keeps
  // the status degraded for the rest of the registry's life.
  bool any_errors =
      !snap.Download.RecentErrors.empty() || !t.RecentErrors.empty() || !p.RecentErrors.empty();
  // A disconnected share matters only once there was something to transfer. The flag starts as
  // false, so without this condition a process that never transfers would always be degraded.
  bool nas_down_with_work = !t.NASConnected && (t.Added > 0 || t.QueueSize > 0);
  snap.Status = (any_errors || nas_down_with_work || p.State == "failed") ? "degraded" : "healthy";
  return snap;
}

// Keys are written in a fixed order, and each BeginObject or BeginArray needs its matching End
// call before the next sibling key. Values that are not set yet, such as the run, the event name
// or the processing times, have their keys left out, while empty error lists appear as null.
std::string ToJSON(const Snapshot& snapshot) {
  json::Writer w(json::WriterOptions{.html_escape = true, .indent = 0});
  w.BeginObject();
  w.Key("status").String(snapshot.Status);
  w.Key("uptime_seconds").Double(snapshot.UptimeSec);
  if (!snapshot.Run.Kind.empty()) {
    w.Key("run").BeginObject();
    w.Key("kind").String(snapshot.Run.Kind);
    w.Key("event").String(snapshot.Run.Event);
    w.EndObject();
  }

  w.Key("download").BeginObject();
  w.Key("variants").BeginArray();
  for (const VariantStatus& v : snapshot.Download.Variants) WriteVariant(w, v);
  w.EndArray();
  w.Key("recent_errors");
  WriteErrors(w, snapshot.Download.RecentErrors);
  w.EndObject();

  const TransferSnapshot& t = snapshot.Transfer;
  w.Key("transfer").BeginObject();
  w.Key("nas_connected").Bool(t.NASConnected);
  w.Key("queue_size").Int(t.QueueSize);
  w.Key("cleanup_pending").Int(t.CleanupPending);
  w.Key("added").Int(t.Added);
  w.Key("completed").Int(t.Completed);
  w.Key("failed").Int(t.Failed);
  w.Key("pending").Int(t.Pending);
  w.Key("bytes_transferred").Int(t.BytesTransferred);
  w.Key("recent_errors");
  WriteErrors(w, t.RecentErrors);
  w.EndObject();

  const ProcessingSnapshot& p = snapshot.Processing;
  w.Key("processing").BeginObject();
  w.Key("state").String(p.State);
  if (!p.EventName.empty()) w.Key("event_name").String(p.EventName);
  w.Key("segments_found").Int(p.SegmentsFound);
  if (p.StartedAt) {
    w.Key("started_at");
    WriteTime(w, *p.StartedAt);
  }
  if (p.FinishedAt) {
    w.Key("finished_at");
    WriteTime(w, *p.FinishedAt);
  }
  if (!p.LastError.empty()) w.Key("last_error").String(p.LastError);
  w.Key("recent_errors");
  WriteErrors(w, p.RecentErrors);
  w.EndObject();

  WriteHistory(w, snapshot.History);

  w.EndObject();
  return w.Take();
}

// Built by the default constructor, so it uses the real clock. The object is destroyed at normal
// process exit, so threads that report to it must have ended by then.
Registry& MustGetRegistry() {
  // A function-local static is initialised exactly once even when several
  // threads make the first call together.
  static Registry registry;
  return registry;
}

}  // namespace segmill::health

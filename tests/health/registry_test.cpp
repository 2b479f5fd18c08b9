/*
 * Exercises the health registry from outside: reports go in through its Record and Attach calls,
 * and the tests check what comes back out of TakeSnapshot, either field by field or as the exact
 * text of ToJSON. Most tests build a registry of their own, so reports from one cannot reach
 * another; the concurrency test uses the process-wide one instead. Where the output contains
 * wall-clock times, the test passes in a clock function or overwrites the field before comparing.
 * Transfer figures are not recorded but pulled from attached providers, which fakes stand in for
 * here. Snapshots are copies, so several tests hold an early one and compare it with a later one.
 */
#include "pkg/health/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace segmill::health {
namespace {

// Returns the same figures on every call and counts the calls, so a test can tell how often a
// snapshot asks its provider.
class FakeStats : public StatsProvider {
 public:
  explicit FakeStats(TransferStats stats) : stats_(stats) {}
  TransferStats GetStats() override {
    calls++;
    return stats_;
  }
  // Public so that a test can read it through the shared_ptr it kept after attaching the provider.
  std::atomic<int> calls{0};

 private:
  TransferStats stats_;
};

// Drops the times, which differ from run to run, and keeps the order, so a whole error list can be
// compared with one literal vector.
std::vector<std::string> Messages(const std::vector<ErrorEntry>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Message);
  return out;
}

// The exact text of a fresh registry: empty variants as [], error lists as
// null, processing without any of its optional keys.
TEST(SnapshotJSON, FreshRegistry) {
  // The clock stands at 21:05:30 UTC. The history start in the expected text is 21:05:00 because
  // buckets begin on whole minutes; with the real clock that text would change every minute.
  Registry registry([] { return Time::FromUnixNanos(1'741'035'930'000'000'000); });
  Snapshot snap = registry.TakeSnapshot();
  EXPECT_GE(snap.UptimeSec, 0.0);
  EXPECT_LT(snap.UptimeSec, 60.0);
  snap.UptimeSec = 0.25;  // the only field that depends on the clock
  // Even with nothing recorded the history covers one minute, the current one. Its counters read 0
  // while its backlog reads -1, which keeps "no sample taken" apart from "backlog was empty".
  EXPECT_EQ(
      ToJSON(snap),
      R"({"status":"healthy","uptime_seconds":0.25,)"
      R"("download":{"variants":[],"recent_errors":null},)"
      R"("transfer":{"nas_connected":false,"queue_size":0,"cleanup_pending":0,"added":0,)"
      R"("completed":0,"failed":0,"pending":0,"bytes_transferred":0,"recent_errors":null},)"
      R"("processing":{"state":"idle","segments_found":0,"recent_errors":null},)"
      R"("history":{"bucket_seconds":60,"minutes":1,"start":"2025-03-03T21:05:00Z",)"
      R"("variants":[],"transfer":{"files":[0],"bytes":[0],"failures":[0],"backlog":[-1]}}})");
}

TEST(SnapshotJSON, DegradedWithEveryOptionalKey) {
  Snapshot snap;
  snap.Status = "degraded";
  snap.UptimeSec = 3600;
  // The second argument is the offset from UTC in seconds. The instant is 21:05:07.5 UTC, so two
  // hours east it prints as 23:05:07.5+02:00, with the fraction cut after its last non-zero digit.
  Time t = Time::FromUnixNanos(1'741'035'907'500'000'000, 2 * 3600);  // 2025-03-03T23:05:07.5+02:00
  VariantStatus hd;
  hd.Resolution = "1080p";
  hd.Bandwidth = 5000000;
  hd.Active = true;
  hd.SegmentsOK = 12;
  hd.SegmentsFailed = 1;
  hd.LastActivity = t;
  hd.LastError = "status <403> & more";
  hd.Gaps = 2;
  hd.MissingSegments = 7;
  // The second range sits at the very top of uint64_t. These values fit neither a signed 64-bit
  // integer nor a double exactly, so the expected text catches a writer that goes through either.
  hd.RecentGaps = {{t, 100, 104}, {t, 18446744073709551614u, 18446744073709551615u}};
  VariantStatus sd;
  // Left at its defaults apart from the resolution, to show the other form of each key: last_error
  // is left out, recent_gaps is null, and an unset activity time prints as year 1.
  sd.Resolution = "360p";
  snap.Download.Variants = {hd, sd};

  snap.Download.RecentErrors = {{t, "1080p: status <403> & more"}};
  // Filled by position, so the order of the struct's fields matters: connected, queue 3, cleanup
  // 4, added 10, completed 7, failed 1, pending 2, then the bytes and the errors. Reordering the
  // fields would shift these values without a compile error.
  snap.Transfer = {true, 3, 4, 10, 7, 1, 2, 123456789, {{t, "/a/b.ts: copy failed"}}};
  snap.Processing.State = "failed";
  snap.Processing.EventName = "final";
  snap.Processing.SegmentsFound = 42;
  snap.Processing.StartedAt = Time::FromUnixNanos(1'741'035'900'000'000'000);
  snap.Processing.FinishedAt = t;
  snap.Processing.LastError = "ffmpeg exited 1";
  snap.Processing.RecentErrors = {{t, "ffmpeg exited 1"}};
  // This snapshot was never taken from a registry, so its history is the default one: zero
  // minutes, a start at the Unix epoch and empty arrays, unlike the single minute a fresh registry
  // reports.
  EXPECT_EQ(
      ToJSON(snap),
      R"({"status":"degraded","uptime_seconds":3600,"download":{"variants":[)"
      R"({"resolution":"1080p","bandwidth":5000000,"active":true,"segments_ok":12,)"
      R"("segments_failed":1,"last_activity":"2025-03-03T23:05:07.5+02:00",)"
      R"("last_error":"status \u003c403\u003e \u0026 more","gaps":2,"missing_segments":7,)"
      R"("recent_gaps":[{"time":"2025-03-03T23:05:07.5+02:00","first_missing":100,"last_missing":104},)"
      R"({"time":"2025-03-03T23:05:07.5+02:00","first_missing":18446744073709551614,)"
      R"("last_missing":18446744073709551615}],"restarts":0,"epoch":0,)"
      R"("marked_gaps":0},)"
      R"({"resolution":"360p","bandwidth":0,"active":false,"segments_ok":0,"segments_failed":0,)"
      R"("last_activity":"0001-01-01T00:00:00Z","gaps":0,"missing_segments":0,"recent_gaps":null,)"
      R"("restarts":0,"epoch":0,"marked_gaps":0}],)"
      R"("recent_errors":[{"time":"2025-03-03T23:05:07.5+02:00",)"
      R"("message":"1080p: status \u003c403\u003e \u0026 more"}]},)"
      R"("transfer":{"nas_connected":true,"queue_size":3,"cleanup_pending":4,"added":10,)"
      R"("completed":7,"failed":1,"pending":2,"bytes_transferred":123456789,)"
      R"("recent_errors":[{"time":"2025-03-03T23:05:07.5+02:00","message":"/a/b.ts: copy failed"}]},)"
      R"("processing":{"state":"failed","event_name":"final","segments_found":42,)"
      R"("started_at":"2025-03-03T21:05:00Z","finished_at":"2025-03-03T23:05:07.5+02:00",)"
      R"("last_error":"ffmpeg exited 1",)"
      R"("recent_errors":[{"time":"2025-03-03T23:05:07.5+02:00","message":"ffmpeg exited 1"}]})"
      R"(,"history":{"bucket_seconds":60,"minutes":0,"start":"1970-01-01T00:00:00Z","variants":[],)"
      R"("transfer":{"files":[],"bytes":[],"failures":[],"backlog":[]}}})");
}

// The run's kind and event, for the page's header: a key added after the
// uptime once the run has said what it is; a later call replaces both.
TEST(SnapshotJSON, RunKindAndEvent) {
  Registry registry;
  registry.RecordRun("processing", "");
  registry.RecordRun("recording", "cup <final>");
  Snapshot snap = registry.TakeSnapshot();
  EXPECT_EQ(snap.Run.Kind, "recording");
  EXPECT_EQ(snap.Run.Event, "cup <final>");
  snap.UptimeSec = 1;
  // Only the start of the text is compared, since this registry runs on the real clock and its
  // history start varies.
  EXPECT_TRUE(ToJSON(snap).starts_with(
      R"({"status":"healthy","uptime_seconds":1,"run":{"kind":"recording",)"
      R"("event":"cup \u003cfinal\u003e"},"download":{)"))
      << ToJSON(snap);
}

// While processing runs, only the keys that are set appear.
TEST(SnapshotJSON, ProcessingInProgress) {
  Registry registry([] { return Time::FromUnixNanos(1'741'035'930'000'000'000); });
  registry.RecordProcessingStageChange("scanning", "final");
  registry.RecordProcessingSegmentsFound(7);
  registry.RecordProcessingStageChange("running", "");
  Snapshot snap = registry.TakeSnapshot();
  ASSERT_TRUE(snap.Processing.StartedAt.has_value());
  snap.UptimeSec = 1;
  // Replaced by a time with milliseconds, which gives the text a fixed value and shows that
  // .123000000 is written as .123.
  snap.Processing.StartedAt = Time::FromUnixNanos(1'741'035'900'123'000'000);
  // Cuts the text from the processing key to the end, which works because only the history follows
  // it. The finished_at and last_error keys must be absent here, not null or empty.
  EXPECT_EQ(
      ToJSON(snap).substr(ToJSON(snap).find("\"processing\"")),
      R"("processing":{"state":"running","event_name":"final","segments_found":7,)"
      R"("started_at":"2025-03-03T21:05:00.123Z","recent_errors":null},)"
      R"("history":{"bucket_seconds":60,"minutes":1,"start":"2025-03-03T21:05:00Z",)"
      R"("variants":[],"transfer":{"files":[0],"bytes":[0],"failures":[0],"backlog":[-1]}}})");
}

// How each kind of report feeds the overall status.
struct StatusCase {
  // Becomes the last part of the test's name through the lambda at the end of the suite below, so
  // it must be unique and hold only letters, digits and underscores.
  const char* name;
  // Runs in the test body against a registry nothing else has touched.
  std::function<void(Registry&)> setup;
  const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusRules : public ::testing::TestWithParam<StatusCase> {};

// One body for all cases: apply the reports, take one snapshot, compare the status text.
TEST_P(StatusRules, Status) {
  Registry registry;
  GetParam().setup(registry);
  EXPECT_EQ(registry.TakeSnapshot().Status, GetParam().want);
}

// Builds a setup step that attaches a provider with only the added count set, plus a fixed queue
// size and no pending cleanup. The closure copies its arguments because it runs long after this
// call has returned. With nas left null the recorded connectivity decides, and a registry that was
// told nothing counts as disconnected, so Attach(1, 0) alone is already a degraded case.
auto Attach(int64_t added, int64_t queue, std::function<bool()> nas = nullptr) {
  return [=](Registry& r) {
    r.AttachTransfer(
        std::make_shared<FakeStats>(TransferStats{added, 0, 0, 0, 0}), [queue] { return queue; },
        [] { return int64_t{0}; }, nas);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Registry, StatusRules,
    ::testing::Values(
        StatusCase{"Fresh", [](Registry&) {}, "healthy"},
        StatusCase{"OneFailedSegmentStaysDegraded",
                   [](Registry& r) {
                     // The failure comes first on purpose: the fifty successes after it must not
                     // bring the status back to healthy.
                     r.RecordSegmentFailed("720p", Error("timeout"));
                     for (int i = 0; i < 50; i++) r.RecordSegmentDownloaded("720p");
                   },
                   "degraded"},
        StatusCase{"PlaylistError",
                   [](Registry& r) { r.RecordPlaylistError("720p", Error("404")); }, "degraded"},
        StatusCase{"TransferError",
                   [](Registry& r) { r.RecordTransferError("/x.ts", std::nullopt); }, "degraded"},
        StatusCase{"ProcessingError", [](Registry& r) { r.RecordProcessingError(Error("x")); },
                   "degraded"},
        StatusCase{"ProcessingFailed",
                   [](Registry& r) { r.RecordProcessingStageChange("failed", "e"); }, "degraded"},
        StatusCase{"ProcessingCompleted",
                   [](Registry& r) { r.RecordProcessingStageChange("completed", "e"); }, "healthy"},
        StatusCase{"StoppedVariantsAreNotAProblem",
                   [](Registry& r) {
                     // Starting and then stopping leaves an inactive record behind, and that alone
                     // must not degrade the status.
                     r.RecordVariantStarted("720p", 1);
                     r.RecordVariantStopped("720p");
                   },
                   "healthy"},
        // The NAS rule needs work for the share: nothing added, nothing queued.
        StatusCase{"NASDownNothingToDo",
                   [](Registry& r) {
                     r.RecordNASConnectivity(false);
                     Attach(0, 0)(r);
                   },
                   "healthy"},
        StatusCase{"NASDownWithQueue",
                   [](Registry& r) {
                     // Differs from the case before only in the queue size, 1 instead of 0, so it
                     // pins down the queue as enough to make the missing share matter.
                     r.RecordNASConnectivity(false);
                     Attach(0, 1)(r);
                   },
                   "degraded"},
        StatusCase{"NASDownWithAdded", Attach(1, 0), "degraded"},
        StatusCase{"NASRecordedUpWithQueue",
                   [](Registry& r) {
                     // Has plenty of work both added and queued, so only the recorded connection
                     // keeps it healthy.
                     r.RecordNASConnectivity(true);
                     Attach(5, 5)(r);
                   },
                   "healthy"},
        // A live connectivity callable wins over the recorded value, both ways.
        StatusCase{"NASCallableUp",
                   [](Registry& r) {
                     r.RecordNASConnectivity(false);
                     Attach(5, 5, [] { return true; })(r);
                   },
                   "healthy"},
        StatusCase{"NASCallableDown",
                   [](Registry& r) {
                     // The queue is empty here; the five files added earlier are enough for the
                     // rule to apply.
                     r.RecordNASConnectivity(true);
                     Attach(5, 0, [] { return false; })(r);
                   },
                   "degraded"}),
    [](const auto& info) { return info.param.name; });

// Each source has its own prefix: the variant for a segment, the variant and the word playlist for
// a playlist, the path for a transfer, and none for processing. A report without an error still
// adds an entry, with nothing after the prefix.
TEST(Registry, ErrorMessagesAndTheirLists) {
  Registry registry;
  registry.RecordSegmentFailed("720p", Error("status 500"));
  registry.RecordPlaylistError("1080p", Error("bad playlist"));
  registry.RecordSegmentFailed("720p", std::nullopt);
  registry.RecordTransferError("/data/e/720p/a.ts", Error("copy failed"));
  registry.RecordTransferError("/data/e/720p/b.ts", std::nullopt);
  registry.RecordProcessingError(Error("ffmpeg failed"));
  registry.RecordProcessingError(std::nullopt);

  Snapshot snap = registry.TakeSnapshot();
  // Segment and playlist errors share one list, in the order they were reported.
  EXPECT_EQ(
      Messages(snap.Download.RecentErrors),
      (std::vector<std::string>{"720p: status 500", "1080p playlist: bad playlist", "720p: "}));
  EXPECT_EQ(Messages(snap.Transfer.RecentErrors),
            (std::vector<std::string>{"/data/e/720p/a.ts: copy failed", "/data/e/720p/b.ts: "}));
  EXPECT_EQ(Messages(snap.Processing.RecentErrors),
            (std::vector<std::string>{"ffmpeg failed", ""}));
  // The second processing report carried no error and still replaced the text of the first, so the
  // last error is empty although the list holds both.
  EXPECT_EQ(snap.Processing.LastError, "");
  for (const auto& e : snap.Transfer.RecentErrors) EXPECT_FALSE(e.When.IsZero());
}

TEST(Registry, ErrorListsKeepTheLastTen) {
  Registry registry;
  // Eleven reports against a limit of ten: number 1 falls out and 2 to 11 stay, oldest first.
  // Interleaving the two kinds shows that each list is trimmed by itself.
  for (int i = 1; i <= 11; i++) {
    registry.RecordTransferError("f" + std::to_string(i), Error("e"));
    registry.RecordSegmentFailed("720p", Error(std::to_string(i)));
  }
  registry.RecordProcessingError(Error("only"));
  Snapshot snap = registry.TakeSnapshot();
  std::vector<std::string> want_transfer, want_download;
  for (int i = 2; i <= 11; i++) {
    want_transfer.push_back("f" + std::to_string(i) + ": e");
    want_download.push_back("720p: " + std::to_string(i));
  }
  EXPECT_EQ(Messages(snap.Transfer.RecentErrors), want_transfer);
  EXPECT_EQ(Messages(snap.Download.RecentErrors), want_download);
  EXPECT_EQ(Messages(snap.Processing.RecentErrors), std::vector<std::string>{"only"});
}

TEST(Registry, VariantRecords) {
  Registry registry;
  registry.RecordVariantStarted("720p", 2'500'000);
  registry.RecordSegmentDownloaded("720p");
  registry.RecordSegmentDownloaded("720p");
  registry.RecordSegmentFailed("720p", Error("timeout"));
  registry.RecordVariantStarted("360p", 800'000);
  registry.RecordVariantStopped("360p");
  registry.RecordVariantStopped("4320p");  // unknown: ignored, not created
  registry.RecordPlaylistError("1080p", Error("playlist gone"));
  registry.RecordSegmentDownloaded("240p");

  Snapshot before = registry.TakeSnapshot();
  // Refers into the snapshot above, which must therefore stay alive; the last check of this test
  // reads through it again after the registry has changed.
  const auto& v = before.Download.Variants;
  ASSERT_EQ(v.size(), 4u);
  // Byte order of the texts, not numeric order of the heights.
  EXPECT_EQ(v[0].Resolution, "1080p");
  EXPECT_EQ(v[1].Resolution, "240p");
  EXPECT_EQ(v[2].Resolution, "360p");
  EXPECT_EQ(v[3].Resolution, "720p");

  // A playlist error creates an active record without touching activity.
  EXPECT_TRUE(v[0].Active);
  // No start was reported for this variant, so its bandwidth is unknown and reads 0.
  EXPECT_EQ(v[0].Bandwidth, 0u);
  EXPECT_EQ(v[0].SegmentsOK, 0);
  EXPECT_EQ(v[0].SegmentsFailed, 0);
  EXPECT_TRUE(v[0].LastActivity.IsZero());
  EXPECT_EQ(v[0].LastError, "playlist gone");
  // A segment report creates one with activity.
  EXPECT_TRUE(v[1].Active);
  EXPECT_EQ(v[1].SegmentsOK, 1);
  EXPECT_FALSE(v[1].LastActivity.IsZero());

  // Stopping clears only the active flag; the record and its bandwidth remain visible.
  EXPECT_FALSE(v[2].Active);
  EXPECT_EQ(v[2].Bandwidth, 800'000u);

  EXPECT_TRUE(v[3].Active);
  EXPECT_EQ(v[3].Bandwidth, 2'500'000u);
  EXPECT_EQ(v[3].SegmentsOK, 2);
  EXPECT_EQ(v[3].SegmentsFailed, 1);
  EXPECT_EQ(v[3].LastError, "timeout");

  // Starting again replaces the record: counters and error start over.
  registry.RecordVariantStarted("720p", 3'000'000);
  Snapshot after = registry.TakeSnapshot();
  // Index 3 is still 720p, because the restart replaced a record and did not add one.
  const VariantStatus& restarted = after.Download.Variants[3];
  EXPECT_EQ(restarted.Bandwidth, 3'000'000u);
  EXPECT_EQ(restarted.SegmentsOK, 0);
  EXPECT_EQ(restarted.SegmentsFailed, 0);
  EXPECT_EQ(restarted.LastError, "");
  EXPECT_TRUE(restarted.Active);
  // The earlier snapshot is a copy and did not change.
  EXPECT_EQ(v[3].SegmentsOK, 2);
}

TEST(Registry, ProcessingStages) {
  Registry registry;
  // An empty event name leaves the stored one as it is, which here is still empty. The scanning
  // stage is what sets the start time.
  registry.RecordProcessingStageChange("scanning", "");
  Snapshot s1 = registry.TakeSnapshot();
  EXPECT_EQ(s1.Processing.State, "scanning");
  EXPECT_EQ(s1.Processing.EventName, "");
  ASSERT_TRUE(s1.Processing.StartedAt);
  EXPECT_FALSE(s1.Processing.FinishedAt);

  registry.RecordProcessingStageChange("scanning", "final");
  registry.RecordProcessingSegmentsFound(120);
  registry.RecordProcessingError(Error("ffmpeg exited 1"));
  // Failing sets the finish time. The empty name keeps "final", and the error reported just before
  // stays as the last error.
  registry.RecordProcessingStageChange("failed", "");
  Snapshot s2 = registry.TakeSnapshot();
  EXPECT_EQ(s2.Processing.State, "failed");
  EXPECT_EQ(s2.Processing.EventName, "final");
  EXPECT_EQ(s2.Processing.LastError, "ffmpeg exited 1");
  ASSERT_TRUE(s2.Processing.FinishedAt);

  // A new scan starts the clock again and forgets the previous outcome, but
  // keeps the count and the error history.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  registry.RecordProcessingStageChange("scanning", "");
  Snapshot s3 = registry.TakeSnapshot();
  ASSERT_TRUE(s3.Processing.StartedAt);
  // Relies on the short sleep above; without it both scans could fall on the same clock reading
  // and the strict comparison would fail.
  EXPECT_GT(s3.Processing.StartedAt->UnixNanos(), s2.Processing.StartedAt->UnixNanos());
  EXPECT_FALSE(s3.Processing.FinishedAt);
  EXPECT_EQ(s3.Processing.LastError, "");
  EXPECT_EQ(s3.Processing.SegmentsFound, 120);
  EXPECT_EQ(s3.Processing.RecentErrors.size(), 1u);
  EXPECT_EQ(s3.Processing.EventName, "final");

  // Other stages change the text alone.
  registry.RecordProcessingStageChange("running", "");
  registry.RecordProcessingStageChange("rendering thumbnails", "");
  Snapshot s4 = registry.TakeSnapshot();
  EXPECT_EQ(s4.Processing.State, "rendering thumbnails");
  // Compares the optional times as a whole, so a start that was cleared would fail as well as one
  // that was moved.
  EXPECT_EQ(s4.Processing.StartedAt, s3.Processing.StartedAt);
  EXPECT_FALSE(s4.Processing.FinishedAt);

  registry.RecordProcessingStageChange("completed", "other");
  Snapshot s5 = registry.TakeSnapshot();
  EXPECT_EQ(s5.Processing.EventName, "other");
  EXPECT_TRUE(s5.Processing.FinishedAt);
}

TEST(Registry, TransferFiguresComeFromTheProviders) {
  Registry registry;
  Snapshot none = registry.TakeSnapshot();
  EXPECT_EQ(none.Transfer.Added, 0);
  EXPECT_EQ(none.Transfer.QueueSize, 0);

  // Positional again: added 10, completed 7, failed 1, pending 2 and 4096 bytes, each a different
  // number so that a mix-up shows.
  auto stats = std::make_shared<FakeStats>(TransferStats{10, 7, 1, 2, 4096});
  registry.AttachTransfer(
      stats, [] { return int64_t{3}; }, [] { return int64_t{4}; }, nullptr);
  registry.RecordNASConnectivity(true);
  Snapshot snap = registry.TakeSnapshot();
  // One snapshot asks the provider exactly once, so all its transfer figures belong to the same
  // moment. The earlier snapshot does not count, as nothing was attached then.
  EXPECT_EQ(stats->calls.load(), 1);
  const TransferSnapshot& t = snap.Transfer;
  // No connectivity callable was attached, so this is the value recorded just before.
  EXPECT_TRUE(t.NASConnected);
  EXPECT_EQ(t.Added, 10);
  EXPECT_EQ(t.Completed, 7);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Pending, 2);
  EXPECT_EQ(t.BytesTransferred, 4096);
  EXPECT_EQ(t.QueueSize, 3);
  EXPECT_EQ(t.CleanupPending, 4);

  // Attaching again replaces all four sources; absent ones read as zero.
  registry.AttachTransfer(
      nullptr, nullptr, [] { return int64_t{9}; }, [] { return false; });
  Snapshot replaced = registry.TakeSnapshot();
  EXPECT_EQ(replaced.Transfer.Added, 0);
  EXPECT_EQ(replaced.Transfer.QueueSize, 0);
  EXPECT_EQ(replaced.Transfer.CleanupPending, 9);
  // The callable now says false and overrides the true recorded earlier, which is still stored.
  EXPECT_FALSE(replaced.Transfer.NASConnected);
}

TEST(Registry, Gaps) {
  Registry registry;
  registry.RecordVariantStarted("720p", 2'500'000);
  // Both ends belong to the gap: 1041 to 1046 is six segments, and 2000 to 2000 is one, which
  // gives the 7 checked below.
  registry.RecordGap("720p", 1041, 1046);
  registry.RecordGap("720p", 2000, 2000);
  // Stored with its ends swapped, as 10 to 12, and counted as three segments; a plain subtraction
  // in unsigned numbers would wrap.
  registry.RecordGap("480p", 12, 10);  // reversed: the same range
  Snapshot snap = registry.TakeSnapshot();
  ASSERT_EQ(snap.Download.Variants.size(), 2u);
  const VariantStatus& v480 = snap.Download.Variants[0];
  const VariantStatus& v720 = snap.Download.Variants[1];
  EXPECT_TRUE(v480.Active) << "a gap report creates the record";
  EXPECT_EQ(v480.Gaps, 1);
  EXPECT_EQ(v480.MissingSegments, 3u);
  ASSERT_EQ(v480.RecentGaps.size(), 1u);
  EXPECT_EQ(v480.RecentGaps[0].FirstMissing, 10u);
  EXPECT_EQ(v480.RecentGaps[0].LastMissing, 12u);
  EXPECT_EQ(v720.Gaps, 2);
  EXPECT_EQ(v720.MissingSegments, 7u);
  EXPECT_FALSE(v720.RecentGaps[0].When.IsZero());
  // Lost segments are reported, not treated as errors.
  EXPECT_EQ(snap.Status, "healthy");
  EXPECT_EQ(snap.Download.RecentErrors.size(), 0u);

  // Only the last few ranges are kept; the count and the sum keep everything,
  // and the sum stops at the top of its range instead of wrapping.
  for (uint64_t i = 0; i < kMaxRecentGaps + 2; i++) registry.RecordGap("720p", i * 10, i * 10 + 1);
  // This range holds 2^64 segments, one more than uint64_t can express, so even its own length
  // overflows before it is added to the sum.
  registry.RecordGap("720p", 0, UINT64_MAX);
  const VariantStatus many = registry.TakeSnapshot().Download.Variants[1];
  // Two gaps from the start of the test, kMaxRecentGaps + 2 from the loop and the full-range one.
  EXPECT_EQ(many.Gaps, static_cast<int64_t>(2 + kMaxRecentGaps + 3));
  EXPECT_EQ(many.MissingSegments, UINT64_MAX);
  ASSERT_EQ(many.RecentGaps.size(), kMaxRecentGaps);
  EXPECT_EQ(many.RecentGaps.back().LastMissing, UINT64_MAX);
  EXPECT_EQ(many.RecentGaps.front().FirstMissing, (kMaxRecentGaps - 2) * 10);

  // A restarted variant starts a fresh record, gaps included.
  registry.RecordVariantStarted("720p", 2'500'000);
  // Still index 1, since 480p sorts before 720p and neither record was removed.
  const VariantStatus fresh = registry.TakeSnapshot().Download.Variants[1];
  EXPECT_EQ(fresh.Gaps, 0);
  EXPECT_EQ(fresh.MissingSegments, 0u);
  EXPECT_TRUE(fresh.RecentGaps.empty());
}

// The figures that only /metrics shows.
TEST(Registry, BytesPlaylistErrorsAndSegmentAge) {
  Registry registry;
  registry.RecordVariantStarted("720p", 2'500'000);
  registry.RecordSegmentDownloaded("720p", 1000);
  registry.RecordSegmentDownloaded("720p", 2500);
  registry.RecordSegmentDownloaded("720p");      // size unknown
  registry.RecordSegmentDownloaded("720p", -5);  // nonsense is not subtracted
  registry.RecordPlaylistError("720p", Error("404"));
  registry.RecordPlaylistError("720p", Error("404"));
  Snapshot first = registry.TakeSnapshot();
  const VariantStatus& v = first.Download.Variants[0];
  // 1000 + 2500; the reports with no size and with -5 add no bytes, yet both count as downloaded
  // segments, which makes the four below.
  EXPECT_EQ(v.BytesDownloaded, 3500);
  EXPECT_EQ(v.PlaylistErrors, 2);
  EXPECT_EQ(v.SegmentsOK, 4);
  EXPECT_GE(v.SecondsSinceLastSegment, 0.0);

  // The age grows until the next segment, which starts it again.
  double age = v.SecondsSinceLastSegment;
  // Polls until the age has visibly grown instead of trusting one sleep to outlast the clock's
  // resolution. The limit of 1000 rounds lets a stuck age fail the check below and not hang the
  // test.
  for (int i = 0; i < 1000 && age <= v.SecondsSinceLastSegment; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    age = registry.TakeSnapshot().Download.Variants[0].SecondsSinceLastSegment;
  }
  EXPECT_GT(age, v.SecondsSinceLastSegment);
  registry.RecordSegmentDownloaded("720p", 1);
  // The age from the loop is the bar: a fresh segment must bring the value below it.
  EXPECT_LT(registry.TakeSnapshot().Download.Variants[0].SecondsSinceLastSegment, age);
  EXPECT_FALSE(first.StartedAt.IsZero());
}

// A provider that waits (on a busy transfer queue, say) must not hold the
// registry: pollers keep reporting while it runs. Here the provider waits for
// such a report from another thread; with the registry locked it would wait
// out its bound instead.
TEST(Registry, ProvidersRunWithoutTheRegistryLock) {
  Registry registry;
  std::atomic<bool> reported{false};
  std::atomic<bool> reported_in_time{false};
  class WaitingStats : public StatsProvider {
   public:
    // Takes the waiting as a callable so that the test can share its own flags with GetStats.
    explicit WaitingStats(std::function<void()> wait) : wait_(std::move(wait)) {}
    TransferStats GetStats() override {
      wait_();
      return {1, 0, 0, 0, 0};
    }

   private:
    std::function<void()> wait_;
  };
  // Declared outside the callable because the thread must outlive GetStats: if the snapshot did
  // hold the lock, the reports could finish only after it returned.
  std::thread reporter;
  auto provider = std::make_shared<WaitingStats>([&] {
    // The snapshot at the end of the test calls the provider again. Starting a second thread would
    // add a second segment, and assigning over a thread that is still joinable would end the
    // process.
    if (reporter.joinable() || reported.load()) return;  // later snapshots
    reporter = std::thread([&] {
      registry.RecordSegmentDownloaded("720p");
      registry.RecordNASConnectivity(true);
      reported.store(true);
    });
    // The bound turns a would-be deadlock into a failed check: the wait gives up after five
    // seconds, the snapshot completes and the reporter can be joined.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!reported.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sampled before GetStats returns. By the time of the join the reports have gone through in
    // either case, so checking the first flag there would prove nothing.
    reported_in_time.store(reported.load());
  });
  registry.AttachTransfer(provider, nullptr, nullptr, nullptr);
  Snapshot snap = registry.TakeSnapshot();
  reporter.join();
  EXPECT_TRUE(reported_in_time.load());
  EXPECT_EQ(snap.Transfer.Added, 1);
  // Read from a new snapshot, because the test does not settle whether the first one already
  // includes a report made while its provider ran.
  EXPECT_EQ(registry.TakeSnapshot().Download.Variants.at(0).SegmentsOK, 1);
}

// Writers and readers from many threads at once; meaningful mostly under the
// thread sanitizer, and a check that nothing is lost in between.
TEST(Registry, ConcurrentUse) {
  // The process-wide instance. The exact totals at the end hold only while nothing else in the
  // process reports to it, which is why the other tests here use local registries.
  Registry& registry = MustGetRegistry();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      Snapshot s = registry.TakeSnapshot();
      // Inside a lambda a failed ASSERT only leaves the lambda, so the reader stops while the
      // writers and the joins below carry on.
      ASSERT_FALSE(ToJSON(s).empty());
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value, as the loop changes it while the threads run. Each writer
    // gets a variant of its own, "0p" to "3p".
    writers.emplace_back([&, i] {
      EXPECT_EQ(&MustGetRegistry(), &registry);
      std::string res = std::to_string(i) + "p";
      for (int n = 0; n < kPerThread; n++) {
        registry.RecordSegmentDownloaded(res);
        // Fires at 0, 100, 200, 300 and 400, so four writers make 20 reports, twice what the list
        // keeps.
        if (n % 100 == 0) registry.RecordTransferError(res, Error("x"));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers have joined, so the reader keeps taking snapshots for as long as
  // anything is being written.
  done.store(true);
  reader.join();
  Snapshot s = registry.TakeSnapshot();
  int64_t total = 0;
  for (const auto& v : s.Download.Variants) total += v.SegmentsOK;
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(s.Transfer.RecentErrors.size(), 10u);
}

// The history on a clock of the test's own: whole-minute buckets, a fixed
// ring of six hours in which a minute older than the ring is gone and a
// reused bucket starts from zero, and a backlog left unsampled reads -1.
TEST(RegistryHistory, BucketsByMinuteInAFixedRingOfSixHours) {
  int64_t now = int64_t{28'000'000} * 60 + 5;  // 5 s into a minute of 2023
  // The clock reads the variable by reference, so changing it moves the registry's time. It is
  // declared first so that it outlives the registry.
  Registry r([&now] { return Time::FromUnixNanos(now * 1'000'000'000); });
  r.RecordSegmentDownloaded("720p", 100);
  r.RecordSegmentDownloaded("720p", 50);
  r.RecordGap("720p", 3, 4);
  now += 60;
  r.RecordSegmentFailed("720p", Error("x"));
  r.RecordGapSegment("720p");
  r.RecordRestart("720p", 1);
  r.RecordFileMoved(1000);
  r.RecordTransferBacklog(7);
  r.RecordTransferBacklog(3);
  now += 120;
  r.RecordTransferError("a.ts", Error("y"));

  Snapshot snap = r.TakeSnapshot();
  const HistorySnapshot& h = snap.History;
  // The window starts at the registry's first minute, not six hours back. The clock moved by 60
  // and then 120 seconds, so the work falls in minutes 0, 1 and 3, and minute 2 is present but
  // empty.
  ASSERT_EQ(h.LastMinute - h.FirstMinute + 1, 4);
  const std::vector<VariantMinute>& v = h.Variants.at("720p");
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].Segments, 2);
  EXPECT_EQ(v[0].Bytes, 150);
  EXPECT_EQ(v[0].Gaps, 1);
  EXPECT_EQ(v[1].Failures, 1);
  EXPECT_EQ(v[1].GapSegments, 1);
  EXPECT_EQ(v[1].Restarts, 1);
  EXPECT_EQ(v[2].Segments + v[3].Segments, 0);
  EXPECT_EQ(h.Transfer[1].Files, 1);
  EXPECT_EQ(h.Transfer[1].Bytes, 1000);
  EXPECT_EQ(h.Transfer[1].Backlog, 7);  // the largest sample of the minute
  EXPECT_EQ(h.Transfer[0].Backlog, -1);
  EXPECT_EQ(h.Transfer[3].Failures, 1);
  // The two counts have separate sources: RecordGapSegment raises this one, and RecordGap the one
  // below.
  EXPECT_EQ(snap.Download.Variants.at(0).MarkedGaps, 1);
  EXPECT_EQ(snap.Download.Variants.at(0).Gaps, 1);
  const std::string json = ToJSON(snap);
  EXPECT_NE(json.find(R"("history":{"bucket_seconds":60,"minutes":4,"start":")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("resolution":"720p","segments":[2,0,0,0],"bytes":[150,0,0,0])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("backlog":[-1,7,-1,-1]})"), std::string::npos) << json;

  // Six hours and a minute later the ring has come round: the old minutes are
  // gone, and the bucket its second minute used holds only what came since.
  now += 6 * 3600 - 120;
  // The clock is now 60 + 120 + 21600 - 120 = 21660 seconds, or 361 minutes, past the start. In a
  // ring of 360 that is the bucket of minute 1, which held a failure and a restart.
  r.RecordSegmentDownloaded("720p", 1);
  const HistorySnapshot later = r.TakeSnapshot().History;
  EXPECT_EQ(later.LastMinute - later.FirstMinute + 1, static_cast<int64_t>(kHistoryMinutes));
  const std::vector<VariantMinute>& w = later.Variants.at("720p");
  EXPECT_EQ(w.back().Segments, 1);
  EXPECT_EQ(w.back().Bytes, 1);
  int64_t total = 0;
  // Failures and restarts are summed too because they are what minute 1 left in the reused bucket;
  // a bucket that was not cleared would push the total above 1.
  for (const VariantMinute& m : w) total += m.Segments + m.Failures + m.Restarts;
  EXPECT_EQ(total, 1);
}

}  // namespace
}  // namespace segmill::health

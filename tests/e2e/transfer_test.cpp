// The transfer path end to end: the real binary records into a local folder
// and moves the segments to a share folder, or moves an earlier recording in
// the transfer-only run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <algorithm>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/archive/journal.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/hls_origin.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Waits, bounded, until `done` holds.
class TransferRun : public ::testing::Test {
 protected:
  std::map<std::string, std::string> ShareEnv() {
    auto env = QuietEnv();
    env["ENABLE_NAS_TRANSFER"] = "true";
    env["NAS_OUTPUT_PATH"] = share_.path();
    // Out of the recordings folder, where it would be offered as an event.
    env["LOG_DIR"] = work_.Join("logs");
    return env;
  }
  std::string Local(const std::string& rel) { return work_.Join("data/ev/" + rel); }
  std::string Shared(const std::string& rel) { return share_.Join("ev/" + rel); }

  TempDir work_;
  TempDir share_;
};

TEST_F(TransferRun, RecordingMovesSegmentsToTheShareAndStopsOnInterrupt) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "720/index.m3u8", .resolution = "1280x720"}});
  origin.AddMedia("/720/index.m3u8", {.segments = 3});
  BinaryRunner run({.args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"},
                    .work_dir = work_.path(),
                    .env = ShareEnv()});
  // Settling (5 s), the dispatch tick and the clean-up interval (5 s) pass.
  bool moved = Eventually(
      [&] {
        for (int seq = 0; seq < 3; ++seq) {
          std::string name = fmt::format("720p/seg_{}.ts", seq);
          if (ReadFile(Shared(name)) != origin.SegmentBytes("/720/index.m3u8", seq)) return false;
          if (utils::PathExists(Local(name))) return false;
        }
        return true;
      },
      40s);
  EXPECT_TRUE(moved) << run.Stderr();
  EXPECT_TRUE(run.Running()) << "the run must wait for a signal";
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(40s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  std::string err = run.Stderr();
  size_t pos = err.find("Transfer service started.");
  pos = FindAfter(err, "Shutting down...", pos);
  pos = FindAfter(err, "File watcher shutting down...", pos);
  pos = FindAfter(err, "All variant downloaders finished.", pos);
  pos = FindAfter(err, "Shutting down transfer service...", pos);
  pos = FindAfter(err, "Transfer service shut down", pos);
  pos = FindAfter(err, "All Services shut down.", pos);
  EXPECT_NE(FindAfter(err, "Manifest written.", pos), std::string::npos) << err;
  auto state = nlohmann::json::parse(ReadFile(work_.Join("data/ev.transfer_queue.json")));
  EXPECT_EQ(state["stats"]["TotalCompleted"], 3) << state.dump();
  // The event's journal says where each segment went.
  std::vector<std::string> shared;
  std::vector<std::string> deleted;
  archive::JournalVisitor visit;
  visit.shared = [&](std::string label, std::string file) { shared.push_back(label + "/" + file); };
  visit.deleted = [&](std::string label, std::string file) {
    deleted.push_back(label + "/" + file);
  };
  ASSERT_TRUE(archive::ScanJournal(work_.Join("data/ev"), visit));
  std::ranges::sort(shared);
  std::ranges::sort(deleted);
  const std::vector<std::string> all = {"720p/seg_0.ts", "720p/seg_1.ts", "720p/seg_2.ts"};
  EXPECT_EQ(shared, all);
  EXPECT_EQ(deleted, all);
}

// The share gets each variant's playlist and the event index along with the
// segments; after the run, the share alone plays and joins the recording.
TEST_F(TransferRun, PlaylistsFollowTheSegmentsAndTheShareAloneJoins) {
  constexpr int kSegments = 4;
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "720/index.m3u8", .resolution = "1280x720"},
                               {.uri = "360/index.m3u8", .resolution = "640x360"}});
  origin.AddMedia("/720/index.m3u8", {.segments = kSegments});
  origin.AddMedia("/360/index.m3u8", {.segments = kSegments, .fixture_offset = 2});
  auto env = ShareEnv();
  env["PROCESS_OUTPUT_DIR"] = work_.Join("out");
  BinaryRunner run({.args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"},
                    .work_dir = work_.path(),
                    .env = env});
  // Each share playlist is finished once every segment it lists is there.
  bool published = Eventually(
      [&] {
        for (const char* label : {"720p", "360p"}) {
          auto listed =
              archive::ParseRecordingPlaylist(ReadFile(Shared(label) + "/recording.m3u8"));
          if (!listed || !listed->closed || listed->segments.size() != kSegments) return false;
        }
        auto index = archive::ReadEventIndex(ReadFile(Shared("index.m3u8")));
        return index && index->size() == 2;
      },
      60s);
  EXPECT_TRUE(published) << run.Stderr();
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(40s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();

  for (const char* label : {"720p", "360p"}) {
    EXPECT_NEAR(DurationSeconds(Shared(label) + "/recording.m3u8"),
                kSegments * kFixtureSegmentDuration.count(), 0.5)
        << label;
    // The recorder's own playlist stays: the clean-up takes only segments.
    EXPECT_TRUE(utils::PathExists(Local(label) + "/recording.m3u8")) << label;
  }
  EXPECT_TRUE(utils::PathExists(Local("index.m3u8")));

  BinaryRunner join({.args = {"-process", "-event", "ev"}, .work_dir = work_.path(), .env = env});
  st = join.Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << join.Stderr() << join.Stdout();
  // One file per sequence number, in order, from whichever variant the
  // joiner prefers.
  std::istringstream list(ReadFile(work_.Join("out/ev/ev.txt")));
  int seq = 0;
  for (std::string line; std::getline(list, line); ++seq) {
    bool from_share = line.starts_with("file '" + share_.Join("ev/720p/")) ||
                      line.starts_with("file '" + share_.Join("ev/360p/"));
    EXPECT_TRUE(from_share && line.ends_with(fmt::format("/seg_{}.ts'", seq))) << line;
  }
  EXPECT_EQ(seq, kSegments);
  EXPECT_NEAR(DurationSeconds(work_.Join("out/ev/ev.mp4")),
              kSegments * kFixtureSegmentDuration.count(), 0.5);
}

TEST_F(TransferRun, TransferOnlyMovesEarlierRecordingAndNewFilesUntilInterrupted) {
  WriteFile(Local("720p/seg_0.ts"), "zero");
  WriteFile(Local("1080p/seg_0.ts"), "big zero");
  WriteFile(Shared("720p/seg_1.ts"), "one");  // moved by an earlier run
  WriteFile(Local("720p/seg_1.ts"), "one");
  // The earlier run's playlist, listing a segment still to come.
  const std::string playlist = archive::RenderRecordingPlaylist(
      {{0, 1, "seg_0.ts"}, {1, 1, "seg_1.ts"}, {2, 1, "seg_2.ts"}}, true);
  WriteFile(Local("720p/recording.m3u8"), playlist);
  BinaryRunner run(
      {.args = {"-transfer", "-event", "ev"}, .work_dir = work_.path(), .env = ShareEnv()});
  ASSERT_TRUE(run.WaitForOutput("Starting transfer service...", 20s)) << run.Stderr();
  WriteFile(Local("720p/seg_2.ts"), "two");  // noticed by the watcher
  bool moved = Eventually(
      [&] {
        return ReadFile(Shared("720p/seg_0.ts")) == "zero" &&
               ReadFile(Shared("1080p/seg_0.ts")) == "big zero" &&
               ReadFile(Shared("720p/seg_2.ts")) == "two" &&
               !utils::PathExists(Local("720p/seg_0.ts")) &&
               !utils::PathExists(Local("720p/seg_1.ts")) &&
               !utils::PathExists(Local("720p/seg_2.ts")) &&
               ReadFile(Shared("720p/recording.m3u8")) == playlist;
      },
      40s);
  EXPECT_TRUE(moved) << run.Stderr();
  EXPECT_EQ(ReadFile(Local("720p/recording.m3u8")), playlist);
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(40s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  std::string err = run.Stderr();
  EXPECT_NE(err.find("File scan completed - Queued: 2, Already transferred: 1, Scheduled for "
                     "cleanup: 1"),
            std::string::npos)
      << err;
  size_t pos = err.find("Shutting down transfer service...");
  pos = FindAfter(err, "Shutting down transfer service...", pos + 1);
  pos = FindAfter(err, "Transfer service shut down", pos);
  EXPECT_NE(FindAfter(err, "Transfer-only mode completed.", pos), std::string::npos) << err;
}

// The share's root renamed away for 10 s while a live event records, as a
// mount that drops: nothing is written where the root was, no local file
// goes before its copy is on the real share, /status says the share is gone,
// and once it is back every segment ends there.
TEST_F(TransferRun, ShareRootGoneForTenSecondsLosesNothing) {
  constexpr int kSegments = 40;
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "720/index.m3u8", .resolution = "1280x720"},
                               {.uri = "360/index.m3u8", .resolution = "640x360"}});
  const std::vector<std::pair<std::string, std::string>> variants = {{"/720/index.m3u8", "720p"},
                                                                     {"/360/index.m3u8", "360p"}};
  for (const auto& [media, label] : variants) {
    origin.AddMedia(media, {.live = true,
                            .segment_duration = 500ms,
                            .segments = kSegments,
                            .window = 10,
                            .initial = 1});
  }
  const uint16_t port = FreePort();
  auto env = ShareEnv();
  env["HEALTH_ADDR"] = fmt::format("127.0.0.1:{}", port);
  BinaryRunner run({.args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"},
                    .work_dir = work_.path(),
                    .env = env});
  auto nas_connected = [&] {
    auto status = Get(fmt::format("http://127.0.0.1:{}/status", port));
    return status && nlohmann::json::parse(status->second)["transfer"]["nas_connected"] == true;
  };

  // Every local segment seen; one that has gone must be on the share that
  // holds the event now (`share`), whole.
  std::set<std::string> seen;
  std::vector<std::string> lost;
  auto check = [&](const std::string& share) {
    for (const auto& [media, label] : variants) {
      for (const auto& name : FilesIn(Local(label))) {
        if (name.ends_with(".ts")) seen.insert(label + "/" + name);
      }
    }
    for (const auto& rel : seen) {
      if (utils::PathExists(Local(rel))) continue;
      const auto& media = rel.starts_with("720p") ? variants[0].first : variants[1].first;
      const int64_t seq = std::stoll(rel.substr(rel.find("seg_") + 4));
      if (ReadFile(share + "/ev/" + rel) != origin.SegmentBytes(media, seq)) lost.push_back(rel);
    }
  };

  ASSERT_TRUE(Eventually([&] { return utils::PathExists(Shared("720p/seg_0.ts")); }, 30s))
      << run.Stderr();
  const std::string away = work_.Join("share-away");
  ASSERT_EQ(::rename(share_.path().c_str(), away.c_str()), 0);
  bool flag_cleared = false;
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    check(away);
    EXPECT_FALSE(utils::PathExists(share_.path())) << "the share's root was made again";
    if (!flag_cleared) flag_cleared = !nas_connected();
  }
  EXPECT_TRUE(flag_cleared) << "nas_connected stayed true while the share was gone";
  ASSERT_EQ(::rename(away.c_str(), share_.path().c_str()), 0);

  bool all_there = Eventually(
      [&] {
        check(share_.path());
        for (const auto& [media, label] : variants) {
          for (int seq = 0; seq < kSegments; ++seq) {
            std::string rel = fmt::format("{}/seg_{}.ts", label, seq);
            if (utils::PathExists(Local(rel))) return false;
            if (ReadFile(Shared(rel)) != origin.SegmentBytes(media, seq)) return false;
          }
        }
        return true;
      },
      90s);
  EXPECT_TRUE(all_there) << run.Stderr();
  EXPECT_TRUE(lost.empty()) << "deleted locally before on the share: " << lost.front();
  EXPECT_TRUE(nas_connected());
  ASSERT_TRUE(run.SendSignal(SIGINT));
  ExitStatus st = run.Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString();
  EXPECT_NE(run.Stderr().find("every segment of ev is on the share"), std::string::npos);
}

// SIGINT right after the last segment: what is still settling is moved at
// once, the share's playlist is finished; with the share gone instead, what
// is left is named in one line and the transfer-only run finishes it.
TEST_F(TransferRun, ACleanEndMovesWhatTheRecorderFinished) {
  constexpr int kSegments = 4;
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "720/index.m3u8", .resolution = "1280x720"}});
  origin.AddMedia("/720/index.m3u8", {.segments = kSegments});
  for (bool share_there : {true, false}) {
    SCOPED_TRACE(share_there);
    TempDir work;
    BinaryRunner run({.args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"},
                      .work_dir = work.path(),
                      .env = ShareEnv()});
    const std::string last = work.Join(fmt::format("data/ev/720p/seg_{}.ts", kSegments - 1));
    ASSERT_TRUE(Eventually([&] { return utils::PathExists(last); }, 30s)) << run.Stderr();
    const std::string away = work.Join("share-away");
    if (!share_there) {
      ASSERT_EQ(::rename(share_.path().c_str(), away.c_str()), 0);
    }
    auto start = Clock::now();
    ASSERT_TRUE(run.SendSignal(SIGINT));
    ExitStatus st = run.Wait(60s);
    ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
    EXPECT_LT(Clock::now() - start, 45s);
    const std::string err = run.Stderr();
    if (share_there) {
      for (int seq = 0; seq < kSegments; ++seq) {
        std::string rel = fmt::format("720p/seg_{}.ts", seq);
        EXPECT_EQ(ReadFile(Shared(rel)), origin.SegmentBytes("/720/index.m3u8", seq)) << rel;
        EXPECT_FALSE(utils::PathExists(work.Join("data/ev/" + rel))) << rel;
      }
      EXPECT_NE(ReadFile(Shared("720p/recording.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
      EXPECT_NE(err.find("every segment of ev is on the share"), std::string::npos) << err;
      ASSERT_EQ(::system(("rm -rf " + Shared("")).c_str()), 0);
      continue;
    }
    EXPECT_NE(err.find(fmt::format("{} segments of ev are not on the share yet (segmill -transfer "
                                   "-event ev moves them): 720p/seg_0.ts, 720p/seg_1.ts",
                                   kSegments)),
              std::string::npos)
        << err;
    EXPECT_FALSE(utils::PathExists(share_.path()));
    EXPECT_TRUE(utils::PathExists(last));
    ASSERT_EQ(::rename(away.c_str(), share_.path().c_str()), 0);

    BinaryRunner finish(
        {.args = {"-transfer", "-event", "ev"}, .work_dir = work.path(), .env = ShareEnv()});
    ASSERT_TRUE(finish.WaitForOutput("every segment of ev is on the share", 40s))
        << finish.Stderr();
    EXPECT_EQ(ReadFile(Shared(fmt::format("720p/seg_{}.ts", kSegments - 1))),
              origin.SegmentBytes("/720/index.m3u8", kSegments - 1));
    EXPECT_NE(ReadFile(Shared("720p/recording.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
    ASSERT_TRUE(finish.SendSignal(SIGINT));
    EXPECT_TRUE(finish.Wait(40s).Success()) << finish.Stderr();
  }
}

// Share faults met by the transfer-only run. Each row: how the share is
// broken, how the run must end and the line it must write; every row leaves
// all three segments local and nothing under their names on the share, and
// a run on the repaired share then moves them all.
struct ShareFaultRow {
  const char* name;
  // Before the run: breaks the share at `root`, or sets up how the run is
  // started (the binary to run it with).
  std::function<void(const std::string& root, const std::string& work, RunOptions& run)> before;
  // Once the run has started its transfer service, when set: breaks the
  // share then. The segments are written after it.
  std::function<void(const std::string& work)> running;
  std::function<void(const std::string& root)> repair;
  std::string line;  // in the run's console, $ROOT for the root
};

void PrintTo(const ShareFaultRow& row, std::ostream* os) { *os << row.name; }

class ShareFaultRun : public TransferRun, public ::testing::WithParamInterface<ShareFaultRow> {};

TEST_P(ShareFaultRun, KeepsEverySegmentLocalUntilTheShareTakesIt) {
  const ShareFaultRow& row = GetParam();
  const std::string root = share_.path();
  auto write_segments = [&] {
    for (int seq = 0; seq < 3; ++seq) {
      WriteFile(Local(fmt::format("720p/seg_{}.ts", seq)), fmt::format("segment {}", seq));
    }
  };
  ASSERT_EQ(::system(("mkdir -p " + Local("720p")).c_str()), 0);
  if (!row.running) write_segments();
  RunOptions options{
      .args = {"-transfer", "-event", "ev"}, .work_dir = work_.path(), .env = ShareEnv()};
  row.before(root, work_.path(), options);
  if (HasFatalFailure() || IsSkipped()) return;
  {
    BinaryRunner run(options);
    if (row.running) {
      ASSERT_TRUE(run.WaitForOutput("Starting transfer service...", 30s)) << run.Stderr();
      row.running(work_.path());
      if (HasFatalFailure()) return;
      write_segments();
      ASSERT_TRUE(run.WaitForOutput("(attempt 2/3)", 30s)) << run.Stderr();
      ASSERT_TRUE(run.SendSignal(SIGINT));
    }
    ExitStatus st = run.Wait(60s);
    EXPECT_EQ(st.Success(), row.running != nullptr) << st.ToString() << "\n" << run.Stderr();
    std::string line = row.line;
    for (size_t at; (at = line.find("$ROOT")) != std::string::npos;) line.replace(at, 5, root);
    EXPECT_NE(run.Stderr().find(line), std::string::npos) << run.Stderr();
  }
  for (int seq = 0; seq < 3; ++seq) {
    const std::string rel = fmt::format("720p/seg_{}.ts", seq);
    EXPECT_EQ(ReadFile(Local(rel)), fmt::format("segment {}", seq)) << rel;
  }
  row.repair(root);
  EXPECT_EQ(FilesIn(Shared("720p")), std::vector<std::string>{});

  BinaryRunner again(
      {.args = {"-transfer", "-event", "ev"}, .work_dir = work_.path(), .env = ShareEnv()});
  ASSERT_TRUE(again.WaitForOutput("every segment of ev is on the share", 40s)) << again.Stderr();
  for (int seq = 0; seq < 3; ++seq) {
    EXPECT_EQ(ReadFile(Shared(fmt::format("720p/seg_{}.ts", seq))), fmt::format("segment {}", seq));
  }
  ASSERT_TRUE(again.SendSignal(SIGINT));
  EXPECT_TRUE(again.Wait(40s).Success()) << again.Stderr();
}

bool CanMountPrivately() {
  return ::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShareFaultRun,
    ::testing::Values(
        ShareFaultRow{"RootMissingAtStart",
                      [](const std::string& root, const std::string&, RunOptions&) {
                        ASSERT_EQ(::rename(root.c_str(), (root + "-away").c_str()), 0);
                      },
                      nullptr,
                      [](const std::string& root) {
                        EXPECT_FALSE(utils::PathExists(root)) << "the share's root was made";
                        ASSERT_EQ(::rename((root + "-away").c_str(), root.c_str()), 0);
                      },
                      "Share folder $ROOT is not usable: share folder $ROOT is not reachable: "
                      "open $ROOT: no such file or directory"},
        // The share remounted read-only while the run is up: a read-only bind
        // mount of the root on itself, made in a mount namespace of the run's
        // own once the test says so. SIGINT reaches the run as SIGTERM (a
        // shell's background job ignores SIGINT).
        ShareFaultRow{
            "RemountedReadOnly",
            [](const std::string& root, const std::string& work, RunOptions& run) {
              if (!CanMountPrivately()) GTEST_SKIP() << "no private mount namespace";
              std::string command = "'" + run.binary + "'";
              for (const auto& arg : run.args) command += " '" + arg + "'";
              command += " & p=$!; trap 'kill -TERM $p' INT TERM; while [ ! -e '" + work +
                         "/remount' ]; do sleep 0.05; done; mount --bind -o ro '" + root + "' '" +
                         root + "' && touch '" + work +
                         "/remounted'; wait $p; s=$?; if [ $s -gt 128 ]; then wait $p; s=$?; "
                         "fi; exit $s";
              run.args = {"-m", "--propagation", "private", "sh", "-c", command};
              run.binary = "/usr/bin/unshare";
            },
            [](const std::string& work) {
              WriteFile(work + "/remount", "");
              ASSERT_TRUE(Eventually([&] { return utils::PathExists(work + "/remounted"); }, 10s));
            },
            [](const std::string&) {},
            "3 segments of ev are not on the share yet (segmill -transfer -event ev moves them): "
            "720p/seg_0.ts, 720p/seg_1.ts, 720p/seg_2.ts"}),
    [](const auto& info) { return std::string(info.param.name); });

// A killed run's temporary on the share, and a partial file under it: the
// next run removes the temporary and puts every segment whole in place.
TEST_F(TransferRun, AKilledRunsTemporaryIsRemovedAndTheSegmentCopiedWhole) {
  WriteFile(Local("720p/seg_0.ts"), "segment 0");
  const std::string temp = Shared("720p/.seg_0.ts.999999.part");
  WriteFile(temp, "segm");
  const timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                           {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), old, 0), 0);
  BinaryRunner run(
      {.args = {"-transfer", "-event", "ev"}, .work_dir = work_.path(), .env = ShareEnv()});
  ASSERT_TRUE(run.WaitForOutput("every segment of ev is on the share", 40s)) << run.Stderr();
  EXPECT_NE(run.Stderr().find("Removed 1 unfinished copies left on the share by an earlier run"),
            std::string::npos);
  EXPECT_EQ(FilesIn(Shared("720p")), std::vector<std::string>{"seg_0.ts"});
  EXPECT_EQ(ReadFile(Shared("720p/seg_0.ts")), "segment 0");
  ASSERT_TRUE(run.SendSignal(SIGINT));
  EXPECT_TRUE(run.Wait(40s).Success()) << run.Stderr();
}

TEST_F(TransferRun, SecondEventIsChosenAtThePrompt) {
  WriteFile(work_.Join("data/a/720p/x.txt"), "");
  WriteFile(work_.Join("data/b/720p/seg_0.ts"), "b");
  WriteFile(work_.Join("data/stray.ts"), "not an event");
  // Nor is a folder whose name no run takes as an event name.
  WriteFile(work_.Join("data/.hidden/720p/seg_0.ts"), "hidden");
  BinaryRunner run({.args = {"-transfer"},
                    .work_dir = work_.path(),
                    .env = ShareEnv(),
                    .stdin_text = std::string(" 2 \n")});
  ASSERT_TRUE(run.WaitForOutput("Starting transfer service...", 20s)) << run.Stderr();
  ASSERT_TRUE(run.SendSignal(SIGTERM));
  ExitStatus st = run.Wait(40s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_EQ(run.Stdout(), "Multiple events found, please select one:\n1. a\n2. b\n");
  EXPECT_NE(run.Stderr().find("Starting transfer-only mode for event: b"), std::string::npos);
}

// With the defaults the log folder lies inside the recordings folder; it
// holds no event, so the one event there is taken without a prompt.
TEST_F(TransferRun, TheLogFolderIsNotOfferedAsAnEvent) {
  WriteFile(Local("720p/seg_0.ts"), "zero");
  auto env = ShareEnv();
  env.erase("LOG_DIR");
  BinaryRunner run({.args = {"-transfer"}, .work_dir = work_.path(), .env = env});
  ASSERT_TRUE(run.WaitForOutput("Starting transfer service...", 20s)) << run.Stderr();
  ASSERT_TRUE(run.SendSignal(SIGTERM));
  ExitStatus st = run.Wait(40s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run.Stderr();
  EXPECT_TRUE(utils::PathExists(work_.Join("data/logs/app.log")));
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_NE(run.Stderr().find("Starting transfer-only mode for event: ev"), std::string::npos)
      << run.Stderr();
}

struct FatalCase {
  std::string name;
  std::vector<std::string> args;
  std::string stdin_text;
  bool transfer_enabled;
  std::string want;  // in the fatal line
  int code = 1;      // 2 for the operator's mistake at the menu
};

class TransferOnlyFatal : public TransferRun, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(TransferOnlyFatal, EndsWithTheFatalLineAndItsStatus) {
  WriteFile(work_.Join("data/a/720p/seg_0.ts"), "a");
  WriteFile(work_.Join("data/b/720p/seg_0.ts"), "b");
  auto env = ShareEnv();
  if (!GetParam().transfer_enabled) env["ENABLE_NAS_TRANSFER"] = "false";
  BinaryRunner run({.args = GetParam().args,
                    .work_dir = work_.path(),
                    .env = env,
                    .stdin_text = GetParam().stdin_text});
  ExitStatus st = run.Wait(30s);
  EXPECT_TRUE(st.exited && st.code == GetParam().code) << st.ToString() << "\n" << run.Stderr();
  EXPECT_NE(run.Stderr().find(GetParam().want), std::string::npos) << run.Stderr();
  // Nothing was moved.
  EXPECT_FALSE(utils::PathExists(share_.Join("a")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferOnlyFatal,
    ::testing::Values(
        FatalCase{"Disabled",
                  {"-transfer", "-event", "a"},
                  "",
                  false,
                  "NAS transfer is disabled in configuration. Please enable it to use "
                  "transfer-only mode."},
        // Whatever answer names no listed event is the operator's mistake.
        FatalCase{"EmptyAnswer", {"-transfer"}, "\n", true, " No event chosen\n", 2},
        FatalCase{"Letter",
                  {"-transfer"},
                  "b\n",
                  true,
                  "No event chosen: \"b\" is not a number from 1 to 2\n",
                  2},
        FatalCase{"Zero",
                  {"-transfer"},
                  "0\n",
                  true,
                  "No event chosen: \"0\" is not a number from 1 to 2\n",
                  2},
        FatalCase{"AboveCount",
                  {"-transfer"},
                  "3\n",
                  true,
                  "No event chosen: \"3\" is not a number from 1 to 2\n",
                  2},
        FatalCase{"MissingEvent",
                  {"-transfer", "-event", "nope"},
                  "",
                  true,
                  "Local event directory does not exist: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace segmill::testing

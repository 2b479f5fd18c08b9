// A recording killed with SIGKILL and started again on the same event, with
// transfer on: the second run resumes from the event's journal, so every
// segment the origin listed is on the share once, under one name, and the
// share's playlists name them all.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/archive/journal.h"
#include "pkg/archive/layout.h"
#include "pkg/archive/recording_playlist.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/binary_runner.h"
#include "tests/support/hls_origin.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

TEST(Resume, AKillAndARestartLeaveEverySegmentOnceOnTheShare) {
  HlsOrigin origin;
  origin.Start();
  origin.AddMaster("/m.m3u8", {{.uri = "a/index.m3u8", .resolution = "640x360"},
                               {.uri = "b/index.m3u8", .resolution = "426x240"}});
  const MediaStream live{.live = true, .segment_duration = 500ms, .segments = 0, .window = 8};
  origin.AddMedia("/a/index.m3u8", live);
  origin.AddMedia("/b/index.m3u8", MediaStream{live.live, live.segment_duration, live.segments,
                                               live.window, live.initial, 0, 1});
  TempDir work;
  TempDir share;
  auto env = QuietEnv();
  env["ENABLE_NAS_TRANSFER"] = "true";
  env["NAS_OUTPUT_PATH"] = share.path();
  env["LOG_DIR"] = work.Join("logs");
  const RunOptions options{
      .args = {"-url", origin.Url("/m.m3u8"), "-event", "ev"}, .work_dir = work.path(), .env = env};
  const std::string shared = share.Join("ev/360p");

  {
    BinaryRunner first(options);
    ASSERT_TRUE(Eventually([&] { return SegmentIdsIn(shared).size() >= 3; }, 60s))
        << first.Stderr();
    first.SendSignal(SIGKILL);
    (void)first.Wait(10s);
  }
  BinaryRunner second(options);
  const size_t before = SegmentIdsIn(shared).size();
  ASSERT_TRUE(Eventually([&] { return SegmentIdsIn(shared).size() >= before + 6; }, 60s))
      << second.Stderr();
  second.SendSignal(SIGINT);
  const ExitStatus st = second.Wait(60s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << second.Stderr();
  EXPECT_NE(second.Stderr().find("Resuming event ev"), std::string::npos) << second.Stderr();

  // The journal says which files reached the share and which local copies
  // went: every file on the share, read back line by line.
  std::set<std::pair<std::string, std::string>> shared_lines;
  std::set<std::pair<std::string, std::string>> deleted_lines;
  archive::JournalVisitor visit;
  visit.shared = [&](std::string label, std::string file) { shared_lines.emplace(label, file); };
  visit.deleted = [&](std::string label, std::string file) { deleted_lines.emplace(label, file); };
  ASSERT_TRUE(archive::ScanJournal(work.Join("data/ev"), visit));
  // What the journal says went to the share is there, and what it says was
  // deleted is gone. (A kill loses its last second of lines, so not every
  // move of the first run need be in it.)
  EXPECT_FALSE(shared_lines.empty());
  for (const auto& [label, file] : shared_lines) {
    EXPECT_TRUE(std::filesystem::exists(share.Join("ev/" + label + "/" + file))) << file;
  }
  for (const auto& [label, file] : deleted_lines) {
    EXPECT_FALSE(std::filesystem::exists(work.Join("data/ev/" + label + "/" + file))) << file;
  }
  // The manifest, read from the journal, lists both runs' segments.
  std::set<std::pair<std::string, std::string>> in_manifest;
  for (const auto& item : nlohmann::json::parse(ReadFile(work.Join("data/ev.json")))) {
    in_manifest.emplace(item["resolution"], item["seqNo"]);
  }
  for (const std::string label : {"360p", "240p"}) {
    SCOPED_TRACE(label);
    const auto on_share = SegmentIdsIn(share.Join("ev/" + label));
    ASSERT_FALSE(on_share.empty());
    // One stretch, no hole, nothing stored twice under a new epoch.
    EXPECT_EQ(on_share.rbegin()->epoch, 0u);
    EXPECT_EQ(on_share.rbegin()->sequence - on_share.begin()->sequence + 1, on_share.size());
    // Each fetched once, but for those under way when the first run was killed.
    int twice = 0;
    const std::string media = label == "360p" ? "/a/" : "/b/";
    for (const auto& id : on_share) {
      const int n = origin.RequestCount(fmt::format("{}seg_{}.ts", media, id.sequence));
      EXPECT_LE(n, 2) << id.sequence;
      twice += n > 1 ? 1 : 0;
    }
    EXPECT_LE(twice, 4);
    // The share's playlist names every segment the share holds.
    auto listed = archive::ParseRecordingPlaylist(
        ReadFile(share.Join("ev/" + label + "/" + std::string(archive::kRecordingPlaylistName))));
    ASSERT_TRUE(listed) << listed.error().Message();
    std::set<archive::SegmentId> in_playlist;
    for (const auto& s : listed->segments) in_playlist.insert({s.epoch, s.sequence});
    EXPECT_EQ(in_playlist, on_share);
    for (const auto& id : on_share) {
      EXPECT_TRUE(in_manifest.contains({label, std::to_string(id.sequence)})) << id.sequence;
    }
  }
}

}  // namespace
}  // namespace segmill::testing

// A poller recording one media playlist from the test origin into a temporary
// folder, with what the tests read back: the stored files, the recording
// playlist, the variant's figures and the Download log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/archive/recording_playlist.h"
#include "pkg/media/stream.h"
#include "pkg/utils/paths.h"
#include "tests/support/hls_origin.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.Start();
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    logger_ =
        logging::Logger(std::make_shared<logging::Sink>(fd, true), logging::Level::kDebug, "test");
  }

  // The variant of the media playlist at `path` (a query may follow), recorded into rec/90p.
  std::shared_ptr<StreamVariant> Variant(const std::string& path) {
    auto v = std::make_shared<StreamVariant>();
    v->URL = origin_.Url(path);
    v->BaseURL = *ParseUrl(v->URL);
    v->Resolution = "90p";
    v->OutputDir = dir_.Join("rec/90p");
    v->Writer = writer_;
    v->Playlist = std::make_shared<archive::RecordingPlaylist>(v->OutputDir, logger_);
    return v;
  }

  // Records the media playlist at `path` until it is closed.
  void Record(const std::string& path) {
    VariantDownloader(Context::Background(), Variant(path), writer_,
                      PollerEnv{&registry_, logger_, std::chrono::milliseconds(100)});
  }

  std::string Stored(const std::string& name) {
    return segmill::testing::ReadFile(dir_.Join("rec/90p/" + name));
  }
  bool Exists(const std::string& name) { return utils::PathExists(dir_.Join("rec/90p/" + name)); }
  archive::RecordingContents Recorded() {
    auto contents =
        archive::ParseRecordingPlaylist(Stored(std::string(archive::kRecordingPlaylistName)));
    EXPECT_TRUE(contents.has_value());
    return contents.value_or(archive::RecordingContents{});
  }
  health::VariantStatus Status() {
    auto snap = registry_.TakeSnapshot();
    EXPECT_EQ(snap.Download.Variants.size(), 1u);
    return snap.Download.Variants.at(0);
  }
  std::string Log() { return segmill::testing::ReadFile(log_path_); }
  // How many records of the log hold `text`.
  int Records(std::string_view text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  segmill::testing::HlsOrigin origin_;
  segmill::testing::TempDir dir_;
  const std::string log_path_ = dir_.Join("download.log");
  logging::Logger logger_{std::make_shared<logging::Sink>(2, false), logging::Level::kError, "t"};
  health::Registry registry_;
  std::shared_ptr<ManifestWriter> writer_ = std::make_shared<ManifestWriter>("/x.json", logger_);
};

}  // namespace segmill::media

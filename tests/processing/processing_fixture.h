// Shared pieces of the processing tests: a share and an output folder in
// temporary folders, a service wired to a private registry, logger and
// console, and ffprobe for what ffmpeg wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/processing/service.h"
#include "pkg/system/process.h"
#include "tests/support/temp_dir.h"

namespace segmill::processing::testing {

using segmill::testing::ReadFile;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

class ProcessingTest : public ::testing::Test {
 protected:
  ProcessingTest() {
    cfg_.NAS.OutputPath = share_.path();
    cfg_.Paths.ProcessOutput = out_.path();
    cfg_.Processing.FFmpegPath = "/nonexistent/ffmpeg";
  }

  // A service for `event` whose prompt is answered with `answer`.
  std::unique_ptr<ProcessingService> Service(const std::string& event,
                                             const std::string& answer = "") {
    auto service = NewProcessingService(
        event, &cfg_,
        {.logger = logging::newSubsystemLogger(logs_.path(), "processing.log", "processing",
                                               logging::Level::kDebug),
         .registry = &registry_,
         .read_line = [answer] { return answer; },
         .out = [this](std::string_view text) { stdout_ += text; }});
    EXPECT_TRUE(service.has_value()) << service.error().Message();
    return service ? std::move(*service) : nullptr;
  }

  // A file on the share, relative to its root.
  void Put(const std::string& path, const std::string& content = "ts") {
    WriteFile(share_.Join(path), content);
  }

  std::string LogText() const { return ReadFile(logs_.Join("processing.log")); }

  TempDir share_;
  TempDir out_;
  TempDir logs_;
  config::Config cfg_;
  health::Registry registry_;
  std::string stdout_;
};

// One ffprobe query (such as "format=duration") on `file`, trimmed.
inline std::string Probe(const std::string& file, const std::string& entries,
                         const std::string& select = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", file});
  ProcessResult r =
      RunProcess(Context::Background(), argv, {.time_limit = std::chrono::seconds(30)});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace segmill::processing::testing

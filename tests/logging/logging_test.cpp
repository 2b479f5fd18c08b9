/*
 * Exercises the logger at three depths: level parsing, the exact text of one formatted record, and
 * the output that reaches log files or stderr. The file tests work in a temporary folder, log
 * through a factory or a single subsystem logger, then read the files back. Records are JSON
 * objects, one to a line, so the checks search for key fragments or parse single lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/logging/logging.h"
#include "tests/support/temp_dir.h"

namespace segmill::logging {
namespace {

using segmill::testing::ReadFile;
using segmill::testing::TempDir;

TEST(LoggingTest, ParseLevel) {
  EXPECT_EQ(parseLevel(" Warning "), Level::kWarn);
  EXPECT_EQ(parseLevel("WARN"), Level::kWarn);
  EXPECT_EQ(parseLevel("debug"), Level::kDebug);
  EXPECT_EQ(parseLevel("Error\n"), Level::kError);
  // Unknown and empty names give kInfo rather than an error.
  EXPECT_EQ(parseLevel("trace"), Level::kInfo);
  EXPECT_EQ(parseLevel(""), Level::kInfo);
}

TEST(LoggingTest, RecordLayoutKeyOrderAndValueKinds) {
  Logger base(std::make_shared<Sink>(2, false), Level::kInfo, "download");
  Logger derived = base.With({{"resolution", "720p"}});
  // The fraction is 120 ms, expected as ".12" with its trailing zero dropped.
  Time when = Time::FromUnixNanos(1'741'035'907'120'000'000, 0);
  std::string rec = derived.Format(when, Level::kWarn, "segment <failed>",
                                   {{"bytes", int64_t{42}},
                                    {"ok", true},
                                    {"took", std::chrono::milliseconds(1500)},
                                    {"error", segmill::Error("bad & \"worse\"")},
                                    {"at", when},
                                    {"ratio", 0.5},
                                    {"n", 7u}});
  // Key order is fixed: time, level, msg, component, the With fields, then the call's own in the
  // order given. Durations come out in nanoseconds, so 1500 ms is 1500000000. Quotes are escaped,
  // while <, > and & stay as they are.
  EXPECT_EQ(rec,
            "{\"time\":\"2025-03-03T21:05:07.12Z\",\"level\":\"WARN\",\"msg\":\"segment "
            "<failed>\",\"component\":\"download\",\"resolution\":\"720p\",\"bytes\":42,\"ok\":"
            "true,\"took\":1500000000,\"error\":\"bad & \\\"worse\\\"\",\"at\":\"2025-03-03T21:"
            "05:07.12Z\",\"ratio\":0.5,\"n\":7}\n");
}

TEST(LoggingTest, FileLoggersAppendAndFilterByLevel) {
  TempDir t;
  for (int run = 0; run < 2; ++run) {
    Factory f = New({t.path(), "warn"});
    f.Download.Info("hidden");
    f.Download.Warn("shown", {{"run", run}});
    f.Transfer.Error("other file");
  }
  std::string text = ReadFile(t.Join("download.log"));
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // Only the first line is parsed, as the file holds a record from each run. Finding run 0 there
  // shows that reopening did not truncate it.
  auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["component"], "download");
  EXPECT_EQ(first["run"], 0);
  EXPECT_NE(text.find("\"run\":1"), std::string::npos);  // the second run appended
  EXPECT_NE(ReadFile(t.Join("transfer.log")).find("other file"), std::string::npos);
}

TEST(LoggingTest, UnopenableFolderFallsBackToStderr) {
  TempDir t;
  segmill::testing::WriteFile(t.Join("file"), "x");
  std::string dir = t.Join("file");  // a file where the folder should be
  ::testing::internal::CaptureStderr();
  Factory f = New({dir, "info"});
  f.App.Info("after");
  std::string err = ::testing::internal::GetCapturedStderr();
  int count = 0;
  // Only App is logged to, yet all four components must report, so the errors come from New
  // itself.
  for (const char* comp : {"app", "download", "transfer", "processing"}) {
    std::string needle =
        "\"level\":\"ERROR\",\"msg\":\"failed to open log file, falling back to "
        "stderr\",\"component\":\"" +
        std::string(comp) + "\",\"file\":\"" + dir + "/" + comp + ".log\"";
    if (err.find(needle) != std::string::npos) ++count;
  }
  EXPECT_EQ(count, 4) << err;
  EXPECT_NE(err.find("\"msg\":\"after\""), std::string::npos);
}

TEST(LoggingTest, ConcurrentRecordsNeverInterleave) {
  TempDir t;
  Logger log = newSubsystemLogger(t.path(), "x.log", "x", Level::kInfo);
  std::string big(5000, 'y');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) log.Info(big);
    });
  }
  // All writers must finish before the file is read, or the count could fall short.
  for (auto& th : threads) th.join();
  std::string text = ReadFile(t.Join("x.log"));
  size_t lines = 0, pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  // 4 threads times 200 records.
  EXPECT_EQ(lines, 800u);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The newline count alone would miss two records mixed within a line; parsing each line
    // catches that.
    EXPECT_TRUE(nlohmann::json::accept(text.substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace
}  // namespace segmill::logging

// The process-only run of the real binary: a temporary folder as the share,
// the real ffmpeg, real MPEG-TS segments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/utils/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/media.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;

// Compares the whole msg field, so a record that merely contains the text does not count.
bool HasRecord(const std::string& log, const std::string& msg) {
  for (const auto& rec : Records(log)) {
    if (rec["msg"] == msg) return true;
  }
  return false;
}

// Gives each test its own work folder, share and output folder. Record fills the share, Process
// starts the binary on it, and Log finds what it wrote under the work folder.
class ProcessRun : public ::testing::Test {
 protected:
  std::unique_ptr<BinaryRunner> Process(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {},
                                        std::optional<std::string> stdin_text = std::nullopt) {
    std::map<std::string, std::string> full = QuietEnv();
    full["NAS_OUTPUT_PATH"] = share_.path();
    full["PROCESS_OUTPUT_DIR"] = out_.path();
    // Applied last so that a case can override both the quiet defaults and the folders set above,
    // as the FFMPEG_PATH case does with its own variable.
    for (auto& [k, v] : env) full[k] = v;
    args.insert(args.begin(), "-process");
    return std::make_unique<BinaryRunner>(
        RunOptions{.args = args, .work_dir = work_.path(), .env = full, .stdin_text = stdin_text});
  }

  // Six one-second segments in 1080p, the even ones also in 720p.
  void Record(const std::string& event) {
    const auto& fixtures = FixtureSegments();
    for (int i = 0; i < 6; ++i) {
      std::string name = fmt::format("media_{:04d}.ts", i);
      WriteFile(share_.Join(event + "/1080p/" + name), fixtures[i]);
      // Segments 0, 2 and 4 exist in both resolutions under the same name, so the share holds nine
      // files for six distinct segments.
      if (i % 2 == 0) WriteFile(share_.Join(event + "/720p/" + name), fixtures[i]);
    }
  }

  std::string Log(const std::string& name) const { return work_.Join("data/logs/" + name); }

  TempDir work_;
  TempDir share_;
  TempDir out_;
};

TEST_F(ProcessRun, NamedEventBecomesOneVideo) {
  Record("ev");
  auto run = Process({"-event", "ev"});
  ExitStatus st = run->Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run->Stderr() << run->Stdout();
  // Six one-second segments give 6 s. Joining the 720p duplicates as well would give about 9 s and
  // fail here.
  EXPECT_NEAR(DurationSeconds(out_.Join("ev/ev.mp4")), 6.0, 0.5);
  EXPECT_NE(run->Stderr().find("Starting processing for event: ev\n"), std::string::npos);
  std::string out = run->Stdout();
  // Number 4 is even, so it is among the segments that exist in 720p. The space before the newline
  // is part of the expected text.
  EXPECT_NE(out.find("Received segment media_0004.ts in resolution 720p \n"), std::string::npos);
  EXPECT_NE(out.find("FFmpeg completed successfully\n"), std::string::npos) << out;
  EXPECT_TRUE(HasRecord(Log("app.log"), "health server listening"));
  // Without this flag the test would pass when the log holds no completion record, since the
  // checks inside the loop would never run.
  bool completed = false;
  for (const auto& rec : Records(Log("processing.log"))) {
    if (rec["msg"] == "processing completed") {
      completed = true;
      EXPECT_EQ(rec["event"], "ev");
      EXPECT_EQ(rec["segments"], 6);
    }
  }
  EXPECT_TRUE(completed);
}

TEST_F(ProcessRun, EventIsChosenAtThePrompt) {
  Record("a");
  Record("b");
  // With no -event argument the binary has to ask, and the answer comes from stdin: 2 picks b from
  // the list of a and b.
  auto run = Process({}, {}, "2\n");
  ExitStatus st = run->Wait(120s);
  ASSERT_TRUE(st.Success()) << st.ToString() << "\n" << run->Stderr();
  EXPECT_NE(run->Stdout().find("Multiple events found, please select one:\n1. a\n2. b\n"),
            std::string::npos)
      << run->Stdout();
  EXPECT_NEAR(DurationSeconds(out_.Join("b/b.mp4")), 6.0, 0.5);
  EXPECT_FALSE(utils::PathExists(out_.Join("a")));
}

// One way for a process run to fail: what to start it with, and the console text and exit code to
// expect.
struct FailCase {
  std::string label;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;
  std::string fatal;  // in the fatal console line
  int code = 1;       // 2 for the operator's mistake at the menu
};

// Inherits the folders and helpers of ProcessRun and adds the FailCase parameter, so each case
// starts from a fresh share.
class ProcessFailure : public ProcessRun, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ProcessFailure, EndsWithTheFatalLineAndItsStatus) {
  Record("a");
  Record("b");
  // An event with a resolution folder but no segments. It serves the no_segments case and is also
  // the third menu entry beside a and b, which is why the prompt messages say 1 to 3.
  ASSERT_TRUE(utils::EnsureDir(share_.Join("empty/720p")));
  const FailCase& c = GetParam();
  auto run = Process(c.args, c.env, c.stdin_text);
  ExitStatus st = run->Wait(120s);
  // Checks exited as well as the code, so a process ended by a signal does not pass.
  EXPECT_TRUE(st.exited && st.code == c.code) << st.ToString();
  std::string err = run->Stderr();
  EXPECT_NE(err.find(c.fatal), std::string::npos) << err;
  // Works in both directions: with code 1 the record must be in app.log, with code 2 it must be
  // absent. The processing.log record below is required in either case.
  EXPECT_EQ(HasRecord(Log("app.log"), "processing service failed"), c.code == 1);
  EXPECT_TRUE(HasRecord(Log("processing.log"), "processing failed"));
}

// The label becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessFailure,
    ::testing::Values(
        FailCase{"ffmpeg_missing",
                 {"-event", "a"},
                 {{"FFMPEG_PATH", "/nonexistent"}},
                 std::nullopt,
                 "Failed to run processing service: failed to run ffmpeg: "},
        // No segments: an empty list is still handed to ffmpeg, which refuses it.
        FailCase{"no_segments",
                 {"-event", "empty"},
                 {},
                 std::nullopt,
                 "Failed to run processing service: failed to run ffmpeg: "},
        FailCase{"event_missing",
                 {"-event", "nope"},
                 {},
                 std::nullopt,
                 "Failed to run processing service: Failed to get resolutions: failed to read "
                 "source directory "},
        // Whatever answer names no listed event is the operator's mistake.
        FailCase{"choice_empty", {}, {}, "\n", " No event chosen\n", 2},
        FailCase{"choice_letter",
                 {},
                 {},
                 "a\n",
                 "No event chosen: \"a\" is not a number from 1 to 3\n",
                 2},
        FailCase{"choice_out_of_range",
                 {},
                 {},
                 "4\n",
                 "No event chosen: \"4\" is not a number from 1 to 3\n",
                 2}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace segmill::testing

/*
 * Loads the configuration from a made-up environment and a temporary working folder, then checks
 * the resulting fields, the folders created or the exact error text. The environment is passed in
 * as a lookup function, so the tests need not touch the variables of their own process. Bad input
 * is handled in two ways: some settings quietly keep their defaults, while others make the load
 * fail with a message that names the setting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "pkg/config/config.h"
#include "tests/support/temp_dir.h"

namespace segmill::config {
namespace {

using namespace std::chrono_literals;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

// The map is captured by copy, so the lookup stays valid after the caller's temporary is gone. An
// absent name gives nullopt and a name set to nothing gives an empty string, which lets the loader
// see the difference.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigTest, DefaultsResolveAgainstWorkingDirAndCreateFolders) {
  TempDir w;
  auto cfg = Load(Env({}), w.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Paths.BaseDir, w.Join("data"));
  EXPECT_EQ(cfg->Paths.LocalOutput, w.Join("data"));
  EXPECT_EQ(cfg->Paths.ProcessOutput, w.Join("out"));
  EXPECT_EQ(cfg->Paths.ManifestDir, w.Join("data"));
  EXPECT_EQ(cfg->Paths.PersistenceFile, w.Join("data/transfer_queue.json"));
  EXPECT_EQ(cfg->Logging.Dir, w.Join("data/logs"));
  EXPECT_EQ(cfg->Core.RefreshDelay, 3s);
  EXPECT_EQ(cfg->NAS.OutputPath, R"(\\nas\recordings\events)");
  EXPECT_EQ(cfg->Health.Addr, ":8090");
  struct stat st {};
  // Loading has a side effect: the folders are created and not just named.
  for (const char* dir : {"data", "out", "data/logs"}) {
    ASSERT_EQ(stat(w.Join(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  // Receives the working folder because its path is known only when the test runs, not when the
  // table is built.
  std::function<void(const Config&, const std::string& wd)> check;
};

class EnvRules : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvRules, Apply) {
  TempDir w;
  // "@" at the start of a value stands for the test's working folder.
  auto env = GetParam().env;
  for (auto& [name, value] : env) {
    if (value.starts_with("@")) value = w.path() + value.substr(1);
  }
  auto cfg = Load(Env(env), w.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  GetParam().check(*cfg, w.path());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvRules,
    ::testing::Values(EnvCase{"WordForNumber",
                              {{"REFRESH_DELAY_SECONDS", "ten"}, {"WORKER_COUNT", "4x"}},
                              [](const Config& c, const std::string&) {
                                // Neither text is a whole number, so both defaults stay, 3 seconds
                                // and 4 workers, and the load does not fail.
                                EXPECT_EQ(c.Core.RefreshDelay, 3s);
                                EXPECT_EQ(c.Core.WorkerCount, 4);
                              }},
                      EnvCase{"Numbers",
                              {{"REFRESH_DELAY_SECONDS", "10"}, {"WORKER_COUNT", "-5"}},
                              [](const Config& c, const std::string&) {
                                EXPECT_EQ(c.Core.RefreshDelay, 10s);
                                // The load sets no lower bound here and passes the negative count
                                // on as written.
                                EXPECT_EQ(c.Core.WorkerCount, -5);
                              }},
                      EnvCase{"Overflow",
                              {{"REFRESH_DELAY_SECONDS", "9223372036854775807"},
                               {"WORKER_COUNT", "9223372036854775808"}},
                              [](const Config& c, const std::string&) {
                                // The delay's text is the largest signed 64-bit number and the
                                // count's is one more. Both give way to the default, and neither
                                // wraps round.
                                EXPECT_EQ(c.Core.RefreshDelay, 3s);
                                EXPECT_EQ(c.Core.WorkerCount, 4);
                              }},
                      EnvCase{"SwitchesAreExactLowerCase",
                              {{"ENABLE_NAS_TRANSFER", "True"}, {"HEALTH_ENABLED", "1"}},
                              [](const Config& c, const std::string&) {
                                // Transfer is on by default, so "True" does not merely count as
                                // not set: it turns the switch off.
                                EXPECT_FALSE(c.NAS.EnableTransfer);
                                EXPECT_FALSE(c.Health.Enabled);
                              }},
                      EnvCase{
                          "EmptyValuesKeepDefaults",
                          {{"ENABLE_NAS_TRANSFER", ""}, {"NAS_OUTPUT_PATH", ""}, {"LOG_LEVEL", ""}},
                          [](const Config& c, const std::string&) {
                            // An empty value counts as not set; otherwise the empty switch would
                            // read as false.
                            EXPECT_TRUE(c.NAS.EnableTransfer);
                            EXPECT_EQ(c.NAS.OutputPath, R"(\\nas\recordings\events)");
                            EXPECT_EQ(c.Logging.Level, "info");
                          }},
                      EnvCase{"RelativeLocalOutputAgainstWorkingDir",
                              {{"LOCAL_OUTPUT_DIR", "rec"}},
                              [](const Config& c, const std::string& wd) {
                                // Only the recording folder moves; the base folder keeps its own
                                // default.
                                EXPECT_EQ(c.Paths.LocalOutput, wd + "/rec");
                                EXPECT_EQ(c.Paths.BaseDir, wd + "/data");
                              }},
                      EnvCase{"AbsolutePathsKeptAsWritten",
                              {{"LOG_DIR", "@/logs//"}},
                              [](const Config& c, const std::string& wd) {
                                // An absolute path is not cleaned, so the doubled slash at the end
                                // stays.
                                EXPECT_EQ(c.Logging.Dir, wd + "/logs//");
                              }},
                      EnvCase{"TextsUnchanged",
                              {{"NAS_USERNAME", " u "},
                               {"NAS_PASSWORD", "p@ss"},
                               {"HEALTH_ADDR", "127.0.0.1:0"},
                               {"FFMPEG_PATH", "/opt/ff"}},
                              [](const Config& c, const std::string&) {
                                // Spaces around a text setting are part of it and are not trimmed,
                                // unlike those around a header value.
                                EXPECT_EQ(c.NAS.Username, " u ");
                                EXPECT_EQ(c.NAS.Password, "p@ss");
                                EXPECT_EQ(c.Health.Addr, "127.0.0.1:0");
                                EXPECT_EQ(c.Processing.FFmpegPath, "/opt/ff");
                              }}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigTest, FolderBlockedByFileFailsWithNestedMessage) {
  TempDir w;
  // A plain file stands where a parent folder is needed, which makes mkdir fail whatever rights
  // the test runs with.
  segmill::testing::WriteFile(w.Join("blocker"), "x");
  auto cfg = Load(Env({{"LOCAL_OUTPUT_DIR", w.Join("blocker/rec")}}), w.path());
  ASSERT_FALSE(cfg.has_value());
  // Each layer puts its context in front: the outer part names the folder asked for, the mkdir
  // part the path element that blocked it.
  EXPECT_EQ(cfg.error().Message(), "path validation failed: failed to create directory " +
                                       w.Join("blocker/rec") + ": mkdir " + w.Join("blocker") +
                                       ": not a directory");
}

TEST(ConfigTest, ValidationRules) {
  TempDir w;
  // Calls the check directly, since Load keeps the default for an empty NAS_OUTPUT_PATH and would
  // not pass an empty path on. Transfer and processing are on in a default Config, so emptying one
  // field is enough to fail.
  Config cfg;
  cfg.NAS.OutputPath = "";
  auto st = resolveAndValidatePaths(cfg, w.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "NAS output path is required when transfer is enabled");
  // A fresh Config, so that the empty NAS path above cannot be what fails here.
  Config cfg2;
  cfg2.Processing.FFmpegPath = "";
  st = resolveAndValidatePaths(cfg2, w.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "FFmpeg path is required when processing is enabled");
}

TEST(ConfigTest, PathAccessorsJoinAndClean) {
  Config c;
  c.Paths.LocalOutput = "/w/data";
  c.Paths.ManifestDir = "/w/data";
  c.Paths.ProcessOutput = "/w/out";
  c.NAS.OutputPath = R"(\\nas\share\rec)";
  EXPECT_EQ(c.GetEventPath(""), "/w/data");
  // The extension is added even to an empty event name, which leaves a file called just .json.
  EXPECT_EQ(c.GetManifestPath(""), "/w/data/.json");
  EXPECT_EQ(c.GetEventPath("a/../b"), "/w/data/b");
  EXPECT_EQ(c.GetManifestPath("ev"), "/w/data/ev.json");
  // The join adds a forward slash and leaves the backslashes of the share as they are.
  EXPECT_EQ(c.GetNASEventPath("ev"), R"(\\nas\share\rec/ev)");
  EXPECT_EQ(c.GetProcessOutputPath("ev"), "/w/out/ev");
}

TEST(ConfigTest, EachEventHasItsOwnQueueStateBesideItsManifest) {
  TempDir w;
  auto cfg = Load(Env({}), w.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->GetQueueStatePath("final"), w.Join("data/final.transfer_queue.json"));
  // Two events sharing one state file would mix their queues.
  EXPECT_NE(cfg->GetQueueStatePath("a"), cfg->GetQueueStatePath("b"));
}

// HTTP_HEADERS lines; an error names the line and never its text.
struct HeaderCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want{};
  std::string error{};  // set: the load fails with this message
};

// GoogleTest finds this by the argument's type and uses it to describe a parameter. Printing the
// name alone keeps header values out of the test output.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLines, ParseOrFailNamingTheLine) {
  const HeaderCase& c = GetParam();
  TempDir w;
  auto cfg = Load(Env({{"HTTP_HEADERS", c.text}}), w.path());
  if (!c.error.empty()) {
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), c.error);
    // The marker stands in the text of each failing case, so finding it here would mean that a
    // header value had leaked into the message.
    EXPECT_EQ(cfg.error().Message().find("s3cret"), std::string::npos);
    return;
  }
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  // Collected into a list, so the order of the lines counts in the comparison as well.
  for (const auto& h : cfg->HTTP.Headers) got.emplace_back(h.Name, h.Value);
  EXPECT_EQ(got, c.want);
}

const std::string kExpect = " (expected \"Name: value\")";

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLines,
    ::testing::Values(
        HeaderCase{
            "Two", "X-Api-Key: s3cret\nAccept: */*", {{"X-Api-Key", "s3cret"}, {"Accept", "*/*"}}},
        HeaderCase{"ValueWithSpaces", "X-Token:   a b\tc  ", {{"X-Token", "a b\tc"}}},
        HeaderCase{"ColonInValue", "X-Time: 10:30", {{"X-Time", "10:30"}}},
        HeaderCase{"EmptyValue", "X-Empty:", {{"X-Empty", ""}}},
        HeaderCase{
            "EmptyAndBlankLinesAndCRLF", "\r\n  \nA: 1\r\n\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
        HeaderCase{"OnlyBlankLines", "\n \n", {}},
        HeaderCase{"NoColon",
                   "A: 1\nX-Api-Key s3cret",
                   {},
                   "HTTP_HEADERS line 2: no \":\" after the header name" + kExpect},
        HeaderCase{
            "EmptyName", ": s3cret", {}, "HTTP_HEADERS line 1: the header name is empty" + kExpect},
        HeaderCase{
            "SpaceInName",
            "\n\nX Api: s3cret",
            {},
            "HTTP_HEADERS line 3: the header name holds a character a name cannot have" + kExpect},
        HeaderCase{"ControlInValue",
                   std::string("X: s3cret\x01"),
                   {},
                   "HTTP_HEADERS line 1: the value holds a control character" + kExpect}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTest, AnUnreadableCookieFileIsAConfigurationError) {
  TempDir w;
  WriteFile(w.Join("cookies.txt"), "# Netscape HTTP Cookie File\n");
  auto ok = Load(Env({{"HTTP_COOKIE_FILE", "cookies.txt"}}), w.path());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // A relative path is resolved against the working folder, not the base folder.
  EXPECT_EQ(ok->HTTP.CookieFile, w.Join("cookies.txt"));
  // The file is tried during the load, so a wrong path fails there and not later.
  auto missing = Load(Env({{"HTTP_COOKIE_FILE", "none.txt"}}), w.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "path validation failed: HTTP_COOKIE_FILE cannot be read: open " + w.Join("none.txt") +
                ": no such file or directory");
}

TEST(ConfigTest, OutageSecondsAreWholeAndNotNegative) {
  TempDir w;
  auto ok = Load(Env({{"WAIT_FOR_STREAM_SECONDS", "30"},
                      {"END_AFTER_IDLE_SECONDS", "600"},
                      {"MASTER_REFRESH_SECONDS", "0"}}),
                 w.path());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Recording.WaitForStream, 30s);
  EXPECT_EQ(ok->Recording.EndAfterIdle, 600s);
  // 0 is accepted when set, as the low end of the range.
  EXPECT_EQ(ok->Recording.MasterRefresh, 0s);
  auto defaults = Load(Env({}), w.path());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Recording.WaitForStream, 0s);
  EXPECT_EQ(defaults->Recording.EndAfterIdle, 0s);

  // A sign, a word, a fraction and a number above the limit of 31536000. Unlike
  // REFRESH_DELAY_SECONDS, which keeps its default on bad text, this setting makes the load fail,
  // and the message quotes the text as it was written.
  for (const char* bad : {"-1", "ten", "1.5", "99999999999"}) {
    auto cfg = Load(Env({{"END_AFTER_IDLE_SECONDS", bad}}), w.path());
    ASSERT_FALSE(cfg.has_value()) << bad;
    EXPECT_EQ(cfg.error().Message(),
              std::string("END_AFTER_IDLE_SECONDS must be a whole number of seconds from 0 to "
                          "31536000, not \"") +
                  bad + "\"");
  }
}

}  // namespace
}  // namespace segmill::config

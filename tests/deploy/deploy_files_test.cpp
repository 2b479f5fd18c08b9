// The deployment files agree with the code: the status port and probe path,
// and stop timeouts above the time a stopped recorder may take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/httpClient/client.h"
#include "pkg/media/stream.h"
#include "tests/deploy/deploy_util.h"

namespace segmill::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// What a stopped recorder may take: its pollers and segment tasks end within
// the segment deadline, the transfer queue gets 30 s for copies in flight
// (the download run's shutdown), then the status server stops.
constexpr Duration kTransferShutdown = 30s;
constexpr Duration kStopBound =
    media::kSegmentDeadline + kTransferShutdown + health::kShutdownTimeout;
// The cast drops any fraction of a second, which the strict comparisons below make up for: a bound
// of 45.5 s becomes 45, so 45 fails and the next whole number, 46, is above the real bound.
const int64_t kStopBoundSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count();

// Takes what follows the last colon of the default address, so ":9000" and "[::1]:9000" both give
// 9000. The container and Kubernetes tests compare against this number, so a changed default fails
// them until the files follow.
int DefaultStatusPort() {
  const std::string addr = config::HealthConfig{}.Addr;
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Every path must be answered 200 by the real status server.
void ExpectServed(const std::set<std::string>& paths) {
  health::Registry registry;
  config::HealthConfig cfg;
  // Port 0 lets the system pick a free port, so the test can't collide with a running recorder;
  // the request below asks the server which port it got.
  cfg.Addr = "127.0.0.1:0";
  auto server = health::Start(Context::Background(), cfg, registry);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  http::Client client;
  for (const std::string& path : paths) {
    auto reply = client.GetText(Context::Background(),
                                "http://127.0.0.1:" + std::to_string((*server)->Port()) + path, {});
    // A failed ASSERT returns from this helper alone, and the calling test goes on.
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->first, 200) << path;
    // The body is compared as well as the status, so a path answered 200 with some other page
    // fails too.
    EXPECT_TRUE(reply->second == "ok") << path << " answers " << reply->second.substr(0, 60);
  }
  (void)(*server)->Shutdown(1s);
}

// A unit file as section -> key -> values, in order.
using Unit = std::map<std::string, std::multimap<std::string, std::string>>;

// Lines are split at the first '=', so "Environment=A=b" gives the key "Environment" and the value
// "A=b". Spaces are kept as written, and a line that is neither a header nor an assignment is
// dropped.
Unit ParseUnit(const std::string& text) {
  Unit unit;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[Service]" the bracket is found at 8, so 7 characters are taken from position 1:
      // "Service".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) unit[section].emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return unit;
}

// For keys that must be set exactly once. A missing key fails the test and yields an empty string,
// a repeated one fails and yields one of its values, and a missing section throws from at().
std::string One(const Unit& unit, const std::string& section, const std::string& key) {
  const auto& s = unit.at(section);
  EXPECT_EQ(s.count(key), 1u) << key;
  const auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

TEST(SystemdUnitTest, OneEnvironmentFilePerEventRestartOnFailureAndRoomToStop) {
  const Unit unit = ParseUnit(ReadFile(RepoPath("deploy/segmill@.service")));
  EXPECT_EQ(One(unit, "Service", "EnvironmentFile"), "/etc/segmill/%i.env");
  EXPECT_THAT(One(unit, "Service", "ExecStart"), HasSubstr("-event %i"));
  EXPECT_EQ(One(unit, "Service", "Restart"), "on-failure");
  // stoi stops at the first non-digit, so the unit has to give plain seconds: "90" and "90s" read
  // as 90, but "2min" reads as 2.
  EXPECT_GT(std::stoi(One(unit, "Service", "TimeoutStopSec")), kStopBoundSeconds);
  // A unit without User would run as root; the count check inside One catches that case, since the
  // empty string it returns differs from "root".
  EXPECT_NE(One(unit, "Service", "User"), "root");
  EXPECT_EQ(One(unit, "Service", "NoNewPrivileges"), "yes");
  EXPECT_EQ(One(unit, "Service", "ProtectSystem"), "strict");
}

// systemd-analyze needs an instance name and an executable that exists: the
// unit is checked as segmill@final.service running the built binary.
class SystemdAnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so machines without the tool report a
    // skip, not a failure.
    if (RunCommand("command -v systemd-analyze").status != 0) {
      GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::string text = ReadFile(RepoPath("deploy/segmill@.service"));
    text = std::regex_replace(text, std::regex("/usr/local/bin/segmill"), SEGMILL_BINARY);
    WriteFile(unit_, text);
  }
  // Must stay above unit_, whose initializer calls dir_.Join: members are initialized in the order
  // they are declared.
  TempDir dir_;
  std::string unit_ = dir_.Join("segmill@final.service");
};

TEST_F(SystemdAnalyzeTest, VerifyPasses) {
  const CommandOutput out = RunCommand("systemd-analyze verify --man=no " + ShellQuote(unit_));
  EXPECT_EQ(out.status, 0) << out.text;
  // RunCommand merges standard error into the text, so a mere warning fails here even when the
  // exit status is 0.
  EXPECT_EQ(out.text, "");
}

TEST_F(SystemdAnalyzeTest, SecurityRatesTheHardeningWell) {
  const CommandOutput out =
      RunCommand("systemd-analyze security --offline=true --no-pager " + ShellQuote(unit_));
  // The matches point into out.text, which therefore has to stay alive and unchanged while m is
  // read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.text, m,
                                std::regex(R"(Overall exposure level for \S+: ([0-9.]+) (\S+))")))
      << out.text;
  // 0 is the best and 10 the worst; below 2 systemd says "OK".
  EXPECT_LT(std::stod(m[1]), 2.0) << out.text;
  EXPECT_EQ(m[2], "OK");
}

TEST(ContainerfileTest, MultiStageDebianNonRootWithHealthCheckOnTheStatusPort) {
  const std::string text = ReadFile(RepoPath("deploy/Containerfile"));
  const std::string port = std::to_string(DefaultStatusPort());
  std::vector<std::string> froms;
  // The leading newline ties the match to the start of a line, so a FROM on the file's very first
  // line would not be counted.
  const std::regex from_line(R"(\nFROM (\S+))");
  for (std::sregex_iterator it(text.begin(), text.end(), from_line), end; it != end; ++it) {
    froms.push_back((*it)[1]);
  }
  ASSERT_GE(froms.size(), 2u);
  for (const std::string& from : froms) EXPECT_TRUE(from.starts_with("debian:12")) << from;
  // From the last FROM to the end is the stage that becomes the image; a USER or EXPOSE in an
  // earlier stage must not satisfy the checks below.
  const std::string run_stage = text.substr(text.rfind("\nFROM "));
  EXPECT_THAT(run_stage, HasSubstr(" ffmpeg "));
  EXPECT_THAT(run_stage, HasSubstr("COPY --from=build"));

  std::smatch m;
  ASSERT_TRUE(std::regex_search(run_stage, m, std::regex(R"(\nUSER (\S+))")));
  // The user is the part before the colon: "app:staff" gives "app". Without a colon, find returns
  // npos and the whole word is taken.
  EXPECT_NE(m[1].str().substr(0, m[1].str().find(':')), "root");
  EXPECT_NE(m[1].str().substr(0, m[1].str().find(':')), "0");
  // The closing newline keeps a longer number from matching, as 80 would match the start of 8080.
  EXPECT_THAT(run_stage, HasSubstr("\nEXPOSE " + port + "\n"));
  EXPECT_THAT(run_stage, HasSubstr("HEALTH_ADDR=:" + port));

  // Expects the options on one line ending in a backslash and CMD on the next. A URL ending in
  // ":9000/x" followed by a space gives "9000" and "/x".
  ASSERT_TRUE(std::regex_search(
      run_stage, m,
      std::regex(R"(HEALTHCHECK[^\n]*\\\n\s*CMD [^\n]*http://127\.0\.0\.1:(\d+)(/\S*))")))
      << run_stage;
  EXPECT_EQ(m[1], port);
  ExpectServed({m[2]});
}

// The manifests as JSON, through python3's yaml module (python3-yaml, which
// scripts/install-deps.sh installs).
std::vector<Json> LoadYaml(const std::string& path) {
  const CommandOutput out = RunCommand(
      "python3 -c 'import json, sys, yaml; json.dump(list(yaml.safe_load_all(open(sys.argv[1]))), "
      "sys.stdout)' " +
      ShellQuote(path));
  EXPECT_EQ(out.status, 0) << out.text << "\n(scripts/install-deps.sh installs python3-yaml)";
  // The empty result fails the callers' size assertions before they index a document.
  if (out.status != 0) return {};
  return Json::parse(out.text).get<std::vector<Json>>();
}

TEST(KubernetesTest, JobsProbeTheStatusServerAndOutwaitTheStop) {
  const std::vector<Json> share = LoadYaml(RepoPath("deploy/k8s/share.yaml"));
  ASSERT_EQ(share.size(), 1u);
  EXPECT_EQ(share[0]["kind"], "PersistentVolumeClaim");
  EXPECT_EQ(share[0]["spec"]["accessModes"][0], "ReadWriteMany");
  const std::string claim = share[0]["metadata"]["name"];

  std::set<std::string> probed;
  int recorders = 0;
  for (const char* file : {"deploy/k8s/record-job.yaml", "deploy/k8s/process-job.yaml"}) {
    SCOPED_TRACE(file);
    const std::vector<Json> docs = LoadYaml(RepoPath(file));
    ASSERT_EQ(docs.size(), 1u);
    const Json& job = docs[0];
    EXPECT_EQ(job["kind"], "Job");
    const Json& pod = job["spec"]["template"]["spec"];
    // Kubernetes kills the pod once this period is over, so it must exceed the longest stop.
    EXPECT_GT(pod["terminationGracePeriodSeconds"].get<int64_t>(), kStopBoundSeconds);
    EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].get<bool>());

    std::map<std::string, std::string> volume_claims;  // volume name -> claim
    for (const Json& v : pod["volumes"]) {
      if (v.contains("persistentVolumeClaim")) {
        volume_claims[v["name"]] = v["persistentVolumeClaim"]["claimName"];
      }
    }
    ASSERT_EQ(pod["containers"].size(), 1u);
    const Json& c = pod["containers"][0];
    std::map<std::string, std::string> env;
    // Each entry needs a literal string "value"; one filled through "valueFrom" has none to read
    // here.
    for (const Json& e : c["env"]) env[e["name"]] = e["value"];
    ASSERT_TRUE(c["resources"]["requests"].contains("cpu"));
    ASSERT_TRUE(c["resources"]["requests"].contains("memory"));
    ASSERT_TRUE(c["resources"]["limits"].contains("memory"));

    // The share: NAS_OUTPUT_PATH is where the claim is mounted.
    bool share_mounted = false;
    for (const Json& m : c["volumeMounts"]) {
      // Both conditions must hold for the same mount: the path equals the variable, and the volume
      // behind it is backed by the claim from share.yaml.
      if (m["mountPath"] == env["NAS_OUTPUT_PATH"] && volume_claims[m["name"]] == claim) {
        share_mounted = true;
      }
    }
    EXPECT_TRUE(share_mounted) << "NAS_OUTPUT_PATH=" << env["NAS_OUTPUT_PATH"];

    const Json& args = c["args"];
    // The joining job leaves here, after the checks shared by both jobs; the count of recorders at
    // the end proves the probe checks below did run once.
    if (std::find(args.begin(), args.end(), "-process") != args.end()) continue;
    ++recorders;
    // The recorder: probes on the status port, which it listens on.
    std::map<std::string, int> ports;
    for (const Json& p : c["ports"]) ports[p["name"]] = p["containerPort"];
    EXPECT_EQ(env["HEALTH_ADDR"], ":" + std::to_string(DefaultStatusPort()));
    for (const char* probe : {"livenessProbe", "readinessProbe"}) {
      SCOPED_TRACE(probe);
      // Reading an absent key with [] on a const Json is undefined, so presence is asserted first.
      ASSERT_TRUE(c.contains(probe));
      const Json& get = c[probe]["httpGet"];
      // A probe may give its port by number or by the name of a container port. An unknown name
      // yields 0 from the map and fails the comparison.
      const int port = get["port"].is_string() ? ports[get["port"]] : get["port"].get<int>();
      EXPECT_EQ(port, DefaultStatusPort());
      probed.insert(get["path"]);
    }
    // dump() writes no spaces, so this matches only when the flag is directly followed by its
    // value.
    EXPECT_THAT(args.dump(), HasSubstr(R"("-event","${EVENT}")"));
    EXPECT_THAT(args.dump(), HasSubstr(R"("-url","${URL}")"));
  }
  EXPECT_EQ(recorders, 1);
  // Equal paths collapse in the set, so a second path used by either probe would show up as an
  // extra element.
  EXPECT_EQ(probed, std::set<std::string>{"/healthz"});
  ExpectServed(probed);
}

}  // namespace
}  // namespace segmill::testing

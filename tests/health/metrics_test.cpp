/*
 * Checks the metrics text that ToMetrics makes from a registry snapshot, by reading it back with a
 * small parser instead of comparing strings. Exposition splits the text into families and samples
 * and collects format errors as it goes; ExpectWellFormed turns those into test failures, and
 * Value then looks up single series. Record fills a registry with fixed events whose totals the
 * tests know. The tests cover that run, an untouched registry, texts that need escaping, and the
 * same output fetched over HTTP from a running server.
 */
#include "pkg/health/metrics.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pkg/health/server.h"
#include "tests/health/raw_http.h"

namespace segmill::health {
namespace {

// A strict reader of the text exposition format 0.0.4: every line must be a
// HELP, a TYPE or a sample; names, label names, escapes and values must be
// well formed; a family is declared once, before its samples, and its
// samples stand together; no series appears twice. Anything else is a
// failure naming the line.
struct Family {
  // Empty until a TYPE line is read; ParseSample takes an empty type to mean the family is not
  // declared yet.
  std::string type;
  std::string help;
  // Keys hold unescaped label values. A map ignores the order in which labels were written, so
  // {a="1",b="2"} and {b="2",a="1"} count as the same series.
  std::map<std::map<std::string, std::string>, double> samples;  // labels -> value
};

// Parsing happens in the constructor and does not stop at a bad line, so one run can report
// several problems. Check errors() before relying on Value: a line that failed may have stored
// nothing, or a value of 0.
class Exposition {
 public:
  explicit Exposition(const std::string& text) { Parse(text); }

  const std::vector<std::string>& errors() const { return errors_; }
  const std::map<std::string, Family>& families() const { return families_; }

  // The value of one series; NaN when it is missing.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    // Uses find, not operator[], so asking for a missing family does not create it. The labels
    // must be the complete set; the default empty map matches a series without labels. NaN equals
    // nothing, so EXPECT_EQ on a missing series fails even when 0 is expected.
    auto f = families_.find(name);
    if (f == families_.end()) return NAN;
    auto s = f->second.samples.find(labels);
    return s == f->second.samples.end() ? NAN : s->second;
  }

 private:
  void Fail(size_t line, const std::string& what) {
    errors_.push_back("line " + std::to_string(line) + ": " + what);
  }

  void Parse(const std::string& text) {
    if (text.empty() || text.back() != '\n') Fail(0, "does not end with a newline");
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // Steps over the newline. For "a\n" start becomes 2, the size of the text, and the loop
      // ends, so the final newline is not taken for an empty line.
      start = end + 1;
      ++number;
      if (line.empty()) {
        Fail(number, "empty line");
      } else if (line[0] == '#') {
        ParseComment(number, line);
      } else {
        ParseSample(number, line);
      }
    }
  }

  void ParseComment(size_t n, const std::string& line) {
    static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex kType(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      // Creates the family if this is its first line, so HELP and TYPE may come in either order. A
      // family with HELP alone keeps an empty type, and its samples are rejected.
      Family& f = families_[m[1]];
      if (!f.help.empty()) Fail(n, "second HELP for " + m[1].str());
      if (!ValidEscapes(m[2], false)) Fail(n, "bad escape in HELP");
      f.help = m[2];
      Open(n, m[1]);
    } else if (std::regex_match(line, m, kType)) {
      Family& f = families_[m[1]];
      if (!f.type.empty()) Fail(n, "second TYPE for " + m[1].str());
      if (!f.samples.empty()) Fail(n, "TYPE after samples of " + m[1].str());
      f.type = m[2];
      Open(n, m[1]);
    } else {
      Fail(n, "not a HELP or TYPE line: " + line);
    }
  }

  // The family now being written; one that was left may not come back.
  void Open(size_t n, const std::string& name) {
    // For lines of families A, B, A, the second line puts A in closed_ and the third fails.
    // current_ is set even then, so further lines of A do not repeat the error.
    if (name == current_) return;
    if (closed_.contains(name)) Fail(n, name + " appears in two places");
    if (!current_.empty()) closed_.insert(current_);
    current_ = name;
  }

  // HELP text may escape a backslash and a newline; label values may also escape the double quote.
  // The ++i consumes the escaped character, so the second backslash of a pair is not read as the
  // start of another escape.
  static bool ValidEscapes(const std::string& text, bool quote_allowed) {
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != '\\') continue;
      if (++i == text.size()) return false;
      if (text[i] != '\\' && text[i] != 'n' && !(quote_allowed && text[i] == '"')) return false;
    }
    return true;
  }

  // Relies on a character following each backslash. The label pattern in ParseSample ensures that,
  // as it matches a backslash only together with the next character.
  static std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\\') {
        ++i;
        out += text[i] == 'n' ? '\n' : text[i];
      } else {
        out += text[i];
      }
    }
    return out;
  }

  static bool ParseValue(const std::string& text, double& out) {
    if (text == "NaN") return (out = NAN), true;
    if (text == "+Inf" || text == "Inf") return (out = INFINITY), true;
    if (text == "-Inf") return (out = -INFINITY), true;
    // The pattern must come before std::stod, which by itself would accept leading spaces,
    // hexadecimal and trailing junk such as "12abc". On false, out is left as it was.
    static const std::regex kNumber(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
    if (!std::regex_match(text, kNumber)) return false;
    out = std::stod(text);
    return true;
  }

  void ParseSample(size_t n, const std::string& line) {
    // The greedy label part runs to the last brace that still leaves a value after it, so a "}"
    // inside a label value does no harm. An optional integer timestamp is accepted and ignored.
    static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? ([^ ]+)( -?\d+)?)");
    // The backslash before the closing quote is needed: a parenthesis directly followed by a quote
    // would end the raw string. To the regex it is still a plain quote. Escaped pairs are taken
    // whole, so in a="x\"y" the inner quote does not end the value.
    static const std::regex kLabel(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\"(,|$))");
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) {
      Fail(n, "not a sample: " + line);
      return;
    }
    const std::string name = m[1];
    std::map<std::string, std::string> labels;
    std::string rest = m[3];
    while (!rest.empty()) {
      std::smatch l;
      // The match must begin at position 0, or regex_search would skip over junk between labels.
      // Each round cuts off one label and its comma, so rest shrinks until it is empty.
      if (!std::regex_search(rest, l, kLabel) || l.position(0) != 0) {
        Fail(n, "bad labels: " + m[3].str());
        return;
      }
      if (!ValidEscapes(l[2], true)) Fail(n, "bad escape in label value");
      if (!labels.emplace(l[1], Unescape(l[2])).second) Fail(n, "label twice: " + l[1].str());
      rest = l.suffix();
    }
    double value = 0;
    if (!ParseValue(m[4], value)) Fail(n, "bad value: " + m[4].str());
    auto f = families_.find(name);
    // The sample name is looked up unchanged, so a name with a suffix, such as x_bucket, needs a
    // family declared under exactly that name. Returning here also keeps undeclared names out of
    // Open.
    if (f == families_.end() || f->second.type.empty()) {
      Fail(n, "sample of undeclared family " + name);
      return;
    }
    Open(n, name);
    if (!f->second.samples.emplace(labels, value).second) Fail(n, "series twice: " + line);
    if (f->second.type == "counter") {
      if (!name.ends_with("_total")) Fail(n, "counter without _total: " + name);
      // Written as a negation so that NaN fails too; value < 0 would let it pass.
      if (!(value >= 0)) Fail(n, "negative counter: " + line);
    }
  }

  std::map<std::string, Family> families_;
  std::set<std::string> closed_;
  std::string current_;
  std::vector<std::string> errors_;
};

// Failures here are non-fatal, so all collected errors are shown and the caller goes on.
void ExpectWellFormed(const Exposition& e) {
  for (const auto& err : e.errors()) ADD_FAILURE() << err;
  for (const auto& [name, f] : e.families()) {
    EXPECT_FALSE(f.type.empty()) << name << " has no TYPE";
    EXPECT_FALSE(f.help.empty()) << name << " has no HELP";
    EXPECT_TRUE(name.starts_with("segmill_") || name == "process_start_time_seconds") << name;
  }
}

class Stats : public StatsProvider {
 public:
  // KnownRun expects these, in order, as added, completed, failed, pending and transferred bytes.
  // The byte count is above the signed 32-bit maximum, so narrowing to that type would show.
  TransferStats GetStats() override { return {40, 31, 2, 7, 3'221'225'472}; }
};

// A known run: two variants with segments, failures, playlist errors and
// gaps; transfer under way; processing running.
void Record(Registry& r) {
  r.RecordVariantStarted("720p", 2'500'000);
  r.RecordVariantStarted("1080p", 5'000'000);
  for (int i = 0; i < 5; i++) r.RecordSegmentDownloaded("720p", 1'000'000);
  r.RecordSegmentDownloaded("1080p", 2'000'000);
  r.RecordSegmentFailed("720p", Error("timeout"));
  r.RecordSegmentFailed("720p", Error("timeout"));
  r.RecordPlaylistError("1080p", Error("404"));
  // Both ends are missing segments: 1041 to 1046 is 6 and 1200 to 1201 is 2, which gives the 8
  // expected in KnownRun. The second gap supplies the "last gap" values.
  r.RecordGap("720p", 1041, 1046);
  r.RecordGap("720p", 1200, 1201);
  r.RecordVariantStopped("1080p");
  // The callbacks give the queue size (5), the cleanup backlog (3) and the NAS connection. Their
  // values differ from each other and from the Stats numbers, so swapped sources would be noticed.
  r.AttachTransfer(
      std::make_shared<Stats>(), [] { return int64_t{5}; }, [] { return int64_t{3}; },
      [] { return true; });
  r.RecordProcessingStageChange("scanning", "final");
  r.RecordProcessingSegmentsFound(1432);
  // The last change decides the current stage, while the segment count recorded during scanning is
  // expected to remain.
  r.RecordProcessingStageChange("running", "");
}

TEST(Metrics, KnownRun) {
  Registry registry;
  Record(registry);
  Snapshot snap = registry.TakeSnapshot();
  Exposition e(ToMetrics(snap));
  ExpectWellFormed(e);

  const std::map<std::string, std::string> hd{{"resolution", "1080p"}};
  const std::map<std::string, std::string> sd{{"resolution", "720p"}};
  struct Want {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
  };
  for (const Want& w : std::vector<Want>{
           {"segmill_segments_downloaded_total", sd, 5},
           {"segmill_segments_downloaded_total", hd, 1},
           {"segmill_segments_failed_total", sd, 2},
           {"segmill_segments_failed_total", hd, 0},
           {"segmill_downloaded_bytes_total", sd, 5'000'000},
           {"segmill_downloaded_bytes_total", hd, 2'000'000},
           {"segmill_playlist_errors_total", sd, 0},
           {"segmill_playlist_errors_total", hd, 1},
           {"segmill_variant_active", sd, 1},
           {"segmill_variant_active", hd, 0},
           {"segmill_gaps_total", sd, 2},
           {"segmill_gaps_total", hd, 0},
           {"segmill_missing_segments_total", sd, 8},
           {"segmill_last_gap_first_missing", sd, 1200},
           {"segmill_last_gap_last_missing", sd, 1201},
           {"segmill_transfer_queue_size", {}, 5},
           {"segmill_transfer_pending", {}, 7},
           {"segmill_transfer_added_total", {}, 40},
           {"segmill_transfer_completed_total", {}, 31},
           {"segmill_transfer_failed_total", {}, 2},
           {"segmill_transferred_bytes_total", {}, 3'221'225'472},
           {"segmill_cleanup_pending", {}, 3},
           {"segmill_nas_connected", {}, 1},
           {"segmill_processing_stage", {{"stage", "running"}}, 1},
           {"segmill_processing_stage", {{"stage", "idle"}}, 0},
           {"segmill_processing_stage", {{"stage", "failed"}}, 0},
           {"segmill_processing_segments", {}, 1432},
           {"segmill_healthy", {}, 0},  // the failed segments
       }) {
    std::string series = w.name;
    for (const auto& [k, v] : w.labels) series += " " + k + "=" + v;
    // Exact comparison works because these are whole numbers that a double holds without rounding.
    EXPECT_EQ(e.Value(w.name, w.labels), w.value) << series;
  }
  // No gap, no "last gap" series.
  EXPECT_TRUE(std::isnan(e.Value("segmill_last_gap_first_missing", hd)));
  EXPECT_EQ(e.families().at("segmill_processing_stage").samples.size(), 5u);

  // Depends on the real clock, so it is checked against a range; a minute leaves room for a slow
  // machine.
  const double age = e.Value("segmill_last_segment_age_seconds", sd);
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60);
  const double start = e.Value("process_start_time_seconds");
  // Compared in seconds, with a millisecond allowed for rounding in the text. The next check rules
  // out a start time that is zero or counted from boot.
  EXPECT_NEAR(start, static_cast<double>(snap.StartedAt.UnixNanos()) / 1e9, 1e-3);
  EXPECT_GT(start, 1.7e9);

  EXPECT_EQ(e.families().at("segmill_segments_downloaded_total").type, "counter");
  EXPECT_EQ(e.families().at("segmill_last_segment_age_seconds").type, "gauge");
}

// A fresh process: every family is declared, the per-variant ones without
// samples, and processing shows "idle".
TEST(Metrics, FreshRegistry) {
  Registry registry;
  Exposition e(ToMetrics(registry.TakeSnapshot()));
  ExpectWellFormed(e);
  // at() throws for an unknown family, so this line proves that the family is declared as well as
  // empty.
  EXPECT_TRUE(e.families().at("segmill_segments_downloaded_total").samples.empty());
  EXPECT_EQ(e.Value("segmill_transfer_added_total"), 0);
  EXPECT_EQ(e.Value("segmill_nas_connected"), 0);
  EXPECT_EQ(e.Value("segmill_processing_stage", {{"stage", "idle"}}), 1);
  EXPECT_EQ(e.Value("segmill_healthy"), 1);
}

// Label values are escaped, so odd resolution texts and stage names cannot
// break the exposition; a stage outside the usual ones is shown while current.
TEST(Metrics, OddTextsStayWellFormed) {
  Registry registry;
  // Holds a quote, a backslash and a real newline, the three characters that need escaping in a
  // label value. The lookup below uses the raw text, since the parser has unescaped it.
  const std::string odd = "7\"20p\\x\ny";
  registry.RecordSegmentDownloaded(odd, 10);
  registry.RecordProcessingStageChange("rendering \"thumbs\"", "");
  Exposition e(ToMetrics(registry.TakeSnapshot()));
  ExpectWellFormed(e);
  EXPECT_EQ(e.Value("segmill_downloaded_bytes_total", {{"resolution", odd}}), 10);
  EXPECT_EQ(e.Value("segmill_processing_stage", {{"stage", "rendering \"thumbs\""}}), 1);
  EXPECT_EQ(e.Value("segmill_processing_stage", {{"stage", "idle"}}), 0);
}

TEST(Metrics, ServedAtSlashMetrics) {
  Registry registry;
  Record(registry);
  // Port 0 lets the system choose a free port, which Port() then reports, so parallel runs do not
  // collide.
  auto server = Start(Context::Background(), config::HealthConfig{true, "127.0.0.1:0"}, registry);
  ASSERT_TRUE(server) << server.error().Message();
  auto res = testing::Fetch((*server)->Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("content-type"), kMetricsContentType);
  Exposition e(res->body);
  ExpectWellFormed(e);
  EXPECT_EQ(e.Value("segmill_segments_downloaded_total", {{"resolution", "720p"}}), 5);
}

}  // namespace
}  // namespace segmill::health

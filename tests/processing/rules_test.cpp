// The pure rules of processing: sequence numbers, resolution ranks and names
// and the concat list's quoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pkg/processing/concat_list.h"
#include "pkg/processing/segments.h"
#include "pkg/processing/service.h"
#include "tests/support/case_name.h"

namespace segmill::processing {
namespace {

// One row of the table: a file name and what reading it must give. A row with a number leaves
// `error` at its empty default; a row with nullopt names a fragment of the expected message.
struct SeqCase {
  std::string name;
  std::optional<int64_t> seq;  // nullopt: a parse error
  std::string error{};         // part of the error message
};

class SequenceNumber : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SequenceNumber, IsReadByTheRecordersNamingRule) {
  const SeqCase& c = GetParam();
  auto got = ParseSequenceNumber(c.name);
  // Tests whether the row holds a number, not whether that number is nonzero, so a row expecting 0
  // would still take the success branch.
  if (c.seq) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.seq);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    // A substring search, so the message may carry more text around the fragment without breaking
    // the row.
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SequenceNumber,
    ::testing::Values(
        // The media_NNNN.ts shape: the number runs from the seventh character
        // up to the extension, with an optional sign.
        SeqCase{"media_0042.ts", 42}, SeqCase{"media_0007.TS", 7}, SeqCase{"media_+007.ts", 7},
        SeqCase{"media_-001.ts", -1}, SeqCase{"media_10000.ts", 10000},
        SeqCase{"media_1000.ts", 1000}, SeqCase{"media_12.ts", 12},
        // Any other name: the last run of digits before the extension.
        SeqCase{"media_9999_extra.ts", 9999}, SeqCase{"seg_1.ts", 1},
        SeqCase{"seg_1234567.ts", 1234567}, SeqCase{"index12345.ts", 12345},
        SeqCase{"1080p_00042.ts", 42}, SeqCase{"clip-0a12.ts", 12}, SeqCase{"media_ 42.ts", 42},
        SeqCase{"seg_5.mp4", 5}, SeqCase{"seg_7_2_7.ts", 7},
        SeqCase{"a.ts", std::nullopt, "holds no sequence number"},
        SeqCase{"chunk.ts", std::nullopt, "holds no sequence number"},
        SeqCase{"media_99999999999999999999.ts", std::nullopt, "value out of range"}),
    segmill::testing::NameBy([](const SeqCase& c) { return c.name; }));

struct RankCase {
  std::string resolution;
  int rank;
};

// Checks single lookups against the table; how ranks decide between two files is left to the
// Preferred cases below.
class Rank : public ::testing::TestWithParam<RankCase> {};

TEST_P(Rank, FollowsTheFixedTable) {
  EXPECT_EQ(ResolutionRank(GetParam().resolution), GetParam().rank);
}

// A height outside the table ranks 0, the same as "unknown". "720P" ranks 0 as well, so the lookup
// is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Table, Rank,
                         ::testing::Values(RankCase{"1080p", 1}, RankCase{"720p", 2},
                                           RankCase{"540p", 3}, RankCase{"480p", 4},
                                           RankCase{"450p", 5}, RankCase{"360p", 6},
                                           RankCase{"270p", 7}, RankCase{"240p", 8},
                                           RankCase{"2160p", 0}, RankCase{"unknown", 0},
                                           RankCase{"720P", 0}),
                         segmill::testing::NameBy([](const RankCase& c) { return c.resolution; }));

// The whole string has to match: "720p-old" and "720pp" fail on what follows the first p, and "p"
// fails for want of a digit. The value itself is not judged, so "0p" passes.
TEST(ResolutionName, IsDigitsAndALowerCaseP) {
  for (const char* yes : {"720p", "0p", "1080p"}) EXPECT_TRUE(IsResolutionName(yes)) << yes;
  for (const char* no : {"720P", "p720", "720p-old", "p", "", "audio", "7a0p", "720pp"}) {
    EXPECT_FALSE(IsResolutionName(no)) << no;
  }
}

struct PreferCase {
  std::string label;
  std::vector<std::string> arrivals;  // resolutions of one sequence number, in arrival order
  std::string winner;
};

class Preferred : public ::testing::TestWithParam<PreferCase> {};

// Feeds the arrivals to KeepPreferred one at a time, as a scan would, and then looks at the single
// survivor.
TEST_P(Preferred, LargerRankWinsAndTiesKeepTheFirst) {
  SegmentMap segments;
  for (size_t i = 0; i < GetParam().arrivals.size(); ++i) {
    // The index after # tells apart files that share a sequence number. With arrivals 1080p, 720p
    // the names end in #0 and #1, and since 720p has rank 2 against 1, the entry left must end in
    // #1.
    KeepPreferred(segments, {.Name = "media_0007.ts#" + std::to_string(i),
                             .SeqNo = 7,
                             .Resolution = GetParam().arrivals[i]});
  }
  // Every arrival has number 7 and sets no epoch, so all of them compete for the key {0, 7} and
  // exactly one entry may remain.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments.at({0, 7}).Resolution, GetParam().winner);
  // The file kept is the first one that arrived from the winning folder.
  const auto& arrivals = GetParam().arrivals;
  // The winner must be listed among its row's arrivals. Otherwise find returns the end, and the
  // index built from it matches no stored name.
  auto first = std::find(arrivals.begin(), arrivals.end(), GetParam().winner) - arrivals.begin();
  EXPECT_EQ(segments.at({0, 7}).Name, "media_0007.ts#" + std::to_string(first));
}

// Unlisted heights have rank 0 and so lose to any listed one, whichever comes first. 2160p and
// 4320p tie at 0, which is why the earlier arrival stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preferred,
    ::testing::Values(PreferCase{"lower_in_table_wins", {"1080p", "720p"}, "720p"},
                      PreferCase{"arrival_order_irrelevant", {"720p", "1080p"}, "720p"},
                      PreferCase{"smallest_listed_wins", {"360p", "240p", "1080p"}, "240p"},
                      PreferCase{"listed_beats_unlisted", {"2160p", "1080p"}, "1080p"},
                      PreferCase{"listed_beats_unlisted_later", {"1080p", "2160p"}, "1080p"},
                      PreferCase{"unlisted_alone", {"2160p"}, "2160p"},
                      PreferCase{"tie_keeps_first", {"2160p", "4320p"}, "2160p"}),
    [](const auto& info) { return info.param.label; });

TEST(ConcatList, QuotesThePathAndEscapesOnlySingleQuotes) {
  EXPECT_EQ(ConcatListLine("/share/ev/720p/media_0001.ts").value(),
            "file '/share/ev/720p/media_0001.ts'\n");
  // Nothing can be escaped inside single quotes, so each quote in the path closes the string, adds
  // an escaped quote and opens the string again. The space and the backslash are literal there and
  // pass through unchanged.
  EXPECT_EQ(ConcatListLine("/share/it's live/720p/a b\\c.ts").value(),
            "file '/share/it'\\''s live/720p/a b\\c.ts'\n");
  // Two adjacent quotes are escaped one by one, which leaves an empty quoted piece between them.
  EXPECT_EQ(ConcatListLine("/s/''.ts").value(), "file '/s/'\\'''\\''.ts'\n");
}

TEST(ConcatList, RefusesPathsThatWouldBreakTheLine) {
  // Either would end the line and let the rest be read as a directive.
  EXPECT_FALSE(ConcatListLine("/s/x.ts'\nfile '/etc/passwd").has_value());
  // A carriage return alone is enough for a refusal; no newline has to follow.
  EXPECT_FALSE(ConcatListLine("/s/x\r.ts").has_value());
}

}  // namespace
}  // namespace segmill::processing

/*
 * Checks the queue state's JSON text in both directions. EncodeQueueState is held to an exact
 * literal, so key order, indentation and escaping are part of the contract. Its output is then fed
 * to DecodeQueueState, which must give the item back equal. Hand-written texts show how far the
 * decoder bends: key case, unknown keys and nulls are tolerated, while a wrong type or broken
 * syntax refuses the whole document.
 */
#include "pkg/transfer/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"

namespace segmill::transfer {
namespace {

using testing::At;
using ::testing::HasSubstr;
using testing::Item;

TEST(StateFileTest, WritesTheExactText) {
  TransferItem a = Item("/data/ev/720p/a&b<c>\xff\xe2\x80\xa8.ts", "ev/720p/a.ts",
                        At("2025-03-03T10:02:00.5+02:00"), 1234);
  a.ID = "transfer_1";
  a.RetryCount = 2;
  a.Status = TransferStatus::kFailed;
  a.LastError = "Failed to copy \"x\"";
  TransferItem b = Item("/data/ev/720p/b.ts", "ev/720p/b.ts", At("2025-03-03T08:00:00Z"), 0);
  b.ID = "transfer_2";
  health::TransferStats stats{40, 35, 1, 4, 500};
  // Each time keeps its own offset and just the fraction digits it needs: .5 stays one digit,
  // .123456789 stays nine, and whole seconds get none.
  std::string text = EncodeQueueState({&a, &b}, stats, At("2025-03-03T10:05:07.123456789-05:00"));
  EXPECT_EQ(text, R"({
  "items": [
    {
      "ID": "transfer_1",
      "SourcePath": "/data/ev/720p/a\u0026b\u003cc\u003e\ufffd\u2028.ts",
      "DestinationPath": "ev/720p/a.ts",
      "Resolution": "720p",
      "Timestamp": "2025-03-03T10:02:00.5+02:00",
      "RetryCount": 2,
      "Status": 3,
      "FileSize": 1234,
      "LastError": "Failed to copy \"x\""
    },
    {
      "ID": "transfer_2",
      "SourcePath": "/data/ev/720p/b.ts",
      "DestinationPath": "ev/720p/b.ts",
      "Resolution": "720p",
      "Timestamp": "2025-03-03T08:00:00Z",
      "RetryCount": 0,
      "Status": 0,
      "FileSize": 0,
      "LastError": ""
    }
  ],
  "stats": {
    "TotalAdded": 40,
    "TotalCompleted": 35,
    "TotalFailed": 1,
    "CurrentPending": 4,
    "BytesTransferred": 500
  },
  "timestamp": "2025-03-03T10:05:07.123456789-05:00"
})");
}

TEST(StateFileTest, NoItemsIsAnEmptyArray) {
  std::string text = EncodeQueueState({}, {}, At("2025-03-03T10:00:00Z"));
  EXPECT_THAT(text, HasSubstr("{\n  \"items\": [],\n  \"stats\": {"));
}

TEST(StateFileTest, ReadsBackWhatItWrote) {
  // One nanosecond and a half-hour offset are the details a coarser time format would lose.
  TransferItem a = Item("/d/a&b.ts", "ev/a.ts", At("2025-03-03T10:02:00.000000001+05:30"), 7);
  a.LastError = "size mismatch: source=7, dest=3";
  a.RetryCount = 1;
  health::TransferStats stats{1, 2, 3, 4, 5};
  auto state = DecodeQueueState(EncodeQueueState({&a}, stats, At("2025-03-03T10:05:07+05:30")));
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->items.size(), 1u);
  EXPECT_EQ(state->items[0], a);
  // +05:30 must come back as 19800 seconds, not be normalised to UTC.
  EXPECT_EQ(state->items[0].Timestamp.offset_seconds, 5 * 3600 + 30 * 60);
  ASSERT_TRUE(state->stats);
  EXPECT_EQ(state->stats->Added, 1);
  EXPECT_EQ(state->stats->BytesTransferred, 5);
  EXPECT_EQ(state->timestamp, At("2025-03-03T10:05:07+05:30"));
}

TEST(StateFileTest, MatchesKeysExactlyThenWithoutCaseAndIgnoresOthers) {
  auto state = DecodeQueueState(R"({
    "ITEMS": [null, {"sourcepath": "/a.ts", "STATUS": 3, "retrycount": 2, "extra": [1, {}],
                     "destinationpath": "ev/a.ts", "Timestamp": "2025-03-03T10:00:00Z",
                     "FileSize": null, "ID": "x"}],
    "Stats": {"totaladded": 9, "bytesTransferred": 99},
    "note": "ignored"
  })");
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->items.size(), 1u);  // the null element is skipped
  const TransferItem& item = state->items[0];
  EXPECT_EQ(item.SourcePath, "/a.ts");
  EXPECT_EQ(item.DestinationPath, "ev/a.ts");
  EXPECT_EQ(item.Status, TransferStatus::kFailed);
  EXPECT_EQ(item.RetryCount, 2);
  // A null number leaves the field at zero instead of failing the decode.
  EXPECT_EQ(item.FileSize, 0);
  ASSERT_TRUE(state->stats);
  EXPECT_EQ(state->stats->Added, 9);
  EXPECT_EQ(state->stats->Completed, 0);  // missing: zero, as a whole new record
  EXPECT_EQ(state->stats->BytesTransferred, 99);
  EXPECT_TRUE(state->timestamp.IsZero());
}

TEST(StateFileTest, NullDocumentIsAnEmptyState) {
  for (const char* text : {"null", " null \n", "{}", R"({"items": null, "stats": null})"}) {
    auto state = DecodeQueueState(text);
    ASSERT_TRUE(state) << text;
    EXPECT_TRUE(state->items.empty());
    // A null or missing stats object leaves the optional empty, which callers can tell apart from
    // counters that are all zero.
    EXPECT_FALSE(state->stats);
    EXPECT_TRUE(state->timestamp.IsZero());
  }
}

TEST(StateFileTest, RefusesTextsItCannotUnderstandAsAWhole) {
  // Near misses matter here: 1.0 is refused although its value is whole, and 9223372036854775808
  // is one more than a signed 64-bit integer holds.
  const char* cases[] = {
      "",
      "{\"items\": [",
      "[]",
      "\"items\"",
      R"({"items": {}})",
      R"({"items": [1]})",
      R"({"items": [{"Status": "0"}]})",
      R"({"items": [{"Status": 1.5}]})",
      R"({"items": [{"Status": 1.0}]})",
      R"({"items": [{"Status": true}]})",
      R"({"items": [{"FileSize": "12"}]})",
      R"({"items": [{"RetryCount": 9223372036854775808}]})",
      R"({"items": [{"SourcePath": 5}]})",
      R"({"items": [{"Timestamp": "yesterday"}]})",
      R"({"stats": []})",
      R"({"stats": {"TotalAdded": "40"}})",
      R"({"timestamp": 5})",
  };
  for (const char* text : cases) {
    auto state = DecodeQueueState(text);
    EXPECT_FALSE(state) << text;
  }
  // Item 0 is valid, yet one bad field in item 1 fails everything; the message counts items from
  // zero.
  auto typed = DecodeQueueState(R"({"items": [{"ID": "a"}, {"Status": "0"}]})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(),
            "invalid queue state: \"Status\" of item 1 is string, expected an integer");
}

}  // namespace
}  // namespace segmill::transfer

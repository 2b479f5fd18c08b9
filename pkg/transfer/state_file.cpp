/*
 * Turns the transfer queue's state into JSON text and back. Encoding streams the items, counters
 * and save time through a writer in one fixed key order. Decoding parses the whole text first,
 * then sends each top-level key to a reader for its part, and those readers share the small typed
 * helpers that check a value's kind. The key tables tie it together: a matched key becomes an
 * index, and that index selects the field to fill. The first error ends decoding, so a caller gets
 * a complete state or none.
 */
#include "pkg/transfer/state_file.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/text/json.h"

namespace segmill::transfer {

namespace {

using Json = nlohmann::ordered_json;

// A name's position here is its case number in DecodeQueueState, so the two must change together.
constexpr std::array<std::string_view, 3> kTopKeys = {"items", "stats", "timestamp"};
// Positions 0 to 8 are the case numbers in ReadItem. Moving a name without its case would store
// values in the wrong field.
constexpr std::array<std::string_view, 9> kItemKeys = {
    "ID",         "SourcePath", "DestinationPath", "Resolution", "Timestamp",
    "RetryCount", "Status",     "FileSize",        "LastError"};
// Same order as the pointer array in ReadStats: "CurrentPending" at index 3 goes with the address
// of Pending.
constexpr std::array<std::string_view, 5> kStatsKeys = {
    "TotalAdded", "TotalCompleted", "TotalFailed", "CurrentPending", "BytesTransferred"};

// Simple case folding for key matching: ASCII letters, plus the two non-ASCII
// letters that fold onto ASCII ones (long s and the Kelvin sign).
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // Together with the loop's own step this passes both bytes of the letter. Near the end of
      // the text substr returns a shorter view, which simply fails to match.
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Index of the field that `key` names: an exact match first, then one without
// regard to case; -1 for an unknown key.
template <size_t N>
int MatchField(std::string_view key, const std::array<std::string_view, N>& names) {
  // The exact pass settles correctly spelled keys without building folded strings. A key such as
  // "sourcepath" falls through to the second pass and gives index 1 in the item table.
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  std::string folded = Fold(key);
  for (size_t i = 0; i < N; ++i) {
    if (folded == Fold(names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Names the kind of the value found, not its content, as in: "FileSize" of item 2 is string,
// expected an integer.
Error Invalid(const std::string& where, const Json& value, std::string_view want) {
  return Error(
      fmt::format("invalid queue state: {} is {}, expected {}", where, value.type_name(), want));
}

Result<int64_t> ReadInt(const Json& v, const std::string& where) {
  // Tested first because the library's is_number_integer is also true for unsigned numbers.
  // Without the range check 9223372036854775808, one above the largest int64_t, would turn
  // negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(fmt::format("invalid queue state: {} is out of range: {}", where, u));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Also catches 1.0, and integers too large for 64 bits, which the parser stores as floating
  // point.
  if (v.is_number_float()) {
    return Fail(fmt::format("invalid queue state: {} is {}, expected an integer", where, v.dump()));
  }
  return Fail(Invalid(where, v, "an integer"));
}

Status ReadString(const Json& v, const std::string& where, std::string& out) {
  // Null leaves the target as it was, so a new item keeps its default, and "ID": "a" followed by
  // "id": null still gives "a".
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Invalid(where, v, "a string"));
  out = v.get<std::string>();
  return Ok();
}

Status ReadIntInto(const Json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return Ok();
  auto n = ReadInt(v, where);
  if (!n) return Fail(n.error());
  out = *n;
  return Ok();
}

Status ReadTime(const Json& v, const std::string& where, Time& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Invalid(where, v, "a time text"));
  auto t = ParseRFC3339(v.get<std::string>());
  if (!t) {
    return Fail(Error::WithCause(
        fmt::format("invalid queue state: {}: {}", where, t.error().Message()), t.error()));
  }
  out = *t;
  return Ok();
}

// Fills the item key by key and stops at the first bad value. The item may then be half filled, so
// the caller must drop it on failure.
Status ReadItem(const Json& obj, size_t index, TransferItem& item) {
  if (!obj.is_object()) return Fail(Invalid(fmt::format("item {}", index), obj, "an object"));
  for (const auto& [key, value] : obj.items()) {
    int field = MatchField(key, kItemKeys);
    if (field < 0) continue;
    // Uses the table's spelling rather than the file's, so messages name a field the same way
    // however its key was written.
    std::string where = fmt::format("\"{}\" of item {}", kItemKeys[field], index);
    Status st = Ok();
    switch (field) {
      case 0:
        st = ReadString(value, where, item.ID);
        break;
      case 1:
        st = ReadString(value, where, item.SourcePath);
        break;
      case 2:
        st = ReadString(value, where, item.DestinationPath);
        break;
      case 3:
        st = ReadString(value, where, item.Resolution);
        break;
      case 4:
        st = ReadTime(value, where, item.Timestamp);
        break;
      case 5:
        st = ReadIntInto(value, where, item.RetryCount);
        break;
      case 6: {
        // Starts from the present status so that a null keeps it. The enum's underlying type is
        // int64_t, so the cast is defined for every number, including one with no enumerator.
        int64_t status = static_cast<int64_t>(item.Status);
        st = ReadIntInto(value, where, status);
        item.Status = static_cast<TransferStatus>(status);
        break;
      }
      case 7:
        st = ReadIntInto(value, where, item.FileSize);
        break;
      case 8:
        st = ReadString(value, where, item.LastError);
        break;
    }
    if (!st) return st;
  }
  return Ok();
}

Status ReadStats(const Json& obj, health::TransferStats& stats) {
  if (!obj.is_object()) return Fail(Invalid("\"stats\"", obj, "an object"));
  // Indexed by the result of MatchField on kStatsKeys, so both lists need the same order and
  // length.
  int64_t* fields[] = {&stats.Added, &stats.Completed, &stats.Failed, &stats.Pending,
                       &stats.BytesTransferred};
  for (const auto& [key, value] : obj.items()) {
    int field = MatchField(key, kStatsKeys);
    if (field < 0) continue;
    std::string where = fmt::format("\"{}\" of \"stats\"", kStatsKeys[field]);
    if (auto st = ReadIntInto(value, where, *fields[field]); !st) return st;
  }
  return Ok();
}

}  // namespace

// The pointers are only read during the call and none may be null.
std::string EncodeQueueState(const std::vector<const TransferItem*>& items,
                             const health::TransferStats& stats, const Time& saved_at) {
  json::Writer w({.html_escape = true, .indent = 2});
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const TransferItem* item : items) {
    w.BeginObject();
    w.Key("ID").String(item->ID);
    w.Key("SourcePath").String(item->SourcePath);
    w.Key("DestinationPath").String(item->DestinationPath);
    w.Key("Resolution").String(item->Resolution);
    w.Key("Timestamp").String(FormatRFC3339(item->Timestamp));
    w.Key("RetryCount").Int(item->RetryCount);
    // Stored as a number, which makes the enumerators' values part of the file format: renumbering
    // them would change the meaning of saved files.
    w.Key("Status").Int(static_cast<int64_t>(item->Status));
    w.Key("FileSize").Int(item->FileSize);
    w.Key("LastError").String(item->LastError);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stats").BeginObject();
  w.Key("TotalAdded").Int(stats.Added);
  w.Key("TotalCompleted").Int(stats.Completed);
  w.Key("TotalFailed").Int(stats.Failed);
  w.Key("CurrentPending").Int(stats.Pending);
  w.Key("BytesTransferred").Int(stats.BytesTransferred);
  w.EndObject();
  w.Key("timestamp").String(FormatRFC3339(saved_at));
  w.EndObject();
  return w.Take();
}

Result<QueueState> DecodeQueueState(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    // The view points into the exception's own text, so it is copied before the handler ends.
    return Fail(std::string(what));
  }
  QueueState state;
  // The text "null" is an empty state, whereas empty text has already failed in the parser.
  if (doc.is_null()) return state;
  if (!doc.is_object()) return Fail(Invalid("the queue state", doc, "an object"));
  for (const auto& [key, value] : doc.items()) {
    switch (MatchField(key, kTopKeys)) {
      case 0: {
        if (value.is_null()) {
          state.items.clear();
          break;
        }
        if (!value.is_array()) return Fail(Invalid("\"items\"", value, "an array"));
        // Built aside and then moved in, so a second spelling such as "Items" replaces the earlier
        // list instead of adding to it.
        std::vector<TransferItem> items;
        items.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
          // Skipped elements still count in the index, so an error names the element's position in
          // the file.
          if (value[i].is_null()) continue;
          TransferItem item;
          if (auto st = ReadItem(value[i], i, item); !st) return Fail(st.error());
          items.push_back(std::move(item));
        }
        state.items = std::move(items);
        break;
      }
      case 1: {
        if (value.is_null()) {
          state.stats.reset();
          break;
        }
        // A fresh value keeps counters from an earlier spelling of the key from mixing with these.
        health::TransferStats stats;
        if (auto st = ReadStats(value, stats); !st) return Fail(st.error());
        state.stats = stats;
        break;
      }
      case 2:
        if (auto st = ReadTime(value, "\"timestamp\"", state.timestamp); !st)
          return Fail(st.error());
        break;
      default:
        break;
    }
  }
  return state;
}

}  // namespace segmill::transfer

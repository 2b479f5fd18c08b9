// The text of the transfer queue's state file: the waiting items, the counters
// and the moment of saving, so that queued files and the statistics survive a
// restart.
//
// Writing gives exactly one text for one state: keys in a fixed order, two
// spaces of indentation, "[]" for no items, HTML-safe escapes, one U+FFFD per
// byte that is not valid UTF-8, and times in RFC 3339 with their own offset.
// Reading matches each key to a field name exactly or else without regard to
// letter case (a later key for the same field wins), ignores unknown keys,
// leaves fields of missing or null keys empty, and refuses a value of the
// wrong kind (a status given as text, a fraction, true) as a whole.
//
// Thread safety: stateless functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/health/registry.h"
#include "pkg/runtime/error.h"
#include "pkg/text/timetext.h"
#include "pkg/transfer/types.h"

namespace segmill::transfer {

struct QueueState {
  std::vector<TransferItem> items;             // in file order, null elements left out
  std::optional<health::TransferStats> stats;  // absent when missing or null
  Time timestamp;                              // the zero time when missing
};

// `items` in the order given (the caller lists them newest first).
std::string EncodeQueueState(const std::vector<const TransferItem*>& items,
                             const health::TransferStats& stats, const Time& saved_at);

Result<QueueState> DecodeQueueState(std::string_view text);

}  // namespace segmill::transfer

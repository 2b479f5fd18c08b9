/*
 * Renders one Snapshot as Prometheus text by walking two tables, one of per-variant families and
 * one of transfer counters, and then writing the few families that fit neither. Each table row
 * pairs a family's name, type and help with a way to read its value from the snapshot. Exposition
 * gathers the text and remembers the current family's name, so a Family call has to come before
 * the Sample calls that belong to it. No state outlives a call to ToMetrics.
 */
#include "pkg/health/metrics.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace segmill::health {

namespace {

// The stages processing goes through. Every one is always written, 1 for the
// current stage and 0 for the others, so that a query never has to guess
// which series exist; a stage outside this list appears only while current.
constexpr std::string_view kStages[] = {"idle", "scanning", "running", "completed", "failed"};

// Label values may hold any text; the format escapes exactly these three.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  // A lower bound only: each escaped character adds one more byte, so a"b grows from three bytes
  // to four.
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The exposition format spells the special values NaN, +Inf and -Inf, while fmt would print nan,
// inf and -inf, so they are handled before the general case. NaN is tested first because it
// compares false with everything.
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

template <typename T>
std::string Text(T value) {
  return fmt::format("{}", value);
}

// Builds the text in call order. It holds the family name as a view, not a copy, so the string
// given to Family must outlive the samples that follow; the callers here pass literals or table
// entries.
class Exposition {
 public:
  // Starts a metric family; its samples follow until the next one.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    // The help text goes out unescaped, so it must hold no backslash or newline; a newline would
    // end the HELP line early.
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  void Sample(std::string_view value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
  }
  void Sample(std::string_view label, std::string_view label_value, std::string_view value) {
    // Doubled braces are literal ones in fmt, so the triple brace is a literal brace next to a
    // placeholder. With the label resolution and the value 720p this gives name{resolution="720p"}
    // 1. Only the label's value is escaped; the label's name must already be a valid one.
    fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name_, label,
                   EscapeLabel(label_value), value);
  }

  // Moves the buffer out, so it is meant as the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

// A family with one sample per variant; a value given as empty text leaves
// that variant out.
struct VariantFamily {
  std::string_view name, type, help;
  // A plain function pointer, which the table's lambdas can convert to because they capture
  // nothing.
  std::string (*value)(const VariantStatus&);
};

using V = const VariantStatus&;
// Families are written in table order. The optional ages and the gap bounds give empty text while
// there is nothing to report, because a 0 would read as a real age or sequence number. The latest
// gap is the back of RecentGaps, since new ranges are appended there.
const VariantFamily kVariantFamilies[] = {
    {"segmill_variant_active", "gauge", "1 while the variant's poller runs, 0 after it stopped.",
     [](V v) { return Text(v.Active ? 1 : 0); }},
    {"segmill_segments_downloaded_total", "counter", "Segments downloaded.",
     [](V v) { return Text(v.SegmentsOK); }},
    {"segmill_segments_failed_total", "counter", "Segments that failed to download.",
     [](V v) { return Text(v.SegmentsFailed); }},
    {"segmill_downloaded_bytes_total", "counter", "Bytes of segments downloaded.",
     [](V v) { return Text(v.BytesDownloaded); }},
    {"segmill_playlist_errors_total", "counter", "Media playlist reloads that failed.",
     [](V v) { return Text(v.PlaylistErrors); }},
    {"segmill_last_segment_age_seconds", "gauge",
     "Seconds since the last segment was downloaded (before the first, since the variant "
     "started).",
     [](V v) { return FormatValue(v.SecondsSinceLastSegment); }},
    {"segmill_newest_segment_age_seconds", "gauge",
     "Seconds since the newest recorded segment entered the origin's live window.",
     [](V v) { return v.NewestSegmentAgeSec ? FormatValue(*v.NewestSegmentAgeSec) : ""; }},
    {"segmill_outage_budget_seconds", "gauge",
     "Seconds the origin's window still holds the newest recorded segment: how long an "
     "outage may last without a loss.",
     [](V v) { return v.OutageBudgetSec ? FormatValue(*v.OutageBudgetSec) : ""; }},
    {"segmill_gaps_total", "counter", "Ranges of segments the live window moved past unseen.",
     [](V v) { return Text(v.Gaps); }},
    {"segmill_missing_segments_total", "counter", "Segments lost in gaps.",
     [](V v) { return Text(v.MissingSegments); }},
    {"segmill_restarts_total", "counter",
     "Times the variant's numbering started again (a restarted encoder).",
     [](V v) { return Text(v.Restarts); }},
    {"segmill_marked_gap_segments_total", "counter",
     "Segments the source marked #EXT-X-GAP: listed as gaps, never fetched.",
     [](V v) { return Text(v.MarkedGaps); }},
    {"segmill_last_gap_first_missing", "gauge",
     "Media sequence number of the first segment of the latest gap.",
     [](V v) { return v.RecentGaps.empty() ? "" : Text(v.RecentGaps.back().FirstMissing); }},
    {"segmill_last_gap_last_missing", "gauge",
     "Media sequence number of the last segment of the latest gap.",
     [](V v) { return v.RecentGaps.empty() ? "" : Text(v.RecentGaps.back().LastMissing); }},
};

struct TransferFamily {
  std::string_view name, type, help;
  // A pointer to an int64_t member, so one loop can read any of these fields. The bool
  // NASConnected has another type and is written separately in ToMetrics.
  int64_t TransferSnapshot::*value;
};

const TransferFamily kTransferFamilies[] = {
    {"segmill_transfer_queue_size", "gauge", "Files waiting in the transfer queue.",
     &TransferSnapshot::QueueSize},
    {"segmill_transfer_pending", "gauge", "Transfers not yet completed or failed.",
     &TransferSnapshot::Pending},
    {"segmill_transfer_added_total", "counter", "Files added to the transfer queue.",
     &TransferSnapshot::Added},
    {"segmill_transfer_completed_total", "counter", "Files copied to the share.",
     &TransferSnapshot::Completed},
    {"segmill_transfer_failed_total", "counter", "Files that failed every copy attempt.",
     &TransferSnapshot::Failed},
    {"segmill_transferred_bytes_total", "counter", "Bytes copied to the share.",
     &TransferSnapshot::BytesTransferred},
    {"segmill_cleanup_pending", "gauge", "Local files waiting for deletion.",
     &TransferSnapshot::CleanupPending},
};

void WriteProcessing(Exposition& e, const ProcessingSnapshot& p) {
  e.Family("segmill_processing_stage", "gauge", "1 for the current processing stage.");
  bool known = false;
  // With the state "running" this writes 0 for idle and scanning, 1 for running, and 0 for
  // completed and failed. The flag records whether any listed stage matched.
  for (std::string_view stage : kStages) {
    known = known || stage == p.State;
    e.Sample("stage", stage, stage == p.State ? "1" : "0");
  }
  // A state missing from the list still gets a sample with 1, so exactly one stage reads 1
  // whatever the state's text is.
  if (!known) e.Sample("stage", p.State, "1");
  e.Family("segmill_processing_segments", "gauge", "Segments chosen for the joined video.");
  e.Sample(Text(p.SegmentsFound));
}

}  // namespace

std::string ToMetrics(const Snapshot& snapshot) {
  Exposition e;
  for (const VariantFamily& f : kVariantFamilies) {
    e.Family(f.name, f.type, f.help);
    // Variants are the inner loop because the format wants all samples of a family together under
    // its HELP and TYPE lines. With no variants, the family still gets those two lines.
    for (const VariantStatus& v : snapshot.Download.Variants) {
      if (std::string value = f.value(v); !value.empty())
        e.Sample("resolution", v.Resolution, value);
    }
  }
  for (const TransferFamily& f : kTransferFamilies) {
    e.Family(f.name, f.type, f.help);
    e.Sample(Text(snapshot.Transfer.*f.value));
  }
  e.Family("segmill_nas_connected", "gauge", "1 while the share is reachable.");
  e.Sample(snapshot.Transfer.NASConnected ? "1" : "0");
  WriteProcessing(e, snapshot.Processing);
  e.Family("segmill_healthy", "gauge", "1 while /status reports healthy, 0 when degraded.");
  // Any status text other than "healthy" gives 0, including the empty one of a Snapshot that
  // TakeSnapshot did not fill.
  e.Sample(snapshot.Status == "healthy" ? "1" : "0");
  e.Family("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch.");
  // Joins both parts into fractional seconds: 1700000000 s and 250000000 ns give 1700000000.25.
  e.Sample(FormatValue(static_cast<double>(snapshot.StartedAt.unix_seconds) +
                       static_cast<double>(snapshot.StartedAt.nanos) / 1e9));
  return e.Take();
}

}  // namespace segmill::health

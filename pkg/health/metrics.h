// The registry's snapshot in the Prometheus text exposition format (0.0.4),
// served as /metrics. Counters end in _total, sizes are in bytes and times in
// seconds; per-variant series carry a "resolution" label.
//
// Thread safety: a pure function of its argument.
#pragma once

#include <string>
#include <string_view>

#include "pkg/health/registry.h"

namespace segmill::health {

// The Content-Type of the exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric family with its HELP and TYPE lines, one sample per line, each
// line ending in "\n".
std::string ToMetrics(const Snapshot& snapshot);

}  // namespace segmill::health

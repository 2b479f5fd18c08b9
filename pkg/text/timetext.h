// Wall-clock times and their texts.
//
// Time is a plain value: seconds and nanoseconds since the Unix epoch plus the
// UTC offset of the zone it was taken in. Unlike system_clock it can hold the
// year-1 zero time that JSON texts use for "never".
//
// Thread safety: free functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill {

struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 .. 999'999'999
  int32_t offset_seconds = 0;  // east of UTC

  // 0001-01-01T00:00:00Z, the time that means "not set".
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  static Time Zero() { return Time{}; }
  // Now, in the local zone.
  static Time Now();
  static Time FromUnixNanos(int64_t ns, int32_t offset_seconds = 0);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since 1970, held at the int64 limits for instants outside
  // about 1678-2262 (the zero time among them) instead of overflowing.
  int64_t UnixNanos() const;
  bool operator==(const Time& o) const = default;
};

// The same instant seen in the local zone.
Time ToLocal(const Time& t);

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

// "2006/01/02 15:04:05" in the local zone: the prefix of console lines.
std::string FormatConsoleStamp(const Time& t);

// Durations the way operators read them: "72h0m0s", "1m30s", "1.5s", "300ms",
// "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace segmill

/*
 * Repeats a discovery callback while it fails with StreamNotLive, and returns its first success,
 * any other error, or the last failure once the wait is over.
 */
#include "pkg/media/wait_for_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace segmill::media {

Result<DiscoveredStreams> DiscoverWhenLive(
    const Context& ctx, Duration wait, const std::function<Result<DiscoveredStreams>()>& discover,
    const logging::Logger& logger) {
  using namespace std::chrono_literals;
  const auto start = Clock::now();
  const auto give_up = start + wait;
  Duration pause = 1s;
  std::optional<Clock::time_point> next_line;
  for (;;) {
    Result<DiscoveredStreams> found = discover();
    if (found || As<StreamNotLive>(found.error()) == nullptr) return found;
    const auto now = Clock::now();
    // Tested after the try, so a zero wait still makes one attempt.
    if (now >= give_up || ctx.Done()) return found;
    if (!next_line || now >= *next_line) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - now);
      logging::Console(fmt::format("Waiting for the stream to start ({}); {} s left",
                                   found.error().Message(), left.count()));
      logger.Info("waiting for the stream",
                  {{"error", found.error()}, {"seconds_left", left.count()}});
      // Counting from the planned time, not from now, keeps late tries from shifting the 60 s
      // rhythm.
      next_line = (next_line ? *next_line : now) + 60s;
    }
    // The cap at give_up places a final try at the deadline.
    if (!ctx.WaitUntil(std::min(now + pause, give_up))) return Fail(*ctx.Err());
    // Pauses run 1, 2, 4, then 5 s.
    pause = std::min<Duration>(pause * 2, 5s);
  }
}

}  // namespace segmill::media

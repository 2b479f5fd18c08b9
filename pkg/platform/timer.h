// One-shot timers and a ticker.
//
// Timers share one timer thread. When a timer fires, its function starts on a
// thread of its own, so slow work never delays other timers.
//
// Thread safety: Timer and Ticker methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/platform/context.h"

namespace segmill {

namespace detail {
class TimerQueue;
}

// A timer that runs `fn` once after a delay unless stopped first.
class Timer {
 public:
  Timer(Duration delay, std::function<void()> fn);
  ~Timer();  // stops the timer; a function already started keeps running
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Returns true when the stop prevented the timer from firing.
  bool Stop();
  // Arms the timer again for `delay` from now, whether or not it fired.
  void Reset(Duration delay);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Ticks at start + k * period. At most one tick is kept pending: a consumer that
// falls behind gets one tick at once and then waits for the next multiple.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  Clock::time_point next_;
  std::mutex mu_;
};

namespace detail {
// Schedules `fn` to run on the shared timer thread at `when`. Returns an id for
// Cancel. Used by contexts with deadlines and by Timer.
uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn);
// Returns true when the entry was removed before it ran.
bool CancelScheduled(uint64_t id);
}  // namespace detail

}  // namespace segmill

// Timer queues, one-shot timers and a ticker.
//
// A TimerQueue owns one clock thread that runs scheduled functions in time
// order, and optionally a fixed number of runner threads that the fired
// functions are handed to, so that slow work never delays the clock. Every
// thread it starts is joined by Shutdown or the destructor; the number of
// threads never depends on the number of timers.
//
// Context deadlines and Timers made without a queue share the process clock:
// a TimerQueue without runners, started on first use and shut down (its
// thread joined) when the process ends normally. Functions on it run on the
// clock thread and must be quick (a cancellation, a notification).
//
// Thread safety: TimerQueue, Timer and Ticker methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/runtime/context.h"

namespace segmill {

class TimerQueue {
 public:
  // With `runners` 0 the fired functions run on the clock thread itself.
  explicit TimerQueue(size_t runners);
  ~TimerQueue();  // Shutdown
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` at `when` unless cancelled first. Returns an id for Cancel; 0,
  // and `fn` never runs, after Shutdown.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // True when the entry was removed before it fired.
  bool Cancel(uint64_t id);
  // Drops the entries not yet fired, lets fired functions finish and joins
  // every thread. Idempotent; must not be called from one of its functions.
  void Shutdown();

 private:
  void runClock();
  void runRunner();

  std::mutex shutdown_mu_;  // serialises Shutdown; guards the joins
  std::mutex mu_;
  std::condition_variable clock_cv_;
  std::condition_variable runner_cv_;
  bool stopping_ = false;  // GUARDED_BY(mu_)
  uint64_t next_id_ = 1;   // GUARDED_BY(mu_)
  // GUARDED_BY(mu_): waiting entries by (time, id), and the time of each id.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries_;
  std::map<uint64_t, Clock::time_point> index_;
  std::deque<std::function<void()>> fired_;  // GUARDED_BY(mu_): waiting for a runner
  const size_t runners_count_;
  std::thread clock_;
  std::vector<std::thread> runners_;
};

// A timer that runs `fn` once after a delay unless stopped first. The queue
// must outlive the timer; without one the process clock runs `fn`.
class Timer {
 public:
  Timer(Duration delay, std::function<void()> fn);
  Timer(TimerQueue& queue, Duration delay, std::function<void()> fn);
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
  explicit Ticker(Duration period) : Ticker(period, Clock::now()) {}
  Ticker(Duration period, Clock::time_point start);
  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  Clock::time_point next_;
  std::mutex mu_;
};

namespace detail {
// Schedules `fn` on the process clock at `when`. Returns an id for
// CancelScheduled. Used by contexts with deadlines and by Timer.
uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn);
// Returns true when the entry was removed before it ran.
bool CancelScheduled(uint64_t id);
}  // namespace detail

}  // namespace segmill

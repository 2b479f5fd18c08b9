/*
 * Timers are entries in one process-wide queue whose detached thread sleeps until the earliest is
 * due. A Timer keeps its entry's id in a shared block, where 0 means nothing is scheduled; the
 * queued callback clears the id and starts the function. Ticker makes no entry of its own and
 * waits through the context. Locks nest one way: a timer's mutex is held while the queue's is
 * taken.
 */
#include "pkg/platform/timer.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace segmill {
namespace detail {

// The single thread that runs scheduled entries in time order.
class TimerQueue {
 public:
  TimerQueue() {
    std::thread([this] { Run(); }).detach();
  }

  uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    // The new entry may be due before the one the thread is sleeping for, so the thread must look
    // again.
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    entries_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be cancelled, and its node freed, while we wait.
      const Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      index_.erase(first->first.second);
      entries_.erase(first);
      // Unlocked because the callback may schedule or cancel, which takes mu_, or wait for a
      // timer's mutex that Reset holds while scheduling.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  // The id in the key keeps entries due at the same instant apart and runs them in scheduling
  // order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries_;
  std::map<uint64_t, Clock::time_point> index_;
};

namespace {
TimerQueue& Queue() {
  // Never destroyed: its thread may still be running when the process exits.
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}
}  // namespace

uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn) {
  return Queue().Schedule(when, std::move(fn));
}

bool CancelScheduled(uint64_t id) { return Queue().Cancel(id); }

}  // namespace detail

struct Timer::Shared {
  std::mutex mu;
  uint64_t id = 0;
  std::function<void()> fn;
};

Timer::Timer(Duration delay, std::function<void()> fn) : shared_(std::make_shared<Shared>()) {
  shared_->fn = std::move(fn);
  Reset(delay);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(shared_->mu);
  bool stopped = shared_->id != 0 && detail::CancelScheduled(shared_->id);
  shared_->id = 0;
  return stopped;
}

void Timer::Reset(Duration delay) {
  std::lock_guard lock(shared_->mu);
  if (shared_->id != 0) detail::CancelScheduled(shared_->id);
  std::weak_ptr<Shared> weak = shared_;
  // Even with a zero delay, the callback waits on the timer's mutex until this id is stored.
  shared_->id = detail::ScheduleAt(Clock::now() + delay, [weak] {
    auto shared = weak.lock();
    if (!shared) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(shared->mu);
      shared->id = 0;
      fn = shared->fn;
    }
    std::thread(std::move(fn)).detach();
  });
}

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto now = Clock::now();
  if (now >= next_) {
    // One tick was pending; later missed ticks are dropped.
    auto behind = (now - next_) / period_ + 1;
    // With a period of 2 s, next_ at 10 and now at 15, behind is 5 / 2 + 1 = 3 and next_ becomes
    // 16.
    next_ += period_ * behind;
    return !ctx.Done();
  }
  auto target = next_;
  lock.unlock();
  if (!ctx.WaitUntil(target)) return false;
  lock.lock();
  // Another thread may have moved next_ while the lock was released; a tick must advance it only
  // once.
  if (next_ == target) next_ += period_;
  return true;
}

}  // namespace segmill

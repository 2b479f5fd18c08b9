/*
 * Runs functions at set times from one clock thread, directly or through runner threads.
 * Scheduling puts an entry in a map ordered by time and id, and an index from id to time lets a
 * cancel rebuild that key. The clock thread takes due entries from the front and either calls them
 * or hands them over in fired_. Functions run with the queue's mutex released, so they may
 * schedule or cancel entries themselves.
 */
#include "pkg/runtime/timer.h"

namespace segmill {

TimerQueue::TimerQueue(size_t runners) : runners_count_(runners) {
  clock_ = std::thread([this] { runClock(); });
  runners_.reserve(runners);
  for (size_t i = 0; i < runners; ++i) runners_.emplace_back([this] { runRunner(); });
}

TimerQueue::~TimerQueue() { Shutdown(); }

uint64_t TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  uint64_t id = next_id_++;
  entries_.emplace(std::make_pair(when, id), std::move(fn));
  index_.emplace(id, when);
  // The new entry may be due before the one the clock thread is sleeping for, so that thread has
  // to look again.
  clock_cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  entries_.erase(std::make_pair(it->second, id));
  index_.erase(it);
  return true;
}

void TimerQueue::Shutdown() {
  // A second caller waits here until the first has joined the threads, then finds none left to
  // join.
  std::lock_guard shutting_down(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    entries_.clear();
    index_.clear();
  }
  clock_cv_.notify_all();
  runner_cv_.notify_all();
  if (clock_.joinable()) clock_.join();
  for (auto& runner : runners_) {
    if (runner.joinable()) runner.join();
  }
}

void TimerQueue::runClock() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      clock_cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: the entry may be cancelled, and its node freed, while we wait.
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      clock_cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second);
    // The index entry goes first because its key is read through `first`, which the next erase
    // invalidates.
    index_.erase(first->first.second);
    entries_.erase(first);
    if (runners_count_ > 0) {
      fired_.push_back(std::move(fn));
      runner_cv_.notify_one();
      continue;
    }
    lock.unlock();
    fn();
    lock.lock();
  }
}

void TimerQueue::runRunner() {
  std::unique_lock lock(mu_);
  for (;;) {
    runner_cv_.wait(lock, [&] { return stopping_ || !fired_.empty(); });
    // What has fired is still run at shutdown; only waiting entries are dropped.
    if (fired_.empty()) return;
    auto fn = std::move(fired_.front());
    fired_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

namespace {

TimerQueue& ProcessClock() {
  // Never freed, so that a call made while the process ends finds a queue that
  // refuses new entries rather than a destroyed one; its thread is joined by
  // the owner below when static objects are destroyed.
  static TimerQueue* queue = new TimerQueue(0);
  static struct Owner {
    ~Owner() { queue->Shutdown(); }
  } owner;
  return *queue;
}

}  // namespace

namespace detail {

uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn) {
  return ProcessClock().Schedule(when, std::move(fn));
}

bool CancelScheduled(uint64_t id) { return ProcessClock().Cancel(id); }

}  // namespace detail

struct Timer::Shared {
  std::mutex mu;
  TimerQueue* queue = nullptr;
  uint64_t id = 0;
  std::function<void()> fn;
};

Timer::Timer(Duration delay, std::function<void()> fn)
    : Timer(ProcessClock(), delay, std::move(fn)) {}

Timer::Timer(TimerQueue& queue, Duration delay, std::function<void()> fn)
    : shared_(std::make_shared<Shared>()) {
  shared_->queue = &queue;
  shared_->fn = std::move(fn);
  Reset(delay);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(shared_->mu);
  // An id of 0 means nothing is armed. Cancel fails once the clock has taken the entry, so a
  // function already on its way is not reported as stopped.
  bool stopped = shared_->id != 0 && shared_->queue->Cancel(shared_->id);
  shared_->id = 0;
  return stopped;
}

void Timer::Reset(Duration delay) {
  std::lock_guard lock(shared_->mu);
  if (shared_->id != 0) shared_->queue->Cancel(shared_->id);
  // The entry holds a weak reference, so it does nothing if it fires after the timer's state is
  // gone. The mutex stays held until the new id is stored, so a callback that fires at once cannot
  // clear the id too early.
  std::weak_ptr<Shared> weak = shared_;
  shared_->id = shared_->queue->Schedule(Clock::now() + delay, [weak] {
    auto shared = weak.lock();
    if (!shared) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(shared->mu);
      shared->id = 0;
      // Copied, not moved, so that a later Reset can run it again.
      fn = shared->fn;
    }
    fn();
  });
}

Ticker::Ticker(Duration period, Clock::time_point start) : period_(period), next_(start + period) {}

bool Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto now = Clock::now();
  // With a period of 10, next_ at 100 and now at 125, behind is 25 / 10 + 1 = 3 and next_ becomes
  // 130: one tick stands for those at 100, 110 and 120.
  if (now >= next_) {
    // One tick was pending; later missed ticks are dropped.
    auto behind = (now - next_) / period_ + 1;
    next_ += period_ * behind;
    return !ctx.Done();
  }
  auto target = next_;
  lock.unlock();
  if (!ctx.WaitUntil(target)) return false;
  lock.lock();
  // Another waiter may have advanced next_ while mu_ was released; advancing it again would skip a
  // tick.
  if (next_ == target) next_ += period_;
  return true;
}

}  // namespace segmill

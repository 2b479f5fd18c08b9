/*
 * Builds blocking coordination on a mutex and a condition variable: a count to wait down to zero,
 * a pool of slots, and a fixed set of threads fed by one queue. Each wait tests its predicate
 * under the mutex that guards the state it reads. Waits that take a Context also register a
 * callback that wakes them when it ends.
 */
#include "pkg/runtime/sync.h"

namespace segmill {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  // The callback takes mu_ so that its wake-up cannot fall between a waiter's test and its sleep
  // and be lost. It is registered before this thread locks mu_, and reg is destroyed after the
  // lock is released.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0 || ctx.Done(); });
  return count_ <= 0;
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
}

Semaphore::Semaphore(int64_t slots) : capacity_(slots), free_(slots) {}

void Semaphore::Acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

bool Semaphore::Acquire(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  // A free slot wins over an ended context.
  if (free_ <= 0) return false;
  --free_;
  return true;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

int64_t Semaphore::Available() {
  std::lock_guard lock(mu_);
  return free_;
}

Executor::Executor(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Executor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
    // Only an empty queue ends the thread, so tasks posted before closing still run.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
  }
}

}  // namespace segmill

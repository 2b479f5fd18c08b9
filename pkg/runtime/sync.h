// Coordination between tasks: wait groups, counting semaphores and bounded,
// closeable channels. Waits that take a Context end at once when it ends.
//
// Thread safety: every operation is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/runtime/context.h"

namespace segmill {

// Counts running tasks; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // False when the context ended before the count reached zero.
  bool Wait(const Context& ctx);
  // False when `timeout` passed before the count reached zero.
  bool WaitFor(Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(int64_t slots);
  void Acquire();
  // False when the context ended before a slot was free.
  bool Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();
  int64_t Capacity() const { return capacity_; }
  int64_t Available();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int64_t capacity_;
  int64_t free_;
};

// A fixed number of owned threads running posted tasks in order of posting.
// The destructor lets the threads finish what was posted and joins them;
// tasks posted after that are dropped.
class Executor {
 public:
  explicit Executor(size_t threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// A bounded FIFO between tasks. After Close, sends fail and receivers drain
// what is left, then see end of stream.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Adds without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when closed or the context ended first.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for an item; nullopt when closed and empty, or the context ended.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace segmill

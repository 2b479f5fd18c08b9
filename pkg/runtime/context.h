// Cancellation and deadlines.
//
// A Context is a cheap handle on shared cancellation state. Cancelling a parent
// cancels all of its children; a child created with a timeout is cancelled with
// kDeadlineExceeded when its deadline passes. Blocking operations watch a context
// either by waiting through it (SleepFor, WaitUntil, Wait) or by registering a
// done-callback (OnDone) that wakes them, so that cancellation ends them at once.
//
// Thread safety: every operation is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/runtime/error.h"

namespace segmill {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Unregisters a done-callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return, so the
// objects the callback touches may be destroyed right afterwards.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id);
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Whether the context has ended, and why (kCanceled or kDeadlineExceeded).
  bool Done() const;
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Each returns true when the full time passed, false when the context ended first.
  bool SleepFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  // Runs `fn` once when the context ends, on the thread that ends it; at once,
  // on this thread, if it has ended already. The callback must be quick and must
  // not block on the registration it belongs to.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;  // idempotent; also releases the link to the parent
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithTimeout(const Context& parent, Duration timeout);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);

}  // namespace segmill

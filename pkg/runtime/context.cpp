/*
 * Implements cancellation as shared state that ends at most once, with a condition variable for
 * waiting threads and a callback map for everything else. A child hooks into its parent through
 * OnDone, so ending a parent runs Cancel on its children, and a deadline is a timer that calls the
 * same Cancel. The first cause to arrive sets the error, and later ones change nothing. Links
 * downwards are weak and links upwards are strong, so a parent does not keep its children alive.
 */
#include "pkg/runtime/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/runtime/timer.h"

namespace segmill {
namespace detail {

// `mu` guards the fields that change after the state is shared, except `parent_link`. `done` and
// `err` are set together under it, so an ended context has an error.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool never = false;  // Background: cannot end, keeps no callbacks
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool firing = false;
  std::thread::id firing_thread;
  DoneRegistration parent_link;  // written once before the state is shared
  uint64_t timer_id = 0;         // deadline timer, 0 when none

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (done || never) return;
      done = true;
      err = e;
      // Taking the callbacks out under the lock decides each race with Unregister: a callback is
      // either erased before it runs or belongs to this pass.
      to_run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    // The callbacks run without the lock because they may use this context; a child's callback
    // reads the parent's error under this same mutex.
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
    // The parent no longer needs to reach this context; drop the link so that
    // long-lived parents do not collect callbacks of finished children.
    parent_link.Reset();
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      timer = timer_id;
    }
    if (timer != 0) CancelScheduled(timer);
  }

  // An id still in the map has not run and now never will. Otherwise the wait lasts until the
  // whole pass is over, not just this one callback.
  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback that drops a registration on its own thread would wait for itself forever. This
    // happens when a parent ends a child, whose Cancel resets its `parent_link`.
    if (firing && firing_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return !firing; });
  }
};

}  // namespace detail

struct ContextFactory {
  static Context Make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<detail::ContextState>& State(const Context& c) { return c.state_; }
};

DoneRegistration::DoneRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    // The old callback must be unregistered before its state and id are overwritten, or it would
    // stay registered with no owner.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // The heap-held pointer is never destroyed, so the background context stays usable while other
  // static objects are torn down.
  static const auto* state = [] {
    auto* s = new std::shared_ptr<detail::ContextState>(std::make_shared<detail::ContextState>());
    (*s)->never = true;
    return s;
  }();
  return Context(*state);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::SleepFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, t, [&] { return state_->done; });
  // A context that has ended gives false even if `t` has passed too.
  return !state_->done;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    // The callback is dropped, since it could never run.
    if (state_->never) return {};
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  // Runs after the lock is released, because `fn` may lock the same state, as the callback in
  // MakeChild does.
  fn();
  return {};
}

namespace {

CancelableContext MakeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<detail::ContextState>();
  const auto& parent_state = ContextFactory::State(parent);
  {
    std::lock_guard lock(parent_state->mu);
    state->deadline = parent_state->deadline;
  }
  bool own_deadline = false;
  // Only an earlier deadline replaces the inherited one. With 5 seconds left on the parent, a
  // 10-second timeout keeps the 5 and needs no timer, as the parent's end arrives through the
  // link.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
    own_deadline = true;
  }
  std::weak_ptr<detail::ContextState> weak = state;
  // The link is stored before anyone else can see the state.
  state->parent_link = parent.OnDone([weak, parent_state] {
    if (auto s = weak.lock()) {
      std::optional<Error> err;
      {
        std::lock_guard lock(parent_state->mu);
        err = parent_state->err;
      }
      // The child takes over the parent's error, so a parent's expired deadline is not reported as
      // a cancellation.
      s->Cancel(err.value_or(Error::Canceled()));
    }
  });
  if (own_deadline) {
    if (*deadline <= Clock::now()) {
      state->Cancel(Error::DeadlineExceeded());
    } else {
      uint64_t id = detail::ScheduleAt(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(Error::DeadlineExceeded());
      });
      std::lock_guard lock(state->mu);
      // If the child has ended meanwhile, Cancel may already have read `timer_id`, so the id is
      // not stored. The timer then finds the state gone or done and has no effect.
      if (!state->done) state->timer_id = id;
    }
  }
  Context ctx = ContextFactory::Make(state);
  // The cancel function holds the state weakly, so keeping it does not keep the context alive.
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->Cancel(Error::Canceled());
          }};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, Clock::now() + timeout);
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

}  // namespace segmill

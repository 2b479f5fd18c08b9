/*
 * Exercises the runtime's building blocks: errors that keep their cause, contexts that end by
 * cancellation or deadline, and the channels, semaphores, timers and tickers used with them. A
 * context's end is the common signal, since it runs callbacks, reaches child contexts and releases
 * blocked sends, acquires and ticker waits. Several tests let a short timer cancel the context
 * while the test thread is blocked. Real time is used throughout, so most limits are set far from
 * the expected delay to tolerate a slow machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/runtime/sync.h"
#include "pkg/runtime/timer.h"

namespace segmill {
namespace {

using namespace std::chrono_literals;

// A payload type known only to this test, which shows that an error can carry any such struct and
// give it back by type.
struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseAndFormatsMessage) {
  Error base = Error::WithPayload(HttpStatus{403}, "httpClient 403");
  Error mid = Error::Wrap(base, "segment failed: {}");
  // Each wrap puts the message of the error inside it in place of {}, so the text builds up from
  // the inside out, and Is still finds the cancellation two levels down.
  Error top = Error::Wrap(Error::Wrap(Error::Canceled(), "inner: {}"), "outer: {}");
  EXPECT_EQ(mid.Message(), "segment failed: httpClient 403");
  ASSERT_NE(As<HttpStatus>(mid), nullptr);
  EXPECT_EQ(As<HttpStatus>(mid)->code, 403);
  EXPECT_EQ(As<int>(mid), nullptr);
  EXPECT_FALSE(Is(mid, kCanceled));
  EXPECT_TRUE(Is(top, kCanceled));
  EXPECT_EQ(top.Message(), "outer: inner: context canceled");
}

// The operation and path are optional: the second error is built from the code alone and is still
// classified.
TEST(ErrorTest, ErrnoIsClassifiedAndLowerCased) {
  Error e = Error::FromErrno(ENOENT, "open", "/x");
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(Is(e, kNotExist));
  EXPECT_TRUE(Is(Error::FromErrno(EACCES), kPermission));
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto child = WithCancel(parent);
  auto grandchild = WithTimeout(child.ctx, 1h);
  std::atomic<int> fired{0};
  // The returned registration has to stay in scope, because letting go of it removes the callback,
  // as UnregisteredCallbackNeverRuns shows.
  auto reg = grandchild.ctx.OnDone([&] { ++fired; });
  EXPECT_FALSE(grandchild.ctx.Done());
  cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.ctx.Err(), kCanceled));
  // Read without waiting, so callbacks must have run by the time cancel() returns.
  EXPECT_EQ(fired.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // A callback registered after the end runs at once.
  bool late = false;
  auto reg2 = parent.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(ContextTest, DeadlineEndsWaitsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  // False means the context ended before the full sleep had passed. The 5 s limit below lies well
  // between the 50 ms deadline and the 10 s sleep.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  // A child of an expired parent inherits the reason.
  auto child = WithCancel(ctx);
  EXPECT_TRUE(Is(*child.ctx.Err(), kDeadlineExceeded));
  // The first reason to end a context stays: cancelling after the deadline does not turn it into a
  // cancellation.
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

// The child asks for an hour but gets its parent's one second, while the background context has no
// deadline to pass on.
TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  auto parent = WithTimeout(Context::Background(), 1s);
  auto child = WithTimeout(parent.ctx, 1h);
  EXPECT_EQ(child.ctx.Deadline(), parent.ctx.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Timer cancel_later(20ms, cancel);  // on the process clock's thread
  auto start = Clock::now();
  ctx.Wait();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    // The inner block ends the registration before cancel() is called.
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(SyncTest, ChannelIsBoundedCloseableAndCancelable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Timer cancel_later(20ms, cancel);
  // Blocks on the full buffer until the timer cancels. The value 3 must not be queued, which the
  // receives below confirm.
  EXPECT_FALSE(ch.Send(ctx, 3));  // full until cancelled
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Closing refuses new values but keeps those already buffered; nullopt comes only once they are
  // drained.
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(SyncTest, SemaphoreAndWaitGroup) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  auto timeout = WithTimeout(Context::Background(), 20ms);
  // Both permits are held, so this waits until the 20 ms context ends and takes nothing; the one
  // Release then suffices for the next Acquire.
  EXPECT_FALSE(sem.Acquire(timeout.ctx));
  sem.Release();
  EXPECT_TRUE(sem.Acquire(Context::Background()));

  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts. If the threads did this themselves, Wait could find a
    // count of zero and return too early.
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  // Wait returns on the last Done, when threads may still be finishing, and destroying a joinable
  // std::thread would terminate the process.
  for (auto& t : threads) t.join();
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10ms));
}

TEST(TimerTest, FiresOnceAndStopPrevents) {
  std::atomic<int> fired{0};
  Timer t(10ms, [&] { ++fired; });
  // Polls for up to 500 × 10 ms = 5 s but leaves as soon as the timer has fired.
  for (int i = 0; i < 500 && fired.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired.load(), 1);
  Timer stopped(1h, [&] { ++fired; });
  // Stop reports whether it prevented a pending run, so the second call has nothing left to stop.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // Reset re-arms after a stop.
  stopped.Reset(5ms);
  for (int i = 0; i < 500 && fired.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired.load(), 2);
}

// Fired functions run on the queue's own runners, never on a thread per
// timer; shutting down drops what has not fired and joins every thread.
TEST(TimerQueueTest, RunsFiredWorkOnItsRunnersAndShutsDownCleanly) {
  TimerQueue queue(2);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int fired = 0;
  for (int i = 0; i < 20; ++i) {
    queue.Schedule(Clock::now() + 1ms, [&] {
      // The callbacks may run on two runners at once, so the set and the counter are both changed
      // under this lock.
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++fired;
      cv.notify_all();
    });
  }
  // Due in an hour and cancelled below, so its increment, made without the lock, never runs.
  uint64_t never = queue.Schedule(Clock::now() + 1h, [&] { ++fired; });
  Timer stopped(queue, 1h, [&] { ++fired; });
  EXPECT_TRUE(stopped.Stop());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 20; }));
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_TRUE(queue.Cancel(never));
  EXPECT_FALSE(queue.Cancel(never));
  queue.Schedule(Clock::now() + 1h, [&] { ++fired; });
  queue.Shutdown();
  // After shutdown nothing is accepted, and an id of 0 says so.
  EXPECT_EQ(queue.Schedule(Clock::now(), [&] { ++fired; }), 0u);
  queue.Shutdown();  // twice is harmless
  // Needs no lock, since the runners have been joined. Still 20, so none of the cancelled, dropped
  // or refused callbacks ran.
  EXPECT_EQ(fired, 20);
}

TEST(TickerTest, KeepsAtMostOnePendingTick) {
  // Started 2.1 s ago: five ticks missed, the next multiple 0.3 s from now.
  auto start = Clock::now();
  // 2100 / 400 is 5.25, so the multiples from 400 to 2000 ms have passed and the next, 2400 ms,
  // comes 300 ms after `start`. The 250 ms limit below therefore proves that the first tick was
  // already waiting.
  Ticker ticker(400ms, start - 2100ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));  // the one kept
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));  // then the next multiple, not a backlog
  EXPECT_GE(Clock::now() - start, 300ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

}  // namespace
}  // namespace segmill

/*
 * Exercises errors, contexts, synchronization and timers against the real clock. Contexts tie the
 * blocking calls together: when one is cancelled or its deadline passes, a pending Send, Acquire
 * or SleepFor has to give up and return false, and Err tells which of the two ended it. Since real
 * threads and sleeps are involved, time checks use wide bounds, such as 5 s for a 50 ms deadline,
 * so a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/sync.h"
#include "pkg/platform/timer.h"

namespace segmill {
namespace {

using namespace std::chrono_literals;

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseAndFormatsMessage) {
  Error base = Error::WithPayload(HttpStatus{403}, "httpClient 403");
  Error mid = Error::Wrap(base, "segment failed: {}");
  // Each Wrap puts its cause's message in place of {}, so the text builds from the inside out,
  // while Is still finds the cancellation two levels down.
  Error top = Error::Wrap(Error::Wrap(Error::Canceled(), "inner: {}"), "outer: {}");
  EXPECT_EQ(mid.Message(), "segment failed: httpClient 403");
  ASSERT_NE(As<HttpStatus>(mid), nullptr);
  EXPECT_EQ(As<HttpStatus>(mid)->code, 403);
  // Payload lookup goes by type: the wrapped HttpStatus is found through the wrapper, but asking
  // for an int gives null.
  EXPECT_EQ(As<int>(mid), nullptr);
  EXPECT_FALSE(Is(mid, kCanceled));
  EXPECT_TRUE(Is(top, kCanceled));
  EXPECT_EQ(top.Message(), "outer: inner: context canceled");
}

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
  // The returned registration has to stay in scope, because destroying it withdraws the callback.
  auto reg = grandchild.ctx.OnDone([&] { ++fired; });
  EXPECT_FALSE(grandchild.ctx.Done());
  cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.ctx.Err(), kCanceled));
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
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  // A child of an expired parent inherits the reason.
  auto child = WithCancel(ctx);
  EXPECT_TRUE(Is(*child.ctx.Err(), kDeadlineExceeded));
  cancel();
  // The first reason sticks: cancelling after expiry does not turn the deadline error into a
  // cancellation.
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  auto parent = WithTimeout(Context::Background(), 1s);
  auto child = WithTimeout(parent.ctx, 1h);
  // The earlier deadline wins, so the 1 h asked for is cut to the parent's 1 s, as exactly the
  // same time point.
  EXPECT_EQ(child.ctx.Deadline(), parent.ctx.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  ctx.Wait();
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    // The registration dies at the end of this block, before cancel, so the callback has nothing
    // left to run it.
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
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ch.Send(ctx, 3));  // full until cancelled
  t.join();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Closing refuses new values but keeps queued ones: 1 and 2 still come out in order, then
  // nullopt. The 3 from the cancelled Send was never queued.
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
  EXPECT_FALSE(sem.Acquire(timeout.ctx));
  sem.Release();
  // Succeeds only if the timed-out Acquire took no permit; otherwise this wait, which has no
  // deadline, would hang.
  EXPECT_TRUE(sem.Acquire(Context::Background()));

  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts, so Wait cannot see zero while threads are still being
    // launched.
    wg.Add();
    threads.emplace_back([&] {
      // Incremented before Done, so the total is already 4 when Wait returns.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : threads) t.join();
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10ms));
}

TEST(TimerTest, FiresOnceAndStopPrevents) {
  std::atomic<int> fired{0};
  Timer t(10ms, [&] { ++fired; });
  // Polls for up to about 5 s (500 times 10 ms) and leaves as soon as the callback has run.
  for (int i = 0; i < 500 && fired.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired.load(), 1);
  Timer stopped(1h, [&] { ++fired; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // Reset re-arms after a stop.
  stopped.Reset(5ms);
  for (int i = 0; i < 500 && fired.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired.load(), 2);
}

TEST(TickerTest, KeepsAtMostOnePendingTick) {
  Ticker ticker(400ms);
  std::this_thread::sleep_for(2100ms);  // five ticks missed
  auto start = Clock::now();
  EXPECT_TRUE(ticker.Wait(Context::Background()));  // the one kept
  // Ticks fall at multiples of 400 ms, so at 2100 ms the next is 300 ms away. Returning within 250
  // ms shows that a missed tick was kept.
  EXPECT_LT(Clock::now() - start, 250ms);
  start = Clock::now();
  EXPECT_TRUE(ticker.Wait(Context::Background()));  // then the next multiple, not a backlog
  EXPECT_GT(Clock::now() - start, 100ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

}  // namespace
}  // namespace segmill

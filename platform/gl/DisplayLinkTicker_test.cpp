/*
 * Exercises the ticker in its manual and threaded forms, including a subscriber that leaves during
 * its own tick. The threaded tests share a mutex and condition variable with their callbacks.
 * Unsubscribing from the test's thread joins the ticker thread, so the test must not hold that
 * mutex then.
 */
#include "platform/gl/DisplayLinkTicker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ThreadName.h"

namespace zomirel::platform::gl {
namespace display_link_ticker_test {

TEST(DisplayLinkTickerTest, ManualTickerCallsEverySubscriberOnStepOnly) {
  auto ticker = DisplayLinkTicker::CreateManual();
  int a = 0;
  int b = 0;
  const auto ta = ticker->Subscribe([&] { ++a; });
  ticker->Subscribe([&] { ++b; });
  // An empty callback is not stored, which is why Step() below counts 2 and not 3.
  EXPECT_EQ(0u, ticker->Subscribe(nullptr));
  EXPECT_FALSE(ticker->ThreadRunning());
  EXPECT_EQ(2, ticker->Step());
  EXPECT_TRUE(ticker->Unsubscribe(ta));
  EXPECT_FALSE(ticker->Unsubscribe(ta));
  EXPECT_EQ(1, ticker->Step());
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
}

TEST(DisplayLinkTickerTest, ThreadTicksWhileSubscribedAndIsJoinedWhenTheLastLeaves) {
  auto ticker = DisplayLinkTicker::CreateThreaded(200);
  std::mutex mutex;
  std::condition_variable cv;
  int ticks = 0;
  std::string thread_name;
  const auto token = ticker->Subscribe([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (ticks++ == 0) thread_name = CurrentThreadName();
    cv.notify_all();
  });
  EXPECT_TRUE(ticker->ThreadRunning());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= 3; })) << "no ticks";
    EXPECT_EQ("QumoDisplayLink", thread_name);
  }
  // The mutex was released with the block above. Holding it here could deadlock: Unsubscribe joins
  // the thread, whose callback may be waiting for it.
  ASSERT_TRUE(ticker->Unsubscribe(token));
  EXPECT_FALSE(ticker->ThreadRunning());
  int after;
  {
    std::lock_guard<std::mutex> lock(mutex);
    after = ticks;
  }
  EXPECT_EQ(0, ticker->Step());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(after, ticks) << "no tick once Unsubscribe returned";
}

TEST(DisplayLinkTickerTest, ASubscriberMayLeaveFromItsOwnTick) {
  auto ticker = DisplayLinkTicker::CreateThreaded(500);
  std::mutex mutex;
  std::condition_variable cv;
  bool left = false;
  std::atomic<DisplayLinkTicker::Token> token{0};
  std::unique_lock<std::mutex> lock(mutex);
  token = ticker->Subscribe([&] {
    while (token == 0) std::this_thread::yield();
    // A tick can come before Subscribe's result is stored, hence the wait for a nonzero token. On
    // the ticker's own thread Unsubscribe just asks the loop to stop, as a thread cannot join
    // itself.
    ticker->Unsubscribe(token);
    std::lock_guard<std::mutex> guard(mutex);
    left = true;
    cv.notify_all();
  });
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return left; }));
  EXPECT_EQ(0u, ticker->SubscriberCount());
  // A new subscriber starts the thread again after the old one is joined.
  bool ticked = false;
  // Subscribing with the mutex held is fine here: the old callback has already let go of it, so
  // joining the old thread cannot block on it.
  const auto second = ticker->Subscribe([&] {
    std::lock_guard<std::mutex> guard(mutex);
    ticked = true;
    cv.notify_all();
  });
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticked; }));
  // Released before Unsubscribe, which joins a thread whose next tick may want this mutex.
  lock.unlock();
  EXPECT_TRUE(ticker->Unsubscribe(second));
  EXPECT_FALSE(ticker->ThreadRunning());
}

}  // namespace display_link_ticker_test
}  // namespace zomirel::platform::gl

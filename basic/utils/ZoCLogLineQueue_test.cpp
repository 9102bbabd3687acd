#include "basic/utils/ZoCLogLineQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace zomirel {
namespace {

using Line = ZoCLogLineQueue::Line;
using Drops = ZoCLogLineQueue::Drops;

// The log buffer's stand-in: records what is stored, and can hold the
// holder inside a store (as a preempted holder would be) until released.
class Recorder {
 public:
  void Store(const Line* lines, size_t count, const Drops& drops) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++stores_entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    for (size_t i = 0; i < count; ++i) {
      lines_.emplace_back(lines[i].text, lines[i].length);
      fatal_.push_back(lines[i].fatal);
    }
    dropped_ += drops.count;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int StoresEntered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stores_entered_;
  }
  bool Holds(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<bool> Fatal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
  }
  uint64_t Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int stores_entered_ = 0;
  std::vector<std::string> lines_;
  std::vector<bool> fatal_;
  uint64_t dropped_ = 0;
};

class LogLineQueueTest : public testing::Test {
 protected:
  explicit LogLineQueueTest(uint64_t bytes = ZoCLogLineQueue::kBytes, uint64_t wake_bytes = 64)
      : queue_([this](const Line* l, size_t n, const Drops& d) { recorder_.Store(l, n, d); }, [this] { ++wakes_; },
               10000, bytes, wake_bytes) {
    queue_.SetRelayRunning(true);
  }

  bool Accept(const std::string& line, bool fatal = false) {
    return queue_.Accept(line.data(), static_cast<uint32_t>(line.size()), fatal, false);
  }

  // The relay thread, held inside its first store until the recorder opens.
  std::thread HeldRelay() {
    recorder_.Close();
    const int entered = recorder_.StoresEntered();
    std::thread relay([this] { queue_.ServeAsRelay(); });
    EXPECT_TRUE(test::WaitUntil([this, entered] { return recorder_.StoresEntered() == entered + 1; }));
    return relay;
  }

  std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
  }

  Recorder recorder_;
  std::atomic<int> wakes_{0};
  ZoCLogLineQueue queue_;
};

TEST_F(LogLineQueueTest, ACallOnlyQueuesItsLineAndTheRelayStoresThemInOrder) {
  for (const std::string& line : Numbered(0, 10)) ASSERT_TRUE(Accept(line));
  // Nothing was stored on the calling thread; the relay was asked once.
  EXPECT_TRUE(recorder_.Lines().empty());
  EXPECT_EQ(queue_.Stored(), 0u);
  EXPECT_EQ(wakes_.load(), 1);
  queue_.ServeAsRelay();
  EXPECT_EQ(recorder_.Lines(), Numbered(0, 10));
  EXPECT_EQ(queue_.Stored(), queue_.Accepted());
  // The next line, once the relay found nothing and sleeps, asks for it again.
  EXPECT_FALSE(queue_.ServeAsRelay());
  ASSERT_TRUE(Accept("after"));
  EXPECT_EQ(wakes_.load(), 2);
}

TEST_F(LogLineQueueTest, APollingRelayIsWokenOnlyForManyBytesOrAFatalLine) {
  ASSERT_TRUE(Accept("first"));
  EXPECT_EQ(wakes_.load(), 1) << "a sleeping relay is woken";
  EXPECT_TRUE(queue_.ServeAsRelay()) << "it stored a line: it comes back on its own";
  ASSERT_TRUE(Accept("short"));
  EXPECT_EQ(wakes_.load(), 1);
  ASSERT_TRUE(Accept(std::string(64, 'x')));
  EXPECT_EQ(wakes_.load(), 2) << "64 bytes queued";
  EXPECT_TRUE(queue_.ServeAsRelay());
  ASSERT_TRUE(Accept("fatal", true));
  EXPECT_EQ(wakes_.load(), 3);
  EXPECT_EQ(recorder_.Lines().back(), "fatal");
  // A pass that finds nothing puts the relay to sleep: the next line wakes it.
  EXPECT_FALSE(queue_.ServeAsRelay());
  ASSERT_TRUE(Accept("after a pause"));
  EXPECT_EQ(wakes_.load(), 4);
}

TEST_F(LogLineQueueTest, CallsReturnWhileTheRelayIsStuckInAStore) {
  ASSERT_TRUE(Accept("first"));
  std::thread relay = HeldRelay();
  std::atomic<bool> returned{false};
  std::thread caller([this, &returned] {
    for (const std::string& line : Numbered(0, 10)) Accept(line);
    returned = true;
  });
  EXPECT_TRUE(test::WaitUntil([&returned] { return returned.load(); }));
  EXPECT_EQ(wakes_.load(), 1) << "a storing relay sees the new lines without being asked";
  recorder_.Open();
  caller.join();
  relay.join();
  std::vector<std::string> expected = {"first"};
  for (const std::string& line : Numbered(0, 10)) expected.push_back(line);
  EXPECT_EQ(recorder_.Lines(), expected);
}

TEST_F(LogLineQueueTest, APassLeavesAFewLateLinesToTheNextAndGoesOnForMany) {
  // Lines that come while a pass stores wait for the next pass (20 ms on)
  // rather than go in one by one behind it; 64 bytes of them (the wake
  // length here) keep the pass going.
  ASSERT_TRUE(Accept("first"));
  std::thread relay = HeldRelay();
  ASSERT_TRUE(Accept("a"));
  ASSERT_TRUE(Accept("b"));
  recorder_.Open();
  relay.join();
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(wakes_.load(), 1) << "the relay comes back on its own";
  EXPECT_TRUE(queue_.ServeAsRelay());
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"first", "a", "b"}));

  ASSERT_TRUE(Accept("second"));
  relay = HeldRelay();
  for (const std::string& line : Numbered(0, 8)) ASSERT_TRUE(Accept(line));
  recorder_.Open();
  relay.join();
  EXPECT_EQ(queue_.Stored(), queue_.Accepted());
}

TEST_F(LogLineQueueTest, AFatalLineIsStoredWhenItsCallReturns) {
  // Stored by the relay that holds the role, and by the caller itself when
  // the relay does not come.
  for (const bool relay_comes : {true, false}) {
    SCOPED_TRACE(relay_comes ? "relay storing" : "relay away");
    std::thread relay;
    ASSERT_TRUE(Accept("before"));
    if (relay_comes) relay = HeldRelay();
    bool stored_at_return = false;
    std::thread fatal([this, &stored_at_return] {
      Accept("fatal", true);
      stored_at_return = recorder_.Holds("fatal");
    });
    if (relay_comes) {
      ASSERT_TRUE(test::WaitUntil([this] { return queue_.Accepted() == 2; }));
      recorder_.Open();
      relay.join();
    }
    fatal.join();
    EXPECT_TRUE(stored_at_return);
    EXPECT_EQ(recorder_.Lines().back(), "fatal");
    EXPECT_TRUE(recorder_.Fatal().back());
    EXPECT_EQ(queue_.Stored(), queue_.Accepted());
  }
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"before", "fatal", "before", "fatal"}));
}

TEST_F(LogLineQueueTest, WithoutARelayACallStoresTheQueueItself) {
  queue_.SetRelayRunning(false);
  for (const std::string& line : Numbered(0, 3)) {
    ASSERT_TRUE(Accept(line));
    EXPECT_TRUE(recorder_.Holds(line));
  }
  EXPECT_EQ(wakes_.load(), 0);
}

class LogLineQueueSmallTest : public LogLineQueueTest {
 protected:
  LogLineQueueSmallTest() : LogLineQueueTest(65536) {}
};

TEST_F(LogLineQueueSmallTest, AFullQueueDropsALineAtOnceAndTheNextStoreCountsIt) {
  const std::string big(16000, 'b');
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 6; ++i) (Accept(big) ? accepted : refused)++;
  // Four lines of 16000 bytes fill the queue's 64 KiB; the others are
  // dropped without waiting for the relay, which is not serving.
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(refused, 2);
  queue_.ServeAsRelay();
  EXPECT_EQ(recorder_.Lines().size(), 4u);
  EXPECT_EQ(recorder_.Dropped(), 2u);
  // Room again: the next line is stored as usual.
  EXPECT_TRUE(Accept("after"));
  queue_.ServeAsRelay();
  EXPECT_EQ(recorder_.Lines().back(), "after");
}

// What a flush and a close rely on: lines queued behind a relay that is
// stuck in a store are stored when the call returns.
class LogLineQueueStoreTest : public LogLineQueueTest, public testing::WithParamInterface<bool> {};

TEST_P(LogLineQueueStoreTest, ReturnsOnlyOnceEveryLineAcceptedBeforeIsStored) {
  const bool all = GetParam();
  ASSERT_TRUE(Accept("held"));
  std::thread relay = HeldRelay();
  for (const std::string& line : Numbered(0, 3)) Accept(line);
  size_t stored_at_return = 0;
  std::atomic<bool> calling{false};
  std::thread caller([this, all, &stored_at_return, &calling] {
    calling = true;
    if (all) {
      queue_.StoreAll();
    } else {
      queue_.StoreAccepted(false);
    }
    stored_at_return = recorder_.Lines().size();
  });
  // The relay is let go only once the call is on its way, so that the call
  // has lines to wait for.
  EXPECT_TRUE(test::WaitUntil([&calling] { return calling.load(); }));
  recorder_.Open();
  caller.join();
  relay.join();
  EXPECT_EQ(stored_at_return, 4u);
  EXPECT_EQ(queue_.Stored(), queue_.Accepted());
}

INSTANTIATE_TEST_SUITE_P(AllAndAccepted, LogLineQueueStoreTest, testing::Bool());

// Callers on several threads and a relay serving all the while, with a
// queue small enough to wrap many times and to fill: every line is stored
// once, in each caller's order, or counted as dropped.
TEST(LogLineQueueConcurrencyTest, CallersAndARelayAtOnceLoseNothingAndKeepEachCallersOrder) {
  constexpr int kCallers = 4;
  constexpr int kLines = 3000;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kCallers);
  uint64_t dropped = 0;
  std::atomic<bool> woken{false};
  ZoCLogLineQueue queue(
      [&](const Line* lines, size_t count, const Drops& drops) {
        std::lock_guard<std::mutex> guard(mutex);
        dropped += drops.count;
        for (size_t i = 0; i < count; ++i) {
          const std::string line(lines[i].text, lines[i].length);
          seen[line[0] - '0'].push_back(std::stoi(line.substr(2)));
        }
      },
      [&woken] { woken = true; }, 10000, 8192, 1024);
  queue.SetRelayRunning(true);
  std::atomic<int> callers_done{0};
  std::thread relay([&] {
    while (callers_done.load() < kCallers) {
      if (!queue.ServeAsRelay() && !woken.exchange(false)) std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&queue, &callers_done, c] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary, so that records end everywhere in the ring.
        const std::string line =
            std::to_string(c) + " " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.');
        queue.Accept(line.data(), static_cast<uint32_t>(line.size()), i % 500 == 0, false);
      }
      callers_done.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  relay.join();
  queue.StoreAll();

  EXPECT_EQ(queue.Stored(), queue.Accepted());
  uint64_t stored = 0;
  for (int c = 0; c < kCallers; ++c) {
    SCOPED_TRACE(c);
    stored += seen[c].size();
    for (size_t i = 1; i < seen[c].size(); ++i) ASSERT_LT(seen[c][i - 1], seen[c][i]);
  }
  EXPECT_EQ(stored, queue.Accepted());
  EXPECT_EQ(stored + dropped, static_cast<uint64_t>(kCallers) * kLines);
}

}  // namespace
}  // namespace zomirel

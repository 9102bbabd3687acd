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
  explicit LogLineQueueTest(int64_t room_wait_ms = 1000)
      : queue_([this](const Line* l, size_t n, const Drops& d) { recorder_.Store(l, n, d); },
               [this] {
                 offered_ = true;
                 ++offers_;
               },
               room_wait_ms, 10000) {}

  bool Accept(const std::string& line, bool fatal = false) {
    return queue_.Accept(line.data(), static_cast<uint32_t>(line.size()), fatal, false);
  }

  // A first caller becomes the holder and is held inside its store.
  std::thread HeldHolder(const std::string& line) {
    recorder_.Close();
    std::thread holder([this, line] { Accept(line); });
    EXPECT_TRUE(test::WaitUntil([this] { return recorder_.StoresEntered() == 1; }));
    return holder;
  }

  Recorder recorder_;
  std::atomic<bool> offered_{false};
  std::atomic<int> offers_{0};
  ZoCLogLineQueue queue_;
};

TEST_F(LogLineQueueTest, CallersLeaveTheirLinesToABlockedHolderAndAllAreStoredInOrder) {
  std::thread holder = HeldHolder("held");
  std::atomic<bool> returned{false};
  std::thread caller([this, &returned] {
    for (int i = 0; i < 10; ++i) Accept("line " + std::to_string(i));
    returned = true;
  });
  // Every call returned while the holder was still stuck in its store.
  EXPECT_TRUE(test::WaitUntil([&returned] { return returned.load(); }));
  EXPECT_EQ(recorder_.Lines().size(), 0u);
  recorder_.Open();
  caller.join();
  holder.join();

  std::vector<std::string> expected = {"held"};
  for (int i = 0; i < 10; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(recorder_.Lines(), expected);
  EXPECT_EQ(queue_.Stored(), queue_.Accepted());
}

TEST_F(LogLineQueueTest, AFatalLineIsStoredWhenItsCallReturns) {
  std::thread holder = HeldHolder("held");
  bool stored_at_return = false;
  std::thread fatal([this, &stored_at_return] {
    Accept("fatal", true);
    stored_at_return = recorder_.Holds("fatal");
  });
  ASSERT_TRUE(test::WaitUntil([this] { return queue_.Accepted() == 2; }));
  recorder_.Open();
  fatal.join();
  holder.join();
  EXPECT_TRUE(stored_at_return);
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"held", "fatal"}));
  EXPECT_EQ(recorder_.Fatal(), (std::vector<bool>{false, true}));
}

TEST_F(LogLineQueueTest, LinesStayInOrderAcrossTheHandOverToTheRelay) {
  queue_.SetRelayRunning(true);
  std::atomic<bool> stop{false};
  std::thread relay([this, &stop] {
    while (!stop) {
      if (offered_.exchange(false)) queue_.TakeOfferedRole();
      std::this_thread::yield();
    }
  });
  std::thread holder = HeldHolder("held");
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(Accept("line " + std::to_string(i)));
  recorder_.Open();
  holder.join();
  EXPECT_TRUE(test::WaitUntil([this] { return queue_.Stored() == queue_.Accepted(); }));
  stop = true;
  relay.join();

  // The holder stored far more than its share, so it offered the role.
  EXPECT_GT(offers_.load(), 0);
  std::vector<std::string> expected = {"held"};
  for (int i = 0; i < kLines; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(recorder_.Lines(), expected);
}

class LogLineQueueShortWaitTest : public LogLineQueueTest {
 protected:
  LogLineQueueShortWaitTest() : LogLineQueueTest(20) {}
};

TEST_F(LogLineQueueShortWaitTest, AFullQueueDropsALineAfterItsWaitAndTheNextStoreCountsIt) {
  std::thread holder = HeldHolder("held");
  const std::string big(16000, 'b');
  int accepted = 0;
  while (accepted < 10 && Accept(big)) ++accepted;
  // Four lines of 16000 bytes fill what the queue holds; the fifth waits in
  // vain for the blocked holder and is dropped.
  EXPECT_EQ(accepted, 4);
  recorder_.Open();
  holder.join();
  EXPECT_EQ(recorder_.Lines().size(), 5u);
  EXPECT_EQ(recorder_.Dropped(), 1u);

  // Room again: the next line is stored as usual.
  EXPECT_TRUE(Accept("after"));
  EXPECT_EQ(recorder_.Lines().back(), "after");
}

// What a flush and a close rely on: lines queued behind a holder that is
// stuck in a store are stored when the call returns.
class LogLineQueueStoreTest : public LogLineQueueTest,
                              public testing::WithParamInterface<bool> {};

TEST_P(LogLineQueueStoreTest, ReturnsOnlyOnceEveryLineAcceptedBeforeIsStored) {
  const bool all = GetParam();
  std::thread holder = HeldHolder("held");
  for (int i = 0; i < 3; ++i) Accept("line " + std::to_string(i));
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
  // The holder is let go only once the call is on its way, so that the call
  // has lines to wait for.
  EXPECT_TRUE(test::WaitUntil([&calling] { return calling.load(); }));
  recorder_.Open();
  caller.join();
  holder.join();
  EXPECT_EQ(stored_at_return, 4u);
  EXPECT_EQ(queue_.Stored(), queue_.Accepted());
}

INSTANTIATE_TEST_SUITE_P(AllAndAccepted, LogLineQueueStoreTest, testing::Bool());

}  // namespace
}  // namespace zomirel

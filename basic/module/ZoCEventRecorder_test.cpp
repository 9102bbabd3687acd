/*
 * Checks the recorder and the message it hands out: which fields are set, who hears an event and
 * in what order, and when dead listeners go. Most of it uses a recorder made for the single test
 * and a fake clock, so neither listeners nor time carry over. Two tests deal with locking, one by
 * releasing a listener in the middle of a dispatch and one by adding events from several threads.
 * Listeners are registered as weak references, so each test has to keep its own shared pointers
 * alive.
 */
#include "basic/module/ZoCEventRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/module/EventMsg.h"
#include "basic/utils/zog_time_util.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_event_recorder_test {

// Marks a parameter as absent, which differs from a parameter of 0.
constexpr uint32_t kNone = ZoCEventRecorder::kNoParam;

// Locks its own list because the thread test adds events from four threads.
class CollectingListener : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(msg));
  }
  std::vector<EventMsg> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Goes through Events(), and so works on a copy and needs no lock of its own.
  std::vector<uint32_t> EventIds() const {
    std::vector<uint32_t> ids;
    for (const EventMsg& msg : Events()) ids.push_back(msg.eventId());
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventMsg> events_;
};

// Writes down the order in which listeners of one id are called.
class OrderListener : public ZoCEventRecorderListener {
 public:
  // The vector belongs to the test and has to outlive the listener. It is not locked, as events
  // come from the test's thread here.
  OrderListener(std::string name, std::vector<std::string>* order)
      : name_(std::move(name)), order_(order) {}
  void OnEventMsg(EventMsg) override { order_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* order_;
};

// The time state is shared by the process and is cleared on both sides of a test, so a server time
// set in one does not reach the next. Members are built before the constructor body and destroyed
// after the destructor body, so both resets run with the fake clock in place.
class EventRecorderTest : public test::TestWithHome {
 protected:
  EventRecorderTest() { zof_reset_time_state_for_testing(); }
  ~EventRecorderTest() override { zof_reset_time_state_for_testing(); }

  test::FakeClock clock_;
  ZoCEventRecorder recorder_;
};

// A fresh message prints NULL for each field. A set field prints its value even when that is 0 or
// an empty text.
TEST(EventMsgTest, NewMessageHasNothingAndPrintsNull) {
  EventMsg msg;
  EXPECT_FALSE(msg.has_identifier() || msg.has_tinyid() || msg.has_videoStreamType() ||
               msg.has_eventId() || msg.has_param1() || msg.has_param2() || msg.has_eventJson());
  EXPECT_EQ(msg.ToString(),
            "EventMsg:( identifier:NULL tinyid:NULL videoStreamType:NULL eventId:NULL "
            "param1:NULL param2:NULL eventJson:NULL)");

  msg.set_identifier("user_1");
  // The largest 64-bit number, to show that the id is printed unsigned and in full.
  msg.set_tinyid(18446744073709551615ull);
  msg.set_videoStreamType(2);
  msg.set_eventId(4003);
  msg.set_param1(4294967294u);
  msg.set_param2(0);
  msg.set_eventJson("");
  // The timestamp is set too, but the expected text has no place for it.
  msg.set_timestamp(123);
  EXPECT_EQ(msg.ToString(),
            "EventMsg:( identifier:user_1 tinyid:18446744073709551615 videoStreamType:2 "
            "eventId:4003 param1:4294967294 param2:0 eventJson:)");
}

// The two events mirror each other: the first lacks param1 and the stream type, the second lacks
// param2.
TEST_F(EventRecorderTest, EventFieldsFollowTheArguments) {
  auto listener = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("1001", listener);

  recorder_.AddEvent("1001", 4003, kNone, 5, "{\"k\":1}", 0);
  recorder_.AddEvent("1001", 2001, 0, kNone, "", 2);

  const std::vector<EventMsg> events = listener->Events();
  ASSERT_EQ(events.size(), 2u);
  const EventMsg& first = events[0];
  EXPECT_EQ(first.identifier(), "1001");
  EXPECT_TRUE(first.has_identifier());
  EXPECT_EQ(first.eventId(), 4003u);
  EXPECT_FALSE(first.has_param1());
  EXPECT_TRUE(first.has_param2());
  EXPECT_EQ(first.param2(), 5u);
  EXPECT_FALSE(first.has_videoStreamType());
  EXPECT_FALSE(first.has_tinyid());
  EXPECT_EQ(first.eventJson(), "{\"k\":1}");
  // No server time was set, so the stamp equals the start time of the fake clock.
  EXPECT_EQ(first.timestamp(), static_cast<uint64_t>(test::FakeClock::kStartUtcMs));
  EXPECT_NE(first.ToString().find(" param1:NULL param2:5 "), std::string::npos)
      << first.ToString();

  const EventMsg& second = events[1];
  EXPECT_TRUE(second.has_param1());
  EXPECT_EQ(second.param1(), 0u);
  EXPECT_FALSE(second.has_param2());
  EXPECT_TRUE(second.has_videoStreamType());
  EXPECT_EQ(second.videoStreamType(), 2u);
  EXPECT_TRUE(second.has_eventJson()) << "an empty text is still present";
  EXPECT_EQ(second.eventJson(), "");
}

// Puts the server 42000 ms ahead of the local clock and lets 250 ms pass before the event is
// added.
TEST_F(EventRecorderTest, TimeStampIsServerAligned) {
  auto listener = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("u", listener);
  zof_set_server_utc_time(test::FakeClock::kStartUtcMs + 42000);
  clock_.AdvanceMs(250);
  recorder_.AddEvent("u", 1, 0, 0, "", 0);
  ASSERT_EQ(listener->Events().size(), 1u);
  const uint64_t stamp = listener->Events()[0].timestamp();
  EXPECT_EQ(stamp, zof_get_server_utc_time());  // the clock stood still
  // The margin of 41000 leaves 1000 ms of slack below the offset of 42000, yet is far more than
  // the local clock could show.
  EXPECT_GE(stamp, zof_getutctick() + 41000) << "not the local clock";
}

TEST_F(EventRecorderTest, OnlyTheIdsListenersHearAnEvent) {
  auto a = std::make_shared<CollectingListener>();
  auto b = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("a", a);
  recorder_.AddEventListener("b", b);

  // An event for an id without listeners is dropped and does not create an entry for that id, as
  // the last check shows.
  recorder_.AddEvent("nobody", 1, 0, 0, "", 0);
  recorder_.AddEvent("a", 2, 0, 0, "", 0);
  recorder_.AddEvent("b", 3, 0, 0, "", 0);
  EXPECT_EQ(a->EventIds(), std::vector<uint32_t>{2});
  EXPECT_EQ(b->EventIds(), std::vector<uint32_t>{3});
  EXPECT_EQ(recorder_.ListenerCountForTesting("nobody"), 0u);
}

// A repeated registration under one id is dropped, while the same listener under another id is a
// registration of its own.
TEST_F(EventRecorderTest, ListenerRegisteredTwiceHearsOnceAndServesSeveralIds) {
  auto listener = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("x", listener);
  recorder_.AddEventListener("x", listener);
  recorder_.AddEventListener("y", listener);
  EXPECT_EQ(recorder_.ListenerCountForTesting("x"), 1u);

  recorder_.AddEvent("x", 10, 0, 0, "", 0);
  recorder_.AddEvent("y", 20, 0, 0, "", 0);
  EXPECT_EQ(listener->EventIds(), (std::vector<uint32_t>{10, 20}));
}

TEST_F(EventRecorderTest, ListenersAreCalledInRegistrationOrder) {
  std::vector<std::string> order;
  auto first = std::make_shared<OrderListener>("first", &order);
  auto second = std::make_shared<OrderListener>("second", &order);
  auto third = std::make_shared<OrderListener>("third", &order);
  // Registered in an order that matches neither the creation of the listeners nor their names, so
  // sorting by either would fail the test.
  recorder_.AddEventListener("id", second);
  recorder_.AddEventListener("id", first);
  recorder_.AddEventListener("id", third);
  recorder_.AddEvent("id", 1, 0, 0, "", 0);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "third"}));
}

// Goes through the empty id, the empty weak reference and the dead one on adding, then through
// removals that match nothing.
TEST_F(EventRecorderTest, BadArgumentsChangeNothing) {
  auto listener = std::make_shared<CollectingListener>();
  std::weak_ptr<CollectingListener> dead;
  {
    // The inner scope ends the listener's life and leaves a weak reference that once pointed to
    // something, unlike the empty one.
    auto gone = std::make_shared<CollectingListener>();
    dead = gone;
  }
  recorder_.AddEventListener("", listener);
  recorder_.AddEventListener("id", std::weak_ptr<ZoCEventRecorderListener>());
  recorder_.AddEventListener("id", dead);
  EXPECT_EQ(recorder_.ListenerCountForTesting(""), 0u);
  EXPECT_EQ(recorder_.ListenerCountForTesting("id"), 0u);

  recorder_.AddEventListener("id", listener);
  recorder_.RemoveEventListener("", listener);
  recorder_.RemoveEventListener("id", std::weak_ptr<ZoCEventRecorderListener>());
  recorder_.RemoveEventListener("other", listener);
  // A live listener that was never registered: the removal has to compare identity, not merely
  // find the id.
  recorder_.RemoveEventListener("id", std::make_shared<CollectingListener>());
  EXPECT_EQ(recorder_.ListenerCountForTesting("id"), 1u);
}

TEST_F(EventRecorderTest, DeadListenersAreSkippedAndTheirIdsPruned) {
  auto keeper = std::make_shared<CollectingListener>();
  auto mortal = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("shared", keeper);
  recorder_.AddEventListener("shared", mortal);
  recorder_.AddEventListener("alone", mortal);
  // From here on "shared" has one live and one dead listener, and "alone" just a dead one.
  mortal.reset();

  recorder_.AddEvent("shared", 7, 0, 0, "", 0);
  recorder_.AddEvent("alone", 8, 0, 0, "", 0);
  EXPECT_EQ(keeper->EventIds(), std::vector<uint32_t>{7});
  EXPECT_EQ(recorder_.ListenerCountForTesting("alone"), 1u) << "pruned only by a registration";

  // Any registration, under any id, drops ids whose listeners are all gone;
  // an id with one live listener keeps its entries.
  recorder_.AddEventListener("unrelated", keeper);
  EXPECT_EQ(recorder_.ListenerCountForTesting("alone"), 0u);
  // Two entries remain under "shared", the dead one included: pruning works on whole ids, not on
  // single listeners.
  EXPECT_EQ(recorder_.ListenerCountForTesting("shared"), 2u);
}

// The listener taken out first is the later one, so the earlier one has to survive its neighbour's
// removal.
TEST_F(EventRecorderTest, RemovingListenersOneByOneRemovesTheId) {
  auto first = std::make_shared<CollectingListener>();
  auto second = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("id", first);
  recorder_.AddEventListener("id", second);

  recorder_.RemoveEventListener("id", second);
  recorder_.AddEvent("id", 1, 0, 0, "", 0);
  EXPECT_EQ(first->EventIds(), std::vector<uint32_t>{1});
  EXPECT_TRUE(second->Events().empty());
  EXPECT_EQ(recorder_.ListenerCountForTesting("id"), 1u);

  recorder_.RemoveEventListener("id", first);
  EXPECT_EQ(recorder_.ListenerCountForTesting("id"), 0u);
  recorder_.AddEvent("id", 2, 0, 0, "", 0);
  EXPECT_EQ(first->Events().size(), 1u);
}

// A listener whose owner lets go while an event is being handed to it is
// destroyed after the recorder is unlocked, so it may unregister itself.
class SelfRemovingListener : public ZoCEventRecorderListener,
                             public std::enable_shared_from_this<SelfRemovingListener> {
 public:
  // Holds a plain pointer, so the recorder has to outlive the listener, whose destructor still
  // calls it.
  explicit SelfRemovingListener(ZoCEventRecorder* recorder) : recorder_(recorder) {}
  ~SelfRemovingListener() override {
    // Our own weak reference is dead by now; another listener stands in.
    recorder_->RemoveEventListener("id", std::make_shared<CollectingListener>());
  }
  void OnEventMsg(EventMsg) override {
    if (on_event) on_event();
  }
  std::function<void()> on_event;

 private:
  ZoCEventRecorder* recorder_;
};

TEST_F(EventRecorderTest, ListenerReleasedDuringDispatchDiesOutsideTheLock) {
  auto listener = std::make_shared<SelfRemovingListener>(&recorder_);
  recorder_.AddEventListener("id", listener);
  SelfRemovingListener* raw = listener.get();
  // Drops the test's last strong reference from inside the event. The one that the recorder holds
  // for the call then keeps the object alive until the dispatch is over.
  raw->on_event = [&listener] { listener.reset(); };
  recorder_.AddEvent("id", 1, 0, 0, "", 0);  // would deadlock if destroyed under the lock
  EXPECT_EQ(listener, nullptr);
}

// Four threads add 250 events each, 1000 in all. The ids are made as t * 1000 + i, so the last
// thread uses 3000 to 3249 and no two events share one.
TEST_F(EventRecorderTest, EventsFromManyThreadsAllArrive) {
  auto listener = std::make_shared<CollectingListener>();
  recorder_.AddEventListener("busy", listener);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (uint32_t i = 0; i < 250; ++i) recorder_.AddEvent("busy", t * 1000 + i, i, 0, "", 0);
    });
  }
  // Registration goes on while events arrive.
  for (int i = 0; i < 50; ++i) {
    // The listener dies at the end of each round, so the registrations meet ids whose listeners
    // are already gone and have to prune while events are being handed out.
    auto passer = std::make_shared<CollectingListener>();
    recorder_.AddEventListener("passing", passer);
  }
  // The count below is final once the threads are joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listener->Events().size(), 1000u);
}

TEST(EventRecorderInstanceTest, OneRecorderPerProcess) {
  EXPECT_EQ(&ZoCEventRecorder::GetInstance(), &ZoCEventRecorder::GetInstance());
}

}  // namespace
}  // namespace zomirel

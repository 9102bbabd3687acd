/*
 * Covers delivery order, removal, changes made during a post and removal while a call runs on
 * another thread. Most tests use a center of their own, so their observers cannot mix; the last
 * uses the shared one and removes its observer again. The threaded test steers its two threads
 * with promises, so the observer is known to be running when the removal starts.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zomirel::platform {
namespace notification_center_test {

TEST(NotificationCenterTest, PostsSynchronouslyToObserversOfThatNameInOrder) {
  NotificationCenter center;
  std::vector<std::string> calls;
  const std::thread::id poster = std::this_thread::get_id();
  bool on_poster_thread = true;
  center.AddObserver("Path", [&](const Notification& n) {
    // Stays false once any call has come from another thread, so one check after the post is
    // enough.
    on_poster_thread = on_poster_thread && std::this_thread::get_id() == poster;
    calls.push_back("first " + n.user_info.at("Old") + ">" + n.user_info.at("New"));
  });
  center.AddObserver("Other", [&](const Notification&) { calls.push_back("other"); });
  center.AddObserver("Path", [&](const Notification& n) {
    // any_cast throws unless the stored type is exactly int, which the literal 7 assigned below
    // provides.
    calls.push_back("second " + std::to_string(std::any_cast<int>(n.object)));
  });

  Notification n;
  n.name = "Path";
  n.object = 7;
  n.user_info = {{"Old", "/a"}, {"New", "/b"}};
  center.Post(n);
  EXPECT_EQ((std::vector<std::string>{"first /a>/b", "second 7"}), calls);
  EXPECT_TRUE(on_poster_thread);

  calls.clear();
  // A name without observers is no error; the post simply calls nothing.
  center.Post("Nobody");
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(0u, center.AddObserver("", [](const Notification&) {}));
  // A null pointer converts to an empty std::function, which AddObserver refuses with token 0.
  EXPECT_EQ(0u, center.AddObserver("Path", nullptr));
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAndTokensAreSingleUse) {
  NotificationCenter center;
  int calls = 0;
  const auto token = center.AddObserver("N", [&](const Notification&) { ++calls; });
  center.Post("N");
  EXPECT_TRUE(center.RemoveObserver(token));
  center.Post("N");
  EXPECT_EQ(1, calls);
  // The first removal erased the token from the map, so a second one finds nothing.
  EXPECT_FALSE(center.RemoveObserver(token));
  EXPECT_FALSE(center.RemoveObserver(12345));
}

TEST(NotificationCenterTest, ObserversMayChangeTheListDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Declared before the observers because the first one captures them by reference and reads them
  // only when the post runs, after both have been assigned.
  NotificationCenter::Token self = 0, later = 0, added = 0;
  self = center.AddObserver("N", [&](const Notification&) {
    calls.push_back("self");
    EXPECT_TRUE(center.RemoveObserver(self));
    EXPECT_TRUE(center.RemoveObserver(later));
    // The observer goes on using its captures after removing itself; the running post still holds
    // the entry that owns them.
    added = center.AddObserver("N", [&](const Notification&) { calls.push_back("added"); });
  });
  later = center.AddObserver("N", [&](const Notification&) { calls.push_back("later"); });

  center.Post("N");
  // "later" was already collected for this post, but its removed flag is checked just before the
  // call and skips it. "added" was registered after the collection, so it waits for the next post.
  EXPECT_EQ(std::vector<std::string>{"self"}, calls);
  calls.clear();
  center.Post("N");
  EXPECT_EQ(std::vector<std::string>{"added"}, calls);
  EXPECT_NE(0u, added);
}

TEST(NotificationCenterTest, RemoveFromAnotherThreadWaitsForARunningCall) {
  NotificationCenter center;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto token = center.AddObserver("N", [&](const Notification&) {
    // A promise can be set once only, so this observer must be called just once.
    entered.set_value();
    released.wait();
    finished = true;
  });

  std::thread poster([&] { center.Post("N"); });
  // Without this wait the removal could win the race, and the observer would never be called.
  entered.get_future().wait();

  std::promise<bool> removed;
  std::future<bool> remove_result = removed.get_future();
  std::thread remover([&] {
    const bool ok = center.RemoveObserver(token);
    // Reads the flag after the removal has returned, so true proves the observer had finished by
    // then.
    removed.set_value(ok && finished.load());
  });
  // While the observer is held, the removal must not come back.
  EXPECT_EQ(std::future_status::timeout, remove_result.wait_for(std::chrono::milliseconds(200)));
  // Lets the observer finish, which in turn ends the wait inside RemoveObserver.
  release.set_value();
  EXPECT_TRUE(remove_result.get());
  poster.join();
  remover.join();
}

TEST(NotificationCenterTest, DefaultIsOneSharedCenter) {
  EXPECT_EQ(&NotificationCenter::Default(), &NotificationCenter::Default());
  int calls = 0;
  const auto token =
      NotificationCenter::Default().AddObserver("DefaultTest", [&](const Notification&) { ++calls; });
  NotificationCenter::Default().Post("DefaultTest");
  // The shared center outlives this test, while the observer refers to the local counter, so it
  // must be removed here.
  EXPECT_TRUE(NotificationCenter::Default().RemoveObserver(token));
  EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace zomirel::platform

/*
 * Drives the tee by hand, without an engine: a small delegate records what reaches it, an observer
 * with two functions set records what it reads, and both lists are compared after a fixed series
 * of calls. The delegate is then released to check that the tee neither keeps it alive nor needs
 * it.
 */
#include "app/QumoDemoDelegateTee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qumo_demo_delegate_tee_test {

using Method = zomirel::api::QumoCloudDelegate::Method;

// A delegate behind the tee that answers two callbacks.
class Behind : public zomirel::api::QumoImplementing<Behind, zomirel::api::QumoCloudDelegate> {
 public:
  void onError(int32_t code, const std::string& message, const void*) override {
    calls.push_back("onError:" + std::to_string(code) + ":" + message);
  }
  void onEnterRoom(int64_t result) override { calls.push_back("onEnterRoom:" + std::to_string(result)); }
  std::vector<std::string> calls;
};

TEST(QumoDemoDelegateTeeTest, AnswersWhatTheDelegateBehindAnswersAndWhatItReadsAndForwardsBoth) {
  auto behind = std::make_shared<Behind>();
  std::vector<std::string> observed;
  QumoDemoDelegateTee::Observer observer;
  observer.enterRoom = [&](int64_t result) { observed.push_back("enter:" + std::to_string(result)); };
  observer.statistics = [&](const zomirel::api::QumoStatistics& s) { observed.push_back("rtt:" + std::to_string(s.rtt)); };
  QumoDemoDelegateTee tee(behind, observer);

  EXPECT_TRUE(tee.implements(Method::onError));      // behind's
  EXPECT_TRUE(tee.implements(Method::onEnterRoom));  // both
  EXPECT_TRUE(tee.implements(Method::onStatistics)); // the run's
  EXPECT_FALSE(tee.implements(Method::onWarning));   // neither
  EXPECT_FALSE(tee.implements(Method::onUserEnter));

  tee.onEnterRoom(120);
  tee.onError(-1, "lost", nullptr);
  // Answered by neither side, so it must leave no trace in either list.
  tee.onWarning(5, "ignored", nullptr);
  auto statistics = std::make_shared<zomirel::api::QumoStatistics>();
  statistics->rtt = 33;
  // The delegate behind does not answer statistics, so only the observer's list grows.
  tee.onStatistics(statistics);
  EXPECT_EQ(behind->calls, (std::vector<std::string>{"onEnterRoom:120", "onError:-1:lost"}));
  EXPECT_EQ(observed, (std::vector<std::string>{"enter:120", "rtt:33"}));

  // Once the delegate behind is gone only the run's own reading is left.
  behind.reset();
  // The test held the only owner, so the tee's weak pointer is empty from here on.
  EXPECT_FALSE(tee.implements(Method::onError));
  EXPECT_TRUE(tee.implements(Method::onEnterRoom));
  tee.onError(-2, "nobody", nullptr);
  tee.onEnterRoom(7);
  EXPECT_EQ(observed.back(), "enter:7");
}

}  // namespace qumo_demo_delegate_tee_test

/*
 * Checks that a delegate can tell which optional callbacks its class really overrides. Small
 * classes derive through QumoImplementing, which takes the class itself and its base, and
 * implements() is then asked about single Method values. The expected answers cover no overrides,
 * some, inherited ones and values outside the enum.
 */
#include "qumo/QumoDelegateMethods.h"

#include <gtest/gtest.h>

#include "qumo/QumoCloudDelegate.h"

namespace zomirel::api {
namespace qumo_delegate_methods_test {

using M = QumoCloudDelegate::Method;

class Nothing : public QumoImplementing<Nothing, QumoCloudDelegate> {};

class ErrorsAndRoles : public QumoImplementing<ErrorsAndRoles, QumoCloudDelegate> {
 public:
  void onError(int32_t, const std::string&, const void*) override {}
  void onSwitchRole(int32_t, const std::string&) override {}
  void onScreenCaptureStoped(int32_t) override {}
};

// Overrides one method itself and inherits another override from its base.
class Base : public QumoCloudDelegate {
 public:
  void onWarning(int32_t, const std::string&, const void*) override {}
};
// The second argument may be a class that already overrides something, not just the protocol
// itself.
class Derived : public QumoImplementing<Derived, Base> {
 public:
  void onEnterRoom(int64_t) override {}
};

TEST(QumoImplementsTest, AnswersExactlyTheOverriddenMethods) {
  const Nothing nothing;
  const ErrorsAndRoles some;
  // Going through every value also catches a wrong yes for a method that was not overridden.
  for (size_t i = 0; i < QumoCloudDelegate::kMethodCount; ++i) {
    const auto m = static_cast<M>(i);
    EXPECT_FALSE(nothing.implements(m)) << i;
    const bool expected = m == M::onError || m == M::onSwitchRole || m == M::onScreenCaptureStoped;
    EXPECT_EQ(some.implements(m), expected) << i;
  }
  EXPECT_EQ(QumoCloudDelegate::kMethodCount, 44u);
}

TEST(QumoImplementsTest, UnknownMethodValuesAreNotAnswered) {
  const ErrorsAndRoles some;
  // Valid values run from 0 to 43, so 44 is the first one past the end.
  EXPECT_FALSE(some.implements(static_cast<M>(44)));
  EXPECT_FALSE(some.implements(static_cast<M>(-1)));
}

TEST(QumoImplementsTest, OverridesOfAnIntermediateClassCount) {
  const Derived derived;
  EXPECT_TRUE(derived.implements(M::onEnterRoom));
  EXPECT_TRUE(derived.implements(M::onWarning));
  EXPECT_FALSE(derived.implements(M::onError));
}

class LogOnly : public QumoImplementing<LogOnly, QumoLogDelegate> {
 public:
  void onLog(std::string_view, int64_t, std::string_view) override {}
};

// Each protocol has its own Method enum and count.
TEST(QumoImplementsTest, SmallerProtocolsHaveTheirOwnLists) {
  EXPECT_TRUE(LogOnly().implements(QumoLogDelegate::Method::onLog));
  EXPECT_EQ(QumoAudioFrameDelegate::kMethodCount, 5u);
  EXPECT_EQ(QumoVideoFrameDelegate::kMethodCount, 2u);
}

}  // namespace qumo_delegate_methods_test
}  // namespace zomirel::api

/*
 * Checks that guard counts nest on one thread, start afresh on another sharing the same slot, and
 * leave the slot null once the guards are gone. It also checks that a slot's destructor function
 * runs when the thread that set a value ends.
 */
#include "basic/thread/ZoCScopeRecursion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "basic/thread/ZoCTss.h"

namespace zomirel {
namespace zo_c_scope_recursion_test {

TEST(ZoCScopeRecursionTest, CountsNestingPerThread) {
  ZoCTss slot;
  ASSERT_TRUE(slot.valid());
  {
    ZoCScopeRecursion outer(slot);
    EXPECT_EQ(outer.Get(), 1);
    EXPECT_FALSE(outer.CheckLimit(1));
    {
      ZoCScopeRecursion inner(slot);
      EXPECT_EQ(inner.Get(), 2);
      EXPECT_TRUE(inner.CheckLimit(1));

      intptr_t seen_elsewhere = -1;
      std::thread other([&] {
        ZoCScopeRecursion own(slot);
        seen_elsewhere = own.Get();
      });
      other.join();
      EXPECT_EQ(seen_elsewhere, 1);
    }
    EXPECT_EQ(outer.Get(), 1);
  }
  // Two increments and two decrements bring the count back to 0, which is stored as a null
  // pointer.
  EXPECT_EQ(slot.get(), nullptr);
}

std::atomic<int> g_freed{0};

TEST(ZoCTssTest, ValueIsFreedWhenItsThreadEnds) {
  g_freed = 0;
  ZoCTss slot([](void* value) {
    delete static_cast<int*>(value);
    ++g_freed;
  });
  std::thread owner([&] {
    EXPECT_TRUE(slot.set(new int(7)));
    EXPECT_EQ(*static_cast<int*>(slot.get()), 7);
  });
  owner.join();
  EXPECT_EQ(g_freed.load(), 1);
  // Each thread has its own value: this one never set any.
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
}  // namespace zomirel

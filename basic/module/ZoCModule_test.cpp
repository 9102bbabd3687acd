/*
 * Checks ZoCModule against the real status store: registration follows the id, values land under
 * it, and racing id changes leave a single record. The store is shared by the whole process, so
 * each test uses ids of its own.
 */
#include "basic/module/ZoCModule.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "basic/module/ZoCStatusStore.h"

namespace zomirel {
namespace zo_c_module_test {

bool IsRegistered(const std::string& id) {
  return ZoCStatusStore::GetInstance().SnapshotIds().count(id) == 1;
}

TEST(ZoCModule, EmptyIdReleasesTheOldOneAndLeavesTheModuleUnregistered) {
  ZoCModule module;
  EXPECT_EQ(module.getID(), "");
  ASSERT_NE(module.moduleLock(), nullptr);
  module.setID("zomodule-a");
  ASSERT_TRUE(IsRegistered("zomodule-a"));
  ASSERT_TRUE(module.setStatusValue(std::any(3), 1));

  module.setID("");
  EXPECT_EQ(module.getID(), "");
  EXPECT_FALSE(IsRegistered("zomodule-a"));
  // With no id the write is refused, and the read below gives nullopt instead of an empty string.
  EXPECT_FALSE(module.setStatusValue(std::any(3), 1));
  EXPECT_EQ(module.stringValueForKey(1), std::nullopt);
}

TEST(ZoCModule, ValuesGoThroughTheModulesId) {
  {
    ZoCModule module;
    module.setID("zomodule-values");
    EXPECT_TRUE(module.setStatusValue(std::any(0.25f), 10));
    EXPECT_TRUE(module.setStatusValue(std::any(9), 2001, 2));
    EXPECT_TRUE(module.setStatusValue(std::any(std::string("h264")), 11, 7));
    // 0.25 is exact in binary, so widening the float changes nothing and plain equality holds.
    EXPECT_EQ(module.doubleValueForKey(10), 0.25);
    // The same key read as an integer gives 0, not a converted 0.25.
    EXPECT_EQ(module.intValueForKey(10), 0);
    EXPECT_EQ(module.intValueForKey(2001, 2), 9);
    // Pins the combined key: 2 * 1048576 + 2001 = 2099153.
    EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue("zomodule-values", 2099153), 9);
    EXPECT_EQ(module.stringValueForKey(11, 7), std::optional<std::string>("h264"));
    // Without a second key the read uses 0, a different slot from 7. The id is registered, so the
    // answer is an empty string.
    EXPECT_EQ(module.stringValueForKey(11), std::optional<std::string>(""));
    EXPECT_EQ(module.doubleValueForKey(12, 1), 0.0);
  }
  EXPECT_FALSE(IsRegistered("zomodule-values")) << "destruction releases the id";
}

TEST(ZoCModule, ConcurrentIdChangesLeaveOneRegistration) {
  ZoCModule module;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&module, t] {
      for (int i = 0; i < 200; ++i) {
        module.setID("zomodule-race" + std::to_string(t));
        module.setStatusValue(std::any(i), 1);
        // The result is dropped; the call is there to read the id while other threads change it.
        module.getID();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int registered = 0;
  for (int t = 0; t < 4; ++t) registered += IsRegistered("zomodule-race" + std::to_string(t));
  // Every setID stops the previous record before starting its own, so only the last one survives.
  EXPECT_EQ(registered, 1);
  EXPECT_TRUE(IsRegistered(module.getID()));
  module.clearID();
  EXPECT_FALSE(IsRegistered("zomodule-race0") || IsRegistered("zomodule-race1") ||
               IsRegistered("zomodule-race2") || IsRegistered("zomodule-race3"));
}

TEST(ZoCModule, WorksWithoutAModuleLock) {
  ZoCModule module;
  module.setModuleLock(nullptr);
  module.setID("zomodule-nolock");
  EXPECT_EQ(module.mID(), "zomodule-nolock");
  EXPECT_TRUE(IsRegistered("zomodule-nolock"));
  module.setID("");
  EXPECT_FALSE(IsRegistered("zomodule-nolock"));
}

}  // namespace
}  // namespace zomirel

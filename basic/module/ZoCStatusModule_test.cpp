/*
 * Checks how a module's id drives its registration in the process-wide store and how its values
 * are filed there. Tests write through the module and read back through the module, the store or
 * both, which also proves the key layout. Since that store is shared by the whole process, the
 * registered tests use ids of their own and rely on the module's destructor to release them.
 */
#include "basic/module/ZoCStatusModule.h"

#include <gtest/gtest.h>

#include "basic/module/ZoCStatusStore.h"

namespace zomirel {
namespace zo_c_status_module_test {

bool IsRegistered(const std::string& id) {
  return ZoCStatusStore::GetInstance().SnapshotIds().count(id) == 1;
}

TEST(ZoCStatusModule, NumericIdIsItsDecimalText) {
  ZoCStatusModule module;
  EXPECT_EQ(module.GetID(), "");
  module.SetID(UINT64_MAX);
  EXPECT_EQ(module.GetID(), ZoCStatusStore::kLocalMemberId);
  EXPECT_TRUE(module.SetStatusValue(1, int64_t{5}));
  EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue("18446744073709551615", 1), 5);
  // Zero becomes the text "0", which is not empty, so it registers like other numbers.
  module.SetID(uint64_t{0});
  EXPECT_EQ(module.GetID(), "0");
  module.SetID(uint64_t{1234567});
  EXPECT_EQ(module.GetID(), "1234567");
}

TEST(ZoCStatusModule, UnregisteredModuleFilesNothing) {
  ZoCStatusModule module;
  // The module still has the empty id, which has no table, so the store refuses the write.
  EXPECT_FALSE(module.SetStatusValue(1, int64_t{5}));
  EXPECT_FALSE(module.SetStatusValue(1, 2.0));
  EXPECT_FALSE(module.SetStatusValue(1, "x"));
  EXPECT_EQ(module.GetIntValue(1), 0);
}

TEST(ZoCStatusModule, FilesEachTypeUnderTheCompositeKey) {
  ZoCStatusModule module;
  module.SetID("module-files");
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();

  // The literal 77 is an int and goes through the integral template. The packed key is 2 * 1048576
  // + 2001 = 2099153.
  EXPECT_TRUE(module.SetStatusValue(2001, 2, 77));
  EXPECT_EQ(store.GetIntValue("module-files", 2099153), 77);
  EXPECT_EQ(module.GetIntValue(2001, 2), 77);
  EXPECT_EQ(module.GetIntValue(2001), 0);
  EXPECT_EQ(module.MakeKey(2001, 2), 2099153);

  EXPECT_TRUE(module.SetStatusValue(3, 1.5f));
  EXPECT_EQ(module.GetDoubleValue(3), 1.5);
  EXPECT_TRUE(module.SetStatusValue(3, 7, 2.25));
  EXPECT_EQ(module.GetDoubleValue(3, 7), 2.25);
  EXPECT_TRUE(module.SetStatusValue(4, "text"));
  EXPECT_TRUE(module.SetStatusValue(4, 1, std::string("audio")));
  EXPECT_EQ(module.GetStringValue(4), "text");
  EXPECT_EQ(module.GetStringValue(4, 1), "audio");
  EXPECT_TRUE(module.SetStatusValue(5, true));
  EXPECT_EQ(module.GetIntValue(5), 1);
  // The value exceeds the int32 range; widening from unsigned keeps it positive.
  EXPECT_TRUE(module.SetStatusValue(6, uint32_t{4000000000u}));
  EXPECT_EQ(module.GetIntValue(6), 4000000000);
}

TEST(ZoCStatusModule, RegistrationMovesWithTheIdAndEndsWithTheModule) {
  {
    // The inner scope ends the module's life before the last check, which looks for the effect of
    // its destructor.
    ZoCStatusModule first;
    first.SetID("module-old");
    ASSERT_TRUE(first.SetStatusValue(1, 1));
    first.SetID("module-new");
    EXPECT_FALSE(IsRegistered("module-old"));
    EXPECT_TRUE(IsRegistered("module-new"));
    // Only the registration moves: the new id starts with an empty table.
    EXPECT_EQ(first.GetIntValue(1), 0);

    first.SetID("");
    EXPECT_EQ(first.GetID(), "");
    EXPECT_FALSE(IsRegistered("module-new"));

    first.SetID("module-end");
    ASSERT_TRUE(IsRegistered("module-end"));
  }
  EXPECT_FALSE(IsRegistered("module-end")) << "destruction releases the id";
}

TEST(ZoCStatusModule, SharedIdKeepsValuesUntilTheLastModuleLetsGo) {
  ZoCStatusModule writer;
  writer.SetID("module-shared");
  ASSERT_TRUE(writer.SetStatusValue(9, 3.5));
  {
    ZoCStatusModule reader;
    reader.SetID("module-shared");
    EXPECT_EQ(reader.GetDoubleValue(9), 3.5);
    // Two modules hold the id, so this takes the count from 2 to 1 and the table stays.
    writer.ClearID();
    EXPECT_EQ(writer.GetID(), "");
    EXPECT_EQ(reader.GetDoubleValue(9), 3.5);
  }
  EXPECT_FALSE(IsRegistered("module-shared"));
  writer.ClearID();  // a second clear is harmless
}

}  // namespace
}  // namespace zomirel

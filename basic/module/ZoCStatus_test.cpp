/*
 * Tests the access functions that take std::any values and an explicit id. Some tests read back
 * through the same functions, others go straight to the process-wide store to see under which type
 * and key a value was filed. The fixture registers one id around each test, because a write to an
 * unregistered id is refused.
 */
#include "basic/module/ZoCStatus.h"

#include <gtest/gtest.h>

#include <chrono>

#include "basic/module/ZoCStatusStore.h"

namespace zomirel {
namespace zo_c_status_test {

class ZoCStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ZoCStatus::startRecord(kId); }
  void TearDown() override { ZoCStatus::stopRecord(kId); }

  static constexpr const char* kId = "status-class";
};

TEST_F(ZoCStatusTest, ValuesAreFiledByTheirKind) {
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();
  struct Case {
    const char* name;
    std::any value;
    int key;
    int64_t as_int;
    double as_double;
    const char* as_text;
  };
  // Each row names the one getter that should return the value; the other two must give 0, 0.0 or
  // "", since the store never converts between types. Bools count as integers, so true reads 1 as
  // an integer and 0.0 as a double.
  const Case cases[] = {
      {"float", std::any(0.5f), 1, 0, 0.5, ""},
      {"double", std::any(2.75), 2, 0, 2.75, ""},
      {"true", std::any(true), 3, 1, 0.0, ""},
      {"false", std::any(false), 4, 0, 0.0, ""},
      {"int", std::any(-12), 5, -12, 0.0, ""},
      {"long long", std::any(int64_t{1} << 40), 6, int64_t{1} << 40, 0.0, ""},
      {"unsigned short", std::any(static_cast<unsigned short>(65535)), 7, 65535, 0.0, ""},
      {"string", std::any(std::string("abc")), 8, 0, 0.0, "abc"},
      {"C text", std::any(static_cast<const char*>("def")), 9, 0, 0.0, "def"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ZoCStatus::setValue(c.value, kId, c.key)) << c.name;
    EXPECT_EQ(store.GetIntValue(kId, c.key), c.as_int) << c.name;
    EXPECT_EQ(store.GetDoubleValue(kId, c.key), c.as_double) << c.name;
    EXPECT_EQ(store.GetStringValue(kId, c.key), c.as_text) << c.name;
  }
}

TEST_F(ZoCStatusTest, RefusesWhatCannotBeFiled) {
  // A time point is neither arithmetic nor text, so it has no type to be filed as.
  EXPECT_FALSE(ZoCStatus::setValue(std::any(std::chrono::system_clock::now()), kId, 1));
  EXPECT_FALSE(ZoCStatus::setValue(std::any(), kId, 1));
  EXPECT_FALSE(ZoCStatus::setValue(std::any(static_cast<const char*>(nullptr)), kId, 1));
  EXPECT_FALSE(ZoCStatus::setValue(std::any(5), "", 1));
  EXPECT_FALSE(ZoCStatus::setValue(std::any(5), "status-unregistered", 1));
  // Key 1 is still unset after the refused writes above.
  EXPECT_EQ(ZoCStatus::intValueForID(kId, 1), 0);
}

TEST_F(ZoCStatusTest, ReadersDistinguishAnEmptyIdFromAMissingValue) {
  // With a registered id a missing value reads as an empty string; only the empty id gives no
  // string.
  EXPECT_EQ(ZoCStatus::stringValueForID(kId, 40), std::optional<std::string>(""));
  EXPECT_EQ(ZoCStatus::stringValueForID("", 40), std::nullopt);
  EXPECT_EQ(ZoCStatus::intValueForID("", 40), 0);
  EXPECT_EQ(ZoCStatus::doubleValueForID("", 40), 0.0);
}

TEST_F(ZoCStatusTest, StreamTypeSelectsItsOwnValue) {
  // Stream types 2 and 3 give the keys 2099153 and 3147729 for 2001, so the second write does not
  // replace the first.
  ASSERT_TRUE(ZoCStatus::setValue(std::any(100), kId, 2001, 2));
  ASSERT_TRUE(ZoCStatus::setValue(std::any(200), kId, 2001, 3));
  ASSERT_TRUE(ZoCStatus::setValue(std::any(std::string("big")), kId, 2002, 2));
  ASSERT_TRUE(ZoCStatus::setValue(std::any(1.25), kId, 2003, 7));
  EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue(kId, 2099153), 100);
  EXPECT_EQ(ZoCStatus::intValueForID(kId, 2001, 3), 200);
  EXPECT_EQ(ZoCStatus::intValueForID(kId, 2001), 0);
  EXPECT_EQ(ZoCStatus::stringValueForID(kId, 2002, 2), std::optional<std::string>("big"));
  EXPECT_EQ(ZoCStatus::doubleValueForID(kId, 2003, 7), 1.25);
}

}  // namespace
}  // namespace zomirel

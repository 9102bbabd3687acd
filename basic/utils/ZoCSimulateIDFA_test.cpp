/*
 * Checks that the device id is made once, kept in a private file and then answered unchanged
 * through the accessors used here. The fixture supplies a home folder and a fake clock, so the
 * time digits of a new id are known in advance. The id in memory outlives a test, so it must be
 * forgotten before a stored file can have a say.
 */
#include "basic/utils/ZoCSimulateIDFA.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/ZoCSystemUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_simulate_idfa_test {

class ZoCSimulateIDFATest : public test::TestWithHome {
 protected:
  // Dropped on both sides of a test, since an id left in memory would be answered without looking
  // at this test's file.
  ZoCSimulateIDFATest() { ZoCSimulateIDFA::ResetForTesting(); }
  ~ZoCSimulateIDFATest() override { ZoCSimulateIDFA::ResetForTesting(); }

  std::string IdPath() const { return home_.cache() + "/qumo/spuid"; }

  test::FakeClock clock_;
};

TEST_F(ZoCSimulateIDFATest, NewIdIsMadeKeptAndPrivate) {
  const std::string id = ZoCSimulateIDFA::createSimulateIDFA();
  // 2023-11-14 22:13:20.000 UTC is 0x018bcfe56800 ms; the tick 1000000 ms is
  // 0x000f4240; then 32 hex digits of MD5.
  EXPECT_TRUE(std::regex_match(id, std::regex("018bcfe56800000f4240[0-9a-f]{32}"))) << id;
  EXPECT_EQ(ZoCSimulateIDFA::FilePath(), IdPath());
  EXPECT_EQ(test::ReadFile(IdPath()), id);  // no line end
  struct stat info;
  ASSERT_EQ(stat(IdPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An id made now would carry other time digits, so equality shows that the first one was kept.
  clock_.AdvanceMs(5000);
  EXPECT_EQ(ZoCSimulateIDFA::createSimulateIDFA(), id);
  EXPECT_EQ(ZoCSimulateIDFA::createDevUUID("anything"), id);
  EXPECT_EQ(ZoCSystemUtil::getUserId(), id);
  EXPECT_EQ(ZoCSystemUtil::getDevUUID(), id);
}

TEST_F(ZoCSimulateIDFATest, NextProcessReadsTheSameId) {
  const std::string id = ZoCSimulateIDFA::createSimulateIDFA();
  const test::ChildResult result = test::RunInChild([&id] {
    // Drops an id the child may have inherited in memory, so that the answer has to come from the
    // file.
    ZoCSimulateIDFA::ResetForTesting();
    return ZoCSimulateIDFA::createSimulateIDFA() == id ? 0 : 1;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ZoCSimulateIDFATest, StoredContentIsUsedAsItIs) {
  // Whatever its length: the file is the installation's id.
  ASSERT_TRUE(test::WriteFile(IdPath(), "short-id"));
  EXPECT_EQ(ZoCSimulateIDFA::createSimulateIDFA(), "short-id");
  EXPECT_EQ(test::ReadFile(IdPath()), "short-id");
}

TEST_F(ZoCSimulateIDFATest, EmptyOrNonTextFileIsReplaced) {
  for (const std::string& content : {std::string(), std::string("\xff\xfe", 2)}) {
    // Needed in each round, as the id of the round before would hide the new file content.
    ZoCSimulateIDFA::ResetForTesting();
    ASSERT_TRUE(test::WriteFile(IdPath(), content));
    const std::string id = ZoCSimulateIDFA::createSimulateIDFA();
    EXPECT_EQ(id.size(), 52u);
    EXPECT_EQ(test::ReadFile(IdPath()), id);
  }
}

TEST_F(ZoCSimulateIDFATest, ConcurrentFirstCallsAgree) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, sized beforehand, so the vector itself needs no lock.
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] { ids[i] = ZoCSimulateIDFA::createSimulateIDFA(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(test::ReadFile(IdPath()), ids[0]);
}

}  // namespace
}  // namespace zomirel

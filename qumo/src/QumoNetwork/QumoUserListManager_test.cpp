/*
 * Drives a QumoUserListManager with full user lists, single sequenced pushes and full video lists,
 * and checks both the member map it keeps and the changes it reports. The fixture ties three parts
 * together: a listener that records the reports, the manager under test, and a list of the
 * sequences the manager asks for. Sequence order matters throughout, because a push or a video
 * list counts or is ignored by comparison with last_seq(), so the calls inside a test cannot be
 * reordered.
 */
#include "qumo/src/QumoNetwork/QumoUserListManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/service/LoopbackRoomPusher.h"

namespace zomirel {
namespace qumo_user_list_manager_test {

// Stores the reports in arrival order, so a test can count them with changes.size() and tell a
// merge that reported nothing from one that reported a change.
class RecordingUserListListener : public QumoUserListListener {
 public:
  struct Change {
    std::vector<AVUserInfo> entered;
    std::vector<AVUserInfo> exited;
  };
  void onUserListChange(const std::vector<AVUserInfo>& entered,
                        const std::vector<AVUserInfo>& exited) override {
    // Both vectors are copied because the references belong to the caller; the tests read the
    // entries long after the callback has returned.
    changes.push_back(Change{entered, exited});
  }
  std::vector<Change> changes;
};

// The local user's id. The lists below include it on purpose, to show that the own entry is not
// reported as entering or exiting.
constexpr uint64_t kOwn = 7;

// Every change here is made in role 21.
SyncUserState Sync(uint64_t id, const std::string& user, uint32_t action, uint32_t reason = 0) {
  return test::MemberChange(id, user, action, reason, 21);
}

// gtest builds a new fixture for each test, so sequences start over: the first accepted push in
// the tests below carries 1.
class UserListManagerTest : public ::testing::Test {
 protected:
  UserListManagerTest() {
    listener_ = std::make_shared<RecordingUserListListener>();
    // The callback stands in for sending a request: it notes the sequence the manager passes. It
    // captures this, so it must not run once the fixture is gone.
    manager_ = std::make_shared<QumoUserListManager>(
        listener_, std::weak_ptr<IOLooper>(), [this](uint32_t seq) { requested_.push_back(seq); });
    // Without a looper start only keeps the own id.
    manager_->start(kOwn);
  }
  // Returns the manager's result: 1 when the push made a known member exit, 0 in the other cases
  // tried here, including an accepted enter. A 0 therefore does not mean that the push was
  // ignored.
  int Inc(const SyncUserState& s, uint32_t seq) { return manager_->mergeIncSyncUserList(&s, &seq); }

  std::shared_ptr<RecordingUserListListener> listener_;
  std::shared_ptr<QumoUserListManager> manager_;
  std::vector<uint32_t> requested_;
};

TEST_F(UserListManagerTest, FullUserListAddsNewMembersButNeverRemoves) {
  manager_->mergeFullUserList({test::MemberAccount(kOwn, "me", 9), test::MemberAccount(1, "a", 0x09)}, false);
  ASSERT_EQ(listener_->changes.size(), 1u);
  // Two accounts went in but one is reported, since the other is the own id.
  ASSERT_EQ(listener_->changes[0].entered.size(), 1u);
  EXPECT_EQ(listener_->changes[0].entered[0].tinyId, 1u);
  // The entered report carries video state 0 although the account came with state 0x09; the bits
  // are found in members() instead.
  EXPECT_EQ(listener_->changes[0].entered[0].videoState, 0u);
  EXPECT_EQ(manager_->members().at(1).state, 0x09u);
  EXPECT_EQ(manager_->members().at(1).role, QumoUserListManager::kDefaultRole);

  // A list that leaves member 1 out does not make it leave.
  manager_->mergeFullUserList({test::MemberAccount(2, "b", 0)}, false);
  ASSERT_EQ(listener_->changes.size(), 2u);
  EXPECT_TRUE(listener_->changes[1].exited.empty());
  EXPECT_EQ(manager_->members().count(1), 1u);

  // Known members only update; nothing is reported.
  manager_->mergeFullUserList({test::MemberAccount(1, "a", 0x01), test::MemberAccount(2, "b", 0)}, false);
  EXPECT_EQ(listener_->changes.size(), 2u);
  EXPECT_EQ(manager_->members().at(1).state, 0x01u);
}

TEST_F(UserListManagerTest, IncrementalPushesApplyOnlyAtTheNextSequence) {
  EXPECT_EQ(Inc(Sync(1, "a", SyncUserState::kActionEnter), 1), 0);
  EXPECT_EQ(listener_->changes.size(), 1u);
  // The same push again, an older one and a skipped one change nothing.
  EXPECT_EQ(Inc(Sync(2, "b", SyncUserState::kActionEnter), 1), 0);
  // The last sequence is 1 here, so 1 repeats it, 0 is behind it and 3 skips 2. Only 2 would be
  // applied.
  EXPECT_EQ(Inc(Sync(2, "b", SyncUserState::kActionEnter), 0), 0);
  EXPECT_EQ(Inc(Sync(1, "a", SyncUserState::kActionExit), 3), 0);
  EXPECT_EQ(listener_->changes.size(), 1u);
  EXPECT_EQ(manager_->last_seq(), 1u);
  EXPECT_EQ(manager_->members().count(1), 1u);
  // The role comes from the push (21), whereas a member learned from a full user list gets
  // kDefaultRole.
  EXPECT_EQ(manager_->members().at(1).role, 21u);

  // Sets state bits for the exit report to show. The user list has no sequence of its own and
  // leaves last_seq() at 1, which is why the next push is sent as 2.
  manager_->mergeFullUserList({test::MemberAccount(1, "a", 0x08)}, false);
  EXPECT_EQ(Inc(Sync(1, "a", SyncUserState::kActionExit, 5), 2), 1);
  ASSERT_EQ(listener_->changes.back().exited.size(), 1u);
  EXPECT_EQ(listener_->changes.back().exited[0].exitReason, 5u);
  // The exit report carries the state the member had before it was dropped, here the 0x08 from the
  // user list.
  EXPECT_EQ(listener_->changes.back().exited[0].videoState, 0x08u);
  EXPECT_EQ(manager_->members().count(1), 0u);
}

TEST_F(UserListManagerTest, RedundantIncrementalPushesReportNothing) {
  Inc(Sync(1, "a", SyncUserState::kActionEnter), 1);
  const size_t before = listener_->changes.size();
  EXPECT_EQ(Inc(Sync(1, "a", SyncUserState::kActionEnter), 2), 0);  // already known
  EXPECT_EQ(Inc(Sync(9, "z", SyncUserState::kActionExit), 3), 0);   // never known
  EXPECT_EQ(Inc(Sync(kOwn, "me", SyncUserState::kActionExit), 4), 0);
  // Action 7 is neither the enter nor the exit used above; it changes no member, yet its sequence
  // is used up.
  EXPECT_EQ(Inc(Sync(3, "c", 7), 5), 0);
  EXPECT_EQ(listener_->changes.size(), before);
  // Pushes 2 to 5 reported nothing but still moved the sequence. Had one of them not counted, the
  // pushes after it would have been out of step.
  EXPECT_EQ(manager_->last_seq(), 5u);
  EXPECT_EQ(manager_->mergeIncSyncUserList(nullptr, nullptr), 0);
}

TEST_F(UserListManagerTest, FullVideoListRebuildsTheMapWhenNewer) {
  manager_->mergeFullUserList({test::MemberAccount(1, "a", 0x09), test::MemberAccount(2, "b", 0x01), test::MemberAccount(kOwn, "me", 0)},
                              false);
  // Drops the report of the user list, so that index 0 below is the video list's own change.
  listener_->changes.clear();

  ACC_C2S_Rsp_VideoFullList reply;
  reply.uint32_seq = 4;
  reply.rpt_msg_user_state = {Sync(1, "a", 1), Sync(3, "c", 1)};
  std::vector<uint64_t> removed;
  manager_->mergeFullVideoList(reply, &removed);
  // The map held 1, 2 and 7 and the reply names 1 and 3, so 2 and 7 go. The own id is handed back
  // here but is missing from the exited report below.
  EXPECT_EQ(removed, (std::vector<uint64_t>{2, kOwn}));
  ASSERT_EQ(listener_->changes.size(), 1u);
  ASSERT_EQ(listener_->changes[0].entered.size(), 1u);
  EXPECT_EQ(listener_->changes[0].entered[0].tinyId, 3u);
  ASSERT_EQ(listener_->changes[0].exited.size(), 1u);
  EXPECT_EQ(listener_->changes[0].exited[0].tinyId, 2u);
  EXPECT_EQ(listener_->changes[0].exited[0].videoState, 0x01u);
  // A kept member keeps its state bits.
  EXPECT_EQ(manager_->members().at(1).state, 0x09u);
  EXPECT_EQ(manager_->last_seq(), 4u);

  // Not newer, or flagged: ignored.
  for (auto [seq, param2] : {std::pair<uint32_t, uint32_t>{4, 0}, {3, 0}, {9, 1}}) {
    ACC_C2S_Rsp_VideoFullList stale;
    stale.uint32_seq = seq;
    stale.uint32_param2 = param2;
    manager_->mergeFullVideoList(stale, nullptr);
  }
  EXPECT_EQ(manager_->members().size(), 2u);
  EXPECT_EQ(listener_->changes.size(), 1u);

  // A newer full list brings the incremental pushes back in step.
  EXPECT_EQ(Inc(Sync(3, "c", SyncUserState::kActionExit), 5), 1);
}

TEST_F(UserListManagerTest, RequestsSendTheLastSequenceAndStopResetsIt) {
  Inc(Sync(1, "a", SyncUserState::kActionEnter), 1);
  manager_->requestFullList();
  manager_->stop();
  manager_->requestFullList();
  // The first request carries the sequence of the accepted push, the second the 0 that stop() left
  // behind.
  EXPECT_EQ(requested_, (std::vector<uint32_t>{1, 0}));
  manager_->clear();
  EXPECT_TRUE(manager_->members().empty());
}

}  // namespace
}  // namespace zomirel

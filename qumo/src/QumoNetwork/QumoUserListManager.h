// The whole member list of the room: every member the server names, with
// role and state. Full user lists (pushes and the enter-room reply) add
// members; incremental pushes and the full video list, which the manager
// asks for every 10 s, add and remove them. Incremental pushes and full
// video lists share one sequence: an incremental push applies only at the
// last sequence + 1, a full video list only when newer. Every change goes
// to the listener as entered and exited members.
//
// Runs on the work looper alone and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/QumoNetwork/QumoUserListListener.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"
#include "qumo/src/Signaling/MediaControlMessages.h"
#include "qumo/src/Signaling/MembershipMessages.h"

namespace zomirel {

class QumoUserListManager : public std::enable_shared_from_this<QumoUserListManager> {
 public:
  static constexpr int32_t kFullListPeriodMs = 10000;
  static constexpr uint32_t kDefaultRole = 20;
  static constexpr uint32_t kDefaultAction = 1;

  struct Member {
    uint64_t tinyId = 0;
    uint32_t exitReason = 0;
    std::string userId;
    uint32_t role = 0;
    uint32_t action = 0;
    uint32_t state = 0;
  };
  // Asks the server for the full video list since `last_seq`; stands for the
  // signaling client, which the manager does not own.
  using FullListRequest = std::function<void(uint32_t last_seq)>;

  QumoUserListManager(std::weak_ptr<QumoUserListListener> listener,
                      std::weak_ptr<IOLooper> work_looper, FullListRequest request_full_list);
  ~QumoUserListManager();
  QumoUserListManager(const QumoUserListManager&) = delete;
  QumoUserListManager& operator=(const QumoUserListManager&) = delete;

  // Restarts with the own tiny id: the full list is asked for now and every
  // kFullListPeriodMs.
  void start(const uint64_t& own_tiny_id);
  void stop();
  // Empties the member map on the work looper; the sequence stays.
  void clear();
  void resetSeq() { last_seq_ = 0; }
  void requestFullList();

  void mergeFullUserList(const std::vector<UserAccount>& list, bool replace);
  // 1 when a member's exit was applied, else 0.
  int mergeIncSyncUserList(const SyncUserState* record, const uint32_t* sequence);
  // The tiny ids of removed members are appended to `removed`.
  void mergeFullVideoList(const ACC_C2S_Rsp_VideoFullList& reply, std::vector<uint64_t>* removed);

  uint32_t last_seq() const { return last_seq_; }
  const std::map<uint64_t, Member>& members() const { return members_; }

 private:
  void Report(const std::vector<AVUserInfo>& entered, const std::vector<AVUserInfo>& exited);
  static AVUserInfo Record(uint64_t tiny_id, const std::string& user_id, uint32_t state);

  std::weak_ptr<QumoUserListListener> listener_;
  std::weak_ptr<IOLooper> work_looper_;
  FullListRequest request_full_list_;
  uint32_t last_seq_ = 0;
  std::map<uint64_t, Member> members_;
  int32_t request_task_ = -1;
  uint64_t own_tiny_id_ = 0;
};

}  // namespace zomirel

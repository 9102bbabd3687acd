// The room-side pushes and answers of the loopback access server that the
// room tests drive by hand: user-list pushes (0x2102), incremental user
// pushes (0x2108) and QoS pushes (0x2100) to the client that entered, full
// video-list answers (0x210D) to requests the server was told to drop, and
// the status reports (0x2011) the client sent, decoded as the service reads
// them. Everything goes through the server's own socket and key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "service/LoopbackAccessServer.h"

namespace zomirel::test {

// A member as the service lists it in a user-list push.
UserAccount MemberAccount(uint64_t tiny_id, const std::string& user_id, uint32_t state);
// One member's change as an incremental push carries it.
SyncUserState MemberChange(uint64_t tiny_id, const std::string& user_id, uint32_t action,
                           uint32_t exit_reason = 0, uint32_t role = 0);

class LoopbackRoomPusher {
 public:
  static constexpr uint32_t kQosPush = 0x2100;
  static constexpr uint32_t kUserListPush = 0x2102;
  static constexpr uint32_t kIncSyncPush = 0x2108;
  static constexpr uint32_t kVideoFullList = 0x210C;
  static constexpr uint32_t kStatusReport = 0x2011;

  LoopbackRoomPusher(LoopbackAccessServer& server, uint32_t room_num, uint32_t location);

  // To the sender of the first enter-room request, as its room's push.
  bool Push(uint32_t command, uint32_t seq, const ACC_S2C_Req& body);
  // A push whose body is `body_bytes` as they are (for bodies that do not
  // decode).
  bool PushBytes(uint32_t command, uint32_t seq, const std::string& body_bytes);
  bool PushUserList(uint32_t seq, const std::vector<UserAccount>& list);
  bool PushIncSync(uint32_t seq, uint32_t inc_seq, const SyncUserState& state);
  bool PushQos(uint32_t seq, const ACC_S2C_Req_QoS_Push& push);
  // Answers `request` with `body` (its command is the request's + 1).
  bool Answer(const LoopbackAccessServer::Request& request, ACC_C2S_Rsp body);
  // The status reports received so far, in arrival order.
  std::vector<StatusReport> StatusReports() const;
  // The client's answers to pushes of `command`.
  size_t PushAnswerCount(uint32_t command) const;

 private:
  sockaddr_storage Client() const;
  uint64_t ClientTinyId() const;

  LoopbackAccessServer& server_;
  const uint32_t room_num_;
  const uint32_t location_;
};

}  // namespace zomirel::test

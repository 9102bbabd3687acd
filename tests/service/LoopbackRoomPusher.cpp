/*
 * Speaks for the room to a client of the loopback server, and reads back what clients sent from
 * the server's recorded requests. The recipient is not stored: each push looks up the first
 * enter-room request for its address and id, so pushes work only after an entry. The typed pushes
 * fill one part of a body and go through Push, which encodes it, to PushBytes, which adds the
 * head. Answer instead goes to the sender of the request it is given.
 */
#include "tests/service/LoopbackRoomPusher.h"

#include <netinet/in.h>

#include <set>

#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/SignalMirrorCodec.h"

namespace zomirel::test {

UserAccount MemberAccount(uint64_t tiny_id, const std::string& user_id, uint32_t state) {
  UserAccount a;
  a.uint64_tinyid = tiny_id;
  a.str_userid = user_id;
  a.uint32_state = state;
  return a;
}

SyncUserState MemberChange(uint64_t tiny_id, const std::string& user_id, uint32_t action,
                           uint32_t exit_reason, uint32_t role) {
  SyncUserState s;
  s.uint64_tinyid = tiny_id;
  s.str_userid = user_id;
  s.uint32_action = action;
  s.exit_reason = exit_reason;
  s.uint32_role = role;
  return s;
}

namespace {
constexpr uint32_t kEnterRoom = 0x2001;
}  // namespace

LoopbackRoomPusher::LoopbackRoomPusher(LoopbackAccessServer& server, uint32_t room_num,
                                       uint32_t location)
    : server_(server), room_num_(room_num), location_(location) {}

// Takes the first entry, so a later one, by the same client or another, does not change who gets
// the pushes. Without an entry the address is all zeros, which PushBytes rules out before sending.
sockaddr_storage LoopbackRoomPusher::Client() const {
  const auto requests = server_.RequestsOf(kEnterRoom);
  return requests.empty() ? sockaddr_storage{} : requests.front().from;
}

uint64_t LoopbackRoomPusher::ClientTinyId() const {
  const auto requests = server_.RequestsOf(kEnterRoom);
  return requests.empty() ? 0 : requests.front().head.req_head.uint64_tinyid;
}

bool LoopbackRoomPusher::PushBytes(uint32_t command, uint32_t seq, const std::string& body_bytes) {
  // Without an entry there is nobody to address: nothing is sent and the caller gets false.
  if (server_.RequestsOf(kEnterRoom).empty()) return false;
  ACCHead head;
  head.uint32_type = ACCHead::kTypePush;
  head.push_head.uint32_seq = seq;
  head.push_head.uint32_cmd = command;
  head.push_head.uint64_tinyid = ClientTinyId();
  head.push_head.uint32_roomnum = room_num_;
  head.push_head.uint32_locationid = location_;
  return server_.service().SendFrame(0, Client(), MirrorEncodeHead(head), body_bytes);
}

bool LoopbackRoomPusher::Push(uint32_t command, uint32_t seq, const ACC_S2C_Req& body) {
  // The command stands in both the head and the body. Setting it on a copy keeps the two equal and
  // leaves the caller's body as it was.
  ACC_S2C_Req copy = body;
  copy.command = command;
  return PushBytes(command, seq, MirrorEncodePush(copy));
}

bool LoopbackRoomPusher::PushUserList(uint32_t seq, const std::vector<UserAccount>& list) {
  ACC_S2C_Req body;
  body.msg_user_list_push.rpt_msg_user_list = list;
  return Push(kUserListPush, seq, body);
}

// `seq` numbers the push itself and goes into the head; `inc_seq` goes into the body with the
// member's change. A test can vary one without the other.
bool LoopbackRoomPusher::PushIncSync(uint32_t seq, uint32_t inc_seq, const SyncUserState& state) {
  ACC_S2C_Req body;
  body.msg_inc_sync_user_status_push.msg_user_state = state;
  body.msg_inc_sync_user_status_push.uint32_seq = inc_seq;
  return Push(kIncSyncPush, seq, body);
}

bool LoopbackRoomPusher::PushQos(uint32_t seq, const ACC_S2C_Req_QoS_Push& push) {
  ACC_S2C_Req body;
  body.msg_qos_push = push;
  return Push(kQosPush, seq, body);
}

bool LoopbackRoomPusher::Answer(const LoopbackAccessServer::Request& request, ACC_C2S_Rsp body) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  // The reply repeats the request's sequence number and tiny id, and its command is one higher: a
  // 0x210C request is answered as 0x210D.
  head.rsp_head.uint32_seq = request.seq();
  head.rsp_head.uint32_cmd = request.command() + 1;
  head.rsp_head.uint64_tinyid = request.head.req_head.uint64_tinyid;
  body.command = request.command() + 1;
  body.uint32_sdkappid = request.body.uint32_sdkappid;
  return server_.service().SendFrame(0, request.from, MirrorEncodeHead(head),
                                     MirrorEncodeReply(body));
}

std::vector<StatusReport> LoopbackRoomPusher::StatusReports() const {
  // A report sent again (its answer late on a loaded machine) keeps its
  // sequence number: it counts once.
  std::vector<StatusReport> reports;
  std::set<uint32_t> seen;
  for (const auto& request : server_.RequestsOf(kStatusReport)) {
    // body_read is tested first, so a report that could not be read does not use up its sequence
    // number. Readable reports numbered 7, 8, 7 give two entries.
    if (request.body_read && seen.insert(request.seq()).second) {
      reports.push_back(request.body.msg_status_report);
    }
  }
  return reports;
}

size_t LoopbackRoomPusher::PushAnswerCount(uint32_t command) const {
  size_t count = 0;
  for (const auto& request : server_.Requests()) {
    // An answer carries the push's command plus one: for kQosPush, 0x2100, this counts 0x2101.
    // Unlike StatusReports, it does not drop repeats, so an answer received twice counts twice.
    if (request.head_read && request.head.uint32_type == ACCHead::kTypePushAnswer &&
        request.head.push_rsp_head.uint32_cmd == command + 1) {
      ++count;
    }
  }
  return count;
}

}  // namespace zomirel::test

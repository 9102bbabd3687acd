/*
 * Takes in custom-message frames, finds the sender in the shared room state by its address, and
 * decides under the mutex whether a message is lost, new or a repeat. The sender is then answered,
 * and a new message is pushed to the others in the room. The drop count, the seen messages, the
 * push numbers and the records are guarded by the mutex, while frames are built and sent after it
 * is released.
 */
#include "service/LoopbackCustomMessageRelay.h"

#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "service/SignalMirrorCodec.h"

namespace zomirel::test {

LoopbackCustomMessageRelay::LoopbackCustomMessageRelay(LoopbackService& service,
                                                       std::shared_ptr<LoopbackRoomState> rooms,
                                                       size_t socket_index)
    : service_(service), rooms_(std::move(rooms)), socket_index_(socket_index) {}

// Replaces what is left of an earlier count; zero or less drops nothing.
void LoopbackCustomMessageRelay::DropNext(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drops_ = count;
}

std::vector<LoopbackCustomMessageRelay::Relayed> LoopbackCustomMessageRelay::relayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relayed_;
}

size_t LoopbackCustomMessageRelay::push_answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return push_answers_;
}

void LoopbackCustomMessageRelay::TakeFrame(const MsgHead& head, const std::string& body,
                                           const sockaddr_storage& from) {
  if (head.uint32_cmd == kMessagePushAnswer) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++push_answers_;
    return;
  }
  if (head.uint32_cmd == kMessage) OnMessage(head, body, from);
}

void LoopbackCustomMessageRelay::OnMessage(const MsgHead& head, const std::string& body,
                                           const sockaddr_storage& from) {
  const std::optional<LoopbackRoomState::Member> sender = rooms_->MemberAt(from);
  // The address and the tiny id in the head must name the same member, or the message gets no
  // answer.
  if (!sender || sender->tiny_id != head.uint64_tinyid) return;
  ACC_C2S_Req request;
  request.command = kMessage;
  if (!MirrorDecodeRequest(body, &request)) return;

  bool pass_on = false;
  uint32_t first_push_seq = 0;
  std::vector<LoopbackRoomState::Member> receivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A dropped message returns before it enters seen_, so a later resend of it still counts as
    // new and is passed on.
    if (drops_ > 0) {
      --drops_;
      return;
    }
    // emplace reports whether the triple was new: sender 7, command 1, message 5 gives true the
    // first time and false for each resend.
    pass_on = seen_.emplace(sender->tiny_id, head.uint32_cmdid, head.uint32_msgseq).second;
    if (pass_on) {
      receivers = rooms_->Others(sender->room_num, sender->tiny_id);
      // Reserves one push number per receiver while the lock is held, so two messages never share
      // numbers. With push_seq_ at 4 and three receivers, the pushes take 5, 6 and 7 and push_seq_
      // ends at 7.
      first_push_seq = push_seq_ + 1;
      push_seq_ += static_cast<uint32_t>(receivers.size());
      Relayed relayed;
      relayed.sender = sender->tiny_id;
      relayed.cmd_id = head.uint32_cmdid;
      relayed.msg_seq = head.uint32_msgseq;
      relayed.data = request.msg_custom_cmd_msg.str_data;
      relayed.reliable = head.uint8_reliable != 0;
      relayed.ordered = head.uint8_ordered != 0;
      relayed.receivers = receivers.size();
      relayed_.push_back(relayed);
    }
  }

  // The answer carries the request's numbers; the result is in the head.
  ACCHead answer;
  answer.uint32_type = ACCHead::kTypeCustomMessage;
  MsgHead& reply = answer.msg_head;
  // Copies the whole request head first; the command and result are set after it, or the copy
  // would overwrite them.
  reply = head;
  reply.uint32_cmd = kMessageReply;
  reply.int32_result = 0;
  ACC_C2S_Rsp reply_body;
  reply_body.command = kMessageReply;
  reply_body.uint32_sdkappid = request.uint32_sdkappid;
  reply_body.msg_custom_cmd_msg.uint64_param1 = sender->tiny_id;
  reply_body.msg_custom_cmd_msg.uint32_param2 = head.uint32_cmdid;
  reply_body.msg_custom_cmd_msg.uint32_param3 = head.uint32_msgseq;
  service_.SendFrame(socket_index_, from, MirrorEncodeHead(answer), MirrorEncodeReply(reply_body));

  // A repeat ends here, after its answer went out, so the sender can stop resending.
  if (!pass_on) return;
  uint32_t push_seq = first_push_seq;
  for (const LoopbackRoomState::Member& member : receivers) {
    ACCHead push;
    push.uint32_type = ACCHead::kTypeCustomMessage;
    MsgHead& out = push.msg_head;
    out.uint32_cmdid = head.uint32_cmdid;
    out.uint32_seq = push_seq++;
    out.uint32_cmd = kMessagePush;
    out.uint64_tinyid = sender->tiny_id;
    out.uint32_roomid = head.uint32_roomid;
    // Room number and location are the receiver's own, unlike the room id, which is taken from the
    // sender's head.
    out.uint32_roomnum = member.room_num;
    out.uint32_locationid = member.location_id;
    out.uint8_reliable = head.uint8_reliable;
    out.uint8_ordered = head.uint8_ordered;
    out.uint32_msgseq = head.uint32_msgseq;
    ACC_S2C_Req push_body;
    push_body.command = kMessagePush;
    push_body.uint32_sdkappid = request.uint32_sdkappid;
    push_body.msg_custom_cmd_msg_push.str_data = request.msg_custom_cmd_msg.str_data;
    service_.SendFrame(socket_index_, member.address, MirrorEncodeHead(push),
                       MirrorEncodePush(push_body));
  }
}

}  // namespace zomirel::test

// The custom-message side of a loopback access server: a member's message
// (0x2401, head type 5) is answered with 0x2402 and passed on as a 0x2403
// push to every other member of the sender's room, with the sender's tiny
// id, command id, message number and flags in the push's head. A copy the
// sender resends (its answer was lost) is answered again but not passed on
// twice. The members' answers to pushes (0x2404) are only counted.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "qumo/src/Signaling/ACCHead.h"
#include "service/LoopbackRoomState.h"
#include "service/LoopbackService.h"

namespace zomirel::test {

class LoopbackCustomMessageRelay {
 public:
  static constexpr uint32_t kMessage = 0x2401;
  static constexpr uint32_t kMessageReply = 0x2402;
  static constexpr uint32_t kMessagePush = 0x2403;
  static constexpr uint32_t kMessagePushAnswer = 0x2404;

  // One message as the relay passed it on.
  struct Relayed {
    uint64_t sender = 0;
    uint32_t cmd_id = 0;
    uint32_t msg_seq = 0;
    std::string data;
    bool reliable = false;
    bool ordered = false;
    // The members it was pushed to.
    size_t receivers = 0;
  };

  LoopbackCustomMessageRelay(LoopbackService& service, std::shared_ptr<LoopbackRoomState> rooms,
                             size_t socket_index = 0);

  // A frame with a custom-message head from `from`; `body` is its plain
  // body. Messages from a client that is no member are dropped unanswered.
  void TakeFrame(const MsgHead& head, const std::string& body, const sockaddr_storage& from);

  // The next `count` messages are lost on the way in: neither answered nor
  // passed on.
  void DropNext(int count);

  std::vector<Relayed> relayed() const;
  size_t push_answers() const;

 private:
  void OnMessage(const MsgHead& head, const std::string& body, const sockaddr_storage& from);

  LoopbackService& service_;
  std::shared_ptr<LoopbackRoomState> rooms_;
  const size_t socket_index_;

  mutable std::mutex mutex_;
  int drops_ = 0;
  uint32_t push_seq_ = 0;
  // Sender, command id, message number of what was passed on.
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> seen_;
  std::vector<Relayed> relayed_;
  size_t push_answers_ = 0;
};

}  // namespace zomirel::test

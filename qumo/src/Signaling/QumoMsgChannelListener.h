// What the custom-message channel reports to the room core: the outcome of
// each sent message and each received message, in order and without repeats.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct ZoSMsgItem {
  uint32_t cmd_id = 0;
  uint32_t seq = 0;
  std::string data;
  // Wall-clock ms.
  uint64_t recv_time = 0;
  uint64_t tiny_id = 0;
  // Left empty by the channel; the room core fills the two texts.
  std::string user_id;
  bool reliable = false;
  bool ordered = false;
  std::string room_id;
  // Messages skipped before this one; only an ordered message delivered
  // after a gap has any.
  uint32_t lost_count = 0;

  friend bool operator==(const ZoSMsgItem&, const ZoSMsgItem&) = default;
};

class QumoMsgChannelListener {
 public:
  virtual void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                        const std::string& message) = 0;
  virtual void onRecvCustomCmdMsg(const ZoSMsgItem& item) = 0;

 protected:
  // Held weakly by the channel, never deleted through this interface.
  ~QumoMsgChannelListener() = default;
};

}  // namespace zomirel

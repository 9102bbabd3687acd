// Room membership as the service announces it, for clients that no test
// drives: after every change in a room (a member entered, quit, changed the
// streams it publishes, or went silent) each member of that room gets the
// room's whole user list (0x2102) from the access server. A member's state
// bits are those its own set-video-receive request (0x2015) last gave; until
// it sends one, those of the streams the relay has had media of, looked at
// on each of its heartbeats.
// Time is the arrival time the server stamped on each request; nothing here
// reads a clock or runs a thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "service/LoopbackAccessServer.h"

namespace zomirel::test {

class LoopbackRoomDirectory {
 public:
  static constexpr uint32_t kUserListPush = 0x2102;
  // A member that sent nothing for this long is gone (a client in a room
  // sends a heartbeat every 500 ms and gives up on the room after about 9 s).
  static constexpr int64_t kSilentMs = 15000;

  // Watches `server`'s answered requests from now on; `server` outlives it.
  explicit LoopbackRoomDirectory(LoopbackAccessServer& server);
  ~LoopbackRoomDirectory();
  LoopbackRoomDirectory(const LoopbackRoomDirectory&) = delete;
  LoopbackRoomDirectory& operator=(const LoopbackRoomDirectory&) = delete;

  // What the server answered; public so a test can feed requests directly.
  void OnAnswered(const LoopbackAccessServer::Request& request);
  // The list the members of `room_num` were last sent, in tiny-id order.
  std::vector<UserAccount> ListOf(uint32_t room_num) const;

 private:
  struct Member {
    std::string user_id;
    uint32_t room_num = 0;
    uint32_t location_id = 0;
    uint32_t state = 0;
    // The member said what it publishes; the relay's view no longer counts.
    bool stated = false;
    sockaddr_storage address = {};
    int64_t last_ms = 0;
  };

  // Under the lock: the rooms whose members changed go into `changed`.
  void DropSilent(int64_t now_ms, std::vector<uint32_t>* changed);
  std::vector<UserAccount> ListLocked(uint32_t room_num) const;
  void PushRoom(uint32_t room_num);

  LoopbackAccessServer& server_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Member> members_;
  uint32_t push_seq_ = 0;
};

}  // namespace zomirel::test

// Who is in which room of the loopback service: the access server enters a
// client when it grants the enter-room request and takes it out when the
// client quits; the media relay reads it to know who may send media and who
// gets it. A member is known by the address its room channel sends from.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zomirel::test {

class LoopbackRoomState {
 public:
  struct Member {
    uint64_t tiny_id = 0;
    uint32_t room_num = 0;
    uint32_t location_id = 0;
    sockaddr_storage address = {};
  };

  // Enters the member at its address. A member that was at another address
  // (a client that re-entered from a new socket) is moved, not doubled.
  void Enter(const Member& member);
  void Leave(const sockaddr_storage& address);
  void Clear();

  std::optional<Member> MemberAt(const sockaddr_storage& address) const;
  std::optional<Member> Find(uint32_t room_num, uint64_t tiny_id) const;
  // The members of `room_num` other than `tiny_id`.
  std::vector<Member> Others(uint32_t room_num, uint64_t tiny_id) const;
  std::vector<Member> Members() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Member> members_;
};

}  // namespace zomirel::test

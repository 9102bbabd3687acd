/*
 * Keeps one map from a member's socket address, written as text, to the member, with every access
 * under one mutex. Lookups return copies, so what a caller holds does not change when another
 * thread enters or removes a member. Finding by address uses the map's key, while finding by room
 * and tiny id walks all members.
 */
#include "service/LoopbackRoomState.h"

#include "service/UdpServerSocket.h"

namespace zomirel::test {

void LoopbackRoomState::Enter(const Member& member) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = members_.begin(); it != members_.end();) {
    // Both must match: member 202 of room 7 coming from a new port loses its old entry, but an
    // entry of 202 in room 9 at another address stays.
    const bool same = it->second.tiny_id == member.tiny_id &&
                      it->second.room_num == member.room_num;
    it = same ? members_.erase(it) : std::next(it);
  }
  // Replaces whoever was at this address, in whatever room, so an address stands for one member at
  // a time.
  members_[AddressText(member.address)] = member;
}

void LoopbackRoomState::Leave(const sockaddr_storage& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An address that is not in the map is no error; nothing changes.
  members_.erase(AddressText(address));
}

void LoopbackRoomState::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  members_.clear();
}

std::optional<LoopbackRoomState::Member> LoopbackRoomState::MemberAt(
    const sockaddr_storage& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = members_.find(AddressText(address));
  if (found == members_.end()) return std::nullopt;
  return found->second;
}

std::optional<LoopbackRoomState::Member> LoopbackRoomState::Find(uint32_t room_num,
                                                                 uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [address, member] : members_) {
    if (member.room_num == room_num && member.tiny_id == tiny_id) return member;
  }
  return std::nullopt;
}

std::vector<LoopbackRoomState::Member> LoopbackRoomState::Others(uint32_t room_num,
                                                                 uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Member> others;
  for (const auto& [address, member] : members_) {
    if (member.room_num == room_num && member.tiny_id != tiny_id) others.push_back(member);
  }
  return others;
}

std::vector<LoopbackRoomState::Member> LoopbackRoomState::Members() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Member> all;
  for (const auto& [address, member] : members_) all.push_back(member);
  return all;
}

}  // namespace zomirel::test

/*
 * Keeps a list of who is in which room by watching the requests the access server has answered,
 * and pushes a room's full user list to its members when that list may have changed. OnAnswered
 * drives it all: under the mutex it drops silent members, applies the request and collects the
 * affected room numbers, then calls PushRoom for them once the lock is released. No timer runs
 * here, so a silent member stays listed until some later request arrives.
 */
#include "service/LoopbackRoomDirectory.h"

#include <algorithm>

#include "qumo/src/Signaling/ACCHead.h"
#include "service/SignalMirrorCodec.h"

namespace zomirel::test {
namespace {

constexpr uint32_t kDirectoryEnterRoom = 0x2001;
constexpr uint32_t kDirectoryQuit = 0x200D;
constexpr uint32_t kDirectorySetVideoReceive = 0x2015;
constexpr uint32_t kDirectoryHeartBeat = 0x2003;

// The state bits of a member that sends media of these stream types.
uint32_t PublishedBits(const std::vector<uint32_t>& stream_types) {
  // Types 1 and 3 together give 0x08 | 0x02 = 0x0A; a type outside the four adds nothing.
  uint32_t bits = 0;
  for (uint32_t type : stream_types) {
    bits |= type == 1 ? 0x08u : type == 2 ? 0x01u : type == 3 ? 0x02u : type == 7 ? 0x04u : 0u;
  }
  return bits;
}

}  // namespace

LoopbackRoomDirectory::LoopbackRoomDirectory(LoopbackAccessServer& server) : server_(server) {
  // The callback captures this, so the destructor has to clear it, and the server must outlive the
  // directory.
  server_.SetAnsweredObserver([this](const LoopbackAccessServer::Request& request) { OnAnswered(request); });
}

LoopbackRoomDirectory::~LoopbackRoomDirectory() { server_.SetAnsweredObserver(nullptr); }

void LoopbackRoomDirectory::OnAnswered(const LoopbackAccessServer::Request& request) {
  const uint64_t tiny_id = request.head.req_head.uint64_tinyid;
  std::vector<uint32_t> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs before the lookup, since erasing could invalidate found. A sender that was itself
    // silent too long is gone by then, so its heartbeat does not revive it.
    DropSilent(request.arrival_ms, &changed);
    auto found = members_.find(tiny_id);
    switch (request.command()) {
      case kDirectoryEnterRoom: {
        const auto entered = server_.rooms().MemberAt(request.from);
        // Enter counts only if the server's rooms hold this address under the same id; otherwise
        // no member is created.
        if (!entered || entered->tiny_id != tiny_id) break;
        Member& member = members_[tiny_id];
        // A member that comes back into another room leaves the old one.
        if (member.room_num != 0 && member.room_num != entered->room_num) changed.push_back(member.room_num);
        member.user_id = request.body.msg_enter_room.str_userid;
        member.room_num = entered->room_num;
        member.location_id = entered->location_id;
        member.address = request.from;
        member.last_ms = request.arrival_ms;
        changed.push_back(member.room_num);
        break;
      }
      case kDirectoryQuit:
        if (found == members_.end()) break;
        changed.push_back(found->second.room_num);
        members_.erase(found);
        break;
      case kDirectorySetVideoReceive:
        if (found == members_.end()) break;
        found->second.last_ms = request.arrival_ms;
        for (const VideoReceive& entry : request.body.msg_set_video_receive.rpt_msg_video_receive) {
          if (entry.uint64_tinyid != tiny_id) continue;
          // Set even when the flags are unchanged: from here on heartbeats no longer derive the
          // state from the relayed streams.
          found->second.stated = true;
          if (entry.uint32_recv_flags == found->second.state) continue;
          found->second.state = entry.uint32_recv_flags;
          changed.push_back(found->second.room_num);
        }
        break;
      case kDirectoryHeartBeat:
        if (found == members_.end()) break;
        found->second.last_ms = request.arrival_ms;
        if (!found->second.stated) {
          const uint32_t published = PublishedBits(server_.relay().StreamTypesOf(tiny_id));
          if (published != found->second.state) {
            found->second.state = published;
            changed.push_back(found->second.room_num);
          }
        }
        break;
      default:
        if (found != members_.end()) found->second.last_ms = request.arrival_ms;
        break;
    }
  }
  // std::unique removes only adjacent duplicates, hence the sort: 7, 5, 7 becomes 5, 7 and each
  // room gets one push. PushRoom locks mutex_ itself, so it must run outside the block above.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (uint32_t room_num : changed) PushRoom(room_num);
}

// The caller holds mutex_. A gap of exactly kSilentMs still counts as alive.
void LoopbackRoomDirectory::DropSilent(int64_t now_ms, std::vector<uint32_t>* changed) {
  for (auto it = members_.begin(); it != members_.end();) {
    if (now_ms - it->second.last_ms <= kSilentMs) {
      ++it;
      continue;
    }
    // Its media stops being relayed too.
    server_.rooms().Leave(it->second.address);
    changed->push_back(it->second.room_num);
    it = members_.erase(it);
  }
}

// The caller holds mutex_, which is not recursive; ListOf is the variant that locks.
std::vector<UserAccount> LoopbackRoomDirectory::ListLocked(uint32_t room_num) const {
  std::vector<UserAccount> list;
  for (const auto& [tiny_id, member] : members_) {
    if (member.room_num != room_num) continue;
    UserAccount account;
    account.uint64_tinyid = tiny_id;
    account.str_userid = member.user_id;
    account.uint32_state = member.state;
    list.push_back(account);
  }
  return list;
}

std::vector<UserAccount> LoopbackRoomDirectory::ListOf(uint32_t room_num) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListLocked(room_num);
}

void LoopbackRoomDirectory::PushRoom(uint32_t room_num) {
  // Copies, so that sending needs no lock. List, recipients and sequence number come from one
  // locked section and therefore match.
  std::vector<std::pair<uint64_t, Member>> targets;
  ACC_S2C_Req body;
  body.command = kUserListPush;
  uint32_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body.msg_user_list_push.rpt_msg_user_list = ListLocked(room_num);
    for (const auto& [tiny_id, member] : members_) {
      if (member.room_num == room_num) targets.emplace_back(tiny_id, member);
    }
    // One counter serves all rooms, so a member can see gaps in the numbers; a room left empty
    // uses one up without sending a frame.
    seq = ++push_seq_;
  }
  // The body is the same for everyone and is encoded once; only the head differs per member.
  const std::string body_bytes = MirrorEncodePush(body);
  for (const auto& [tiny_id, member] : targets) {
    ACCHead head;
    head.uint32_type = ACCHead::kTypePush;
    head.push_head.uint32_seq = seq;
    head.push_head.uint32_cmd = kUserListPush;
    head.push_head.uint64_tinyid = tiny_id;
    head.push_head.uint32_roomnum = member.room_num;
    head.push_head.uint32_locationid = member.location_id;
    server_.service().SendFrame(0, member.address, MirrorEncodeHead(head), body_bytes);
  }
}

}  // namespace zomirel::test

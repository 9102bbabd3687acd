/*
 * Feeds hand-built requests to a LoopbackRoomDirectory and checks both the list it keeps and the
 * pushes that reach two real UDP peers. Time is only the number put in each request's arrival_ms,
 * so the silence limit is tested without waiting. The fixture keeps the order the directory relies
 * on: the server's room state changes first, then the directory hears of the request. The last
 * test leaves the directory out and runs a live server, to show that removing its observer blocks
 * while the observer is being called.
 */
#include "service/LoopbackRoomDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "service/MediaPacket.h"
#include "tests/support/LoopbackPeer.h"

namespace zomirel::test {
namespace loopback_room_directory_test {

constexpr uint32_t kRoom = 7;
constexpr uint32_t kOtherRoom = 9;
constexpr uint32_t kLocation = 3;
// Alice's id is the lower one, so she comes first in the expected lists, which are in tiny-id
// order.
constexpr uint64_t kAlice = 101;
constexpr uint64_t kBob = 202;

// The push head of the next frame `peer` receives, or a head of type 0.
ACCHead NextPushHead(LoopbackUdpPeer& peer) {
  ACCHead head;
  std::string wire;
  sockaddr_storage from = {};
  std::string head_bytes;
  std::string body;
  // Each call takes one frame off the peer's socket, so a test has to read the pushes of earlier
  // changes before it can see that of a later one.
  if (!peer.Receive(&wire, &from) || !SplitFrame(wire, &head_bytes, &body)) return head;
  std::vector<uint8_t> bytes(head_bytes.begin(), head_bytes.end());
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  // A decode that fails midway may have set some fields; a fresh head makes sure the caller sees
  // type 0.
  if (!ACCHead::Decode(&head, &in)) head = ACCHead();
  return head;
}

class LoopbackRoomDirectoryTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with a server or
  // peer that did not open.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(alice_.ok());
    ASSERT_TRUE(bob_.ok());
  }

  static LoopbackAccessServer::Request Request(uint32_t command, uint64_t tiny_id, const LoopbackUdpPeer& from,
                                               int64_t at_ms) {
    LoopbackAccessServer::Request request;
    request.head.uint32_type = 1;
    request.head.req_head.uint32_cmd = command;
    request.head.req_head.uint64_tinyid = tiny_id;
    request.body.command = command;
    // The peer's own address, so that what the directory sends to this member arrives where
    // NextPushHead reads.
    request.from = from.address();
    request.arrival_ms = at_ms;
    return request;
  }
  // As the server answers an entry: the room state first, then the observer.
  void Enter(uint64_t tiny_id, const std::string& user, const LoopbackUdpPeer& from, int64_t at_ms,
             uint32_t room = kRoom) {
    // Without this the directory would take the request for a refused entry and ignore it, as the
    // end of EnteringAnotherRoomLeavesTheFirst shows.
    server_.rooms().Enter({tiny_id, room, kLocation, from.address()});
    auto request = Request(0x2001, tiny_id, from, at_ms);
    request.body.msg_enter_room.str_userid = user;
    directory_.OnAnswered(request);
  }
  // `tiny_id` sends the request and `entry_id` is the member the entry speaks of; the flags become
  // the sender's listed state only when the two are equal.
  void SetState(uint64_t tiny_id, uint64_t entry_id, uint32_t flags, const LoopbackUdpPeer& from, int64_t at_ms) {
    auto request = Request(0x2015, tiny_id, from, at_ms);
    VideoReceive entry;
    entry.uint64_tinyid = entry_id;
    entry.uint32_recv_flags = flags;
    request.body.msg_set_video_receive.rpt_msg_video_receive.push_back(entry);
    directory_.OnAnswered(request);
  }
  // "tiny:user:state" per listed member.
  std::vector<std::string> List(uint32_t room = kRoom) const {
    // The state is written in decimal: bob with flags 0x09 gives "202:bob:9".
    std::vector<std::string> out;
    for (const UserAccount& a : directory_.ListOf(room)) {
      out.push_back(std::to_string(a.uint64_tinyid) + ":" + a.str_userid + ":" + std::to_string(a.uint32_state));
    }
    return out;
  }

  LoopbackAccessServer server_{"127.0.0.1"};
  // Declared after server_ and so destroyed before it, which the directory needs because it holds
  // a reference to the server.
  LoopbackRoomDirectory directory_{server_};
  LoopbackUdpPeer alice_;
  LoopbackUdpPeer bob_;
};

TEST_F(LoopbackRoomDirectoryTest, EveryChangeSendsTheWholeListToEachMemberOfTheRoom) {
  Enter(kAlice, "alice", alice_, 0);
  // The member that enters gets the list too, even when it is alone in the room.
  ACCHead push = NextPushHead(alice_);
  EXPECT_EQ(push.uint32_type, ACCHead::kTypePush);
  EXPECT_EQ(push.push_head.uint32_cmd, LoopbackRoomDirectory::kUserListPush);
  EXPECT_EQ(push.push_head.uint64_tinyid, kAlice);
  EXPECT_EQ(push.push_head.uint32_roomnum, kRoom);
  EXPECT_EQ(push.push_head.uint32_locationid, kLocation);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0"}));

  Enter(kBob, "bob", bob_, 100);
  // The head names the member the push is sent to, not the one whose change caused it.
  EXPECT_EQ(NextPushHead(alice_).push_head.uint64_tinyid, kAlice);
  EXPECT_EQ(NextPushHead(bob_).push_head.uint64_tinyid, kBob);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0", "202:bob:0"}));

  // A member's own entry in its receive settings is what it publishes; an
  // entry for another member is not.
  SetState(kBob, kAlice, 0x0F, bob_, 200);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0", "202:bob:0"}));
  // The sender's own entry counts: 0x09 shows as state 9, while alice's 0x0F above left both
  // states at 0.
  SetState(kBob, kBob, 0x09, bob_, 300);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0", "202:bob:9"}));
  EXPECT_EQ(NextPushHead(alice_).push_head.uint32_cmd, LoopbackRoomDirectory::kUserListPush);
  EXPECT_EQ(NextPushHead(bob_).push_head.uint32_cmd, LoopbackRoomDirectory::kUserListPush);

  // Bob's quit request takes him off the list, and alice, who stays, is told of it.
  directory_.OnAnswered(Request(0x200D, kBob, bob_, 400));
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0"}));
  EXPECT_EQ(NextPushHead(alice_).push_head.uint32_cmd, LoopbackRoomDirectory::kUserListPush);
}

TEST_F(LoopbackRoomDirectoryTest, AMemberThatFellSilentLeavesTheListAndTheRelay) {
  Enter(kAlice, "alice", alice_, 0);
  Enter(kBob, "bob", bob_, 0);
  // Alice's heartbeats keep her in; bob sends nothing more.
  directory_.OnAnswered(Request(0x2003, kAlice, alice_, LoopbackRoomDirectory::kSilentMs));
  // Bob was last heard at 0, so his silence is exactly 15000 ms here; the limit itself still
  // counts as present.
  EXPECT_EQ(List().size(), 2u);
  // At 15001 ms bob is over the limit. No timer finds this out: it is alice's request that makes
  // the directory look for silent members. She stays, as her last request was 1 ms earlier.
  directory_.OnAnswered(Request(0x2003, kAlice, alice_, LoopbackRoomDirectory::kSilentMs + 1));
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0"}));
  // The directory also takes a silent member out of the server's room state, so the relay no
  // longer finds one at bob's address.
  EXPECT_FALSE(server_.rooms().MemberAt(bob_.address()));
  EXPECT_TRUE(server_.rooms().MemberAt(alice_.address()));
}

TEST_F(LoopbackRoomDirectoryTest, EnteringAnotherRoomLeavesTheFirst) {
  Enter(kAlice, "alice", alice_, 0);
  Enter(kBob, "bob", bob_, 0);
  // The directory keeps one record per tiny id, so entering room 9 moves bob out of room 7 with no
  // quit request in between.
  Enter(kBob, "bob", bob_, 100, kOtherRoom);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0"}));
  EXPECT_EQ(List(kOtherRoom), (std::vector<std::string>{"202:bob:0"}));
  // An entry the room state did not take (a refused one) changes nothing.
  auto refused = Request(0x2001, 303, alice_, 200);
  // 303 was never put into the room state. Alice's address is there, but under 101, so the entry
  // does not match and no list changes.
  directory_.OnAnswered(refused);
  EXPECT_EQ(List(), (std::vector<std::string>{"101:alice:0"}));
}

// The directory is called on the access server's thread and may end while
// the server still answers (the demo service ends it before the server
// stops): taking the observer away waits for a call in progress.
TEST(LoopbackAccessServerObserverTest, TakingTheObserverAwayWaitsForTheCallInProgress) {
  LoopbackAccessServer server("127.0.0.1");
  ASSERT_TRUE(server.Start());
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  // Stays inside the call until the test sets `release`. The wait gives up the mutex, so the test
  // can see `inside` meanwhile; the 30 s limit ends the call if the release never comes.
  server.SetAnsweredObserver([&](const LoopbackAccessServer::Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    inside = false;
    changed.notify_all();
  });

  // An entry request, plain, as a client's first one is before its key.
  ACCHead head;
  head.uint32_type = ACCHead::kTypeRequest;
  head.req_head.uint32_seq = 1;
  head.req_head.uint32_cmd = 0x2001;
  head.req_head.uint64_tinyid = kAlice;
  head.req_head.uint32_roomnum = kRoom;
  head.req_head.uint32_locationid = kLocation;
  ACC_C2S_Req body;
  body.command = 0x2001;
  body.msg_enter_room.str_userid = "alice";
  std::vector<uint8_t> head_bytes(1024);
  std::vector<uint8_t> body_bytes(4096);
  PbBuffer h{head_bytes.data(), static_cast<uint32_t>(head_bytes.size()), 0};
  PbBuffer b{body_bytes.data(), static_cast<uint32_t>(body_bytes.size()), 0};
  ASSERT_TRUE(ACCHead::Encode(head, &h));
  ASSERT_TRUE(ACC_C2S_Req::Encode(body, &b));
  LoopbackUdpPeer peer;
  ASSERT_TRUE(peer.ok());
  // The buffers are larger than the messages; only the first `position` bytes were written and
  // belong in the frame.
  ASSERT_TRUE(peer.SendTo(MakeFrame(std::string(reinterpret_cast<char*>(h.data), h.position),
                                    std::string(reinterpret_cast<char*>(b.data), b.position)),
                          server.Address()));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Taking the observer away proves something only once the server's thread is inside the call.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }

  std::atomic<bool> taken{false};
  std::atomic<bool> taken_while_inside{false};
  std::thread taker([&] {
    // Has to block until the observer returns. If it came back early, the observer would still be
    // waiting with the mutex free, and `inside` would be read as true below.
    server.SetAnsweredObserver(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    taken_while_inside = inside;
    taken = true;
    changed.notify_all();
  });
  {
    // Bounded: with the call still running the taker cannot get through.
    std::unique_lock<std::mutex> lock(mutex);
    // When the server behaves, `taken` stays false and this waits the full second before the
    // release; an early return of the taker ends the wait at once.
    changed.wait_for(lock, std::chrono::seconds(1), [&] { return taken.load(); });
    release = true;
    changed.notify_all();
  }
  taker.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(taken_while_inside);
  server.Stop();
}

}  // namespace loopback_room_directory_test
}  // namespace zomirel::test

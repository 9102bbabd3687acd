#include "service/LoopbackMediaRelay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "service/LoopbackAccessServer.h"
#include "service/MediaPacket.h"
#include "service/ServiceDatagramCipher.h"
#include "service/SignalMirrorCodec.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackPeer.h"

namespace zomirel::test {
namespace loopback_media_relay_test {

constexpr uint32_t kRoom = 4242;
constexpr uint32_t kLocation = 77;

// A member's socket with its own key, speaking to the relay's service as a
// client's room channel does.
struct Client {
  explicit Client(uint64_t id, uint8_t key_byte) : tiny_id(id) {
    key.key = std::string(16, static_cast<char>(key_byte));
    key.tag_length = 16;
  }
  uint64_t tiny_id;
  SessionKey key;
  LoopbackUdpPeer socket;

  bool Send(const std::string& plain, const sockaddr_storage& to) {
    const auto sealed = ServiceDatagramCipher::Seal(plain, key);
    return sealed && socket.SendTo(*sealed, to);
  }
  // The next datagram, opened with this client's key.
  std::string Next() {
    std::string wire;
    sockaddr_storage from;
    if (!socket.Receive(&wire, &from)) return std::string();
    const auto plain = ServiceDatagramCipher::Open(wire, key);
    return plain ? *plain : std::string();
  }
};

std::string Media(uint64_t tiny_id, uint32_t number, uint8_t stream_type = 2,
                  uint16_t packet_type = 1009, const std::string& body = "payload") {
  MediaPacketFields f;
  f.sequence = number;
  f.packet_type = packet_type;
  f.tiny_id = tiny_id;
  f.room_id = kRoom;
  f.location_id = kLocation;
  f.stream_value = number;
  f.frame_time_ms = 1000 + number;
  f.stream_type = stream_type;
  f.body = body;
  return ToString(MakeUdtV3(f));
}

struct V2 {
  bool ok = false;
  MediaDatagram head;
  uint64_t tiny_id = 0;
  std::string payload;
};

V2 ReadV2(const std::string& bytes) {
  V2 out;
  out.ok = bytes.size() > 17 && bytes[0] == 0x02 &&
           UdtPkgParser::ReadMediaDatagram(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size(), &out.head) == UdtPkgParser::kMediaOk &&
           !out.head.form3;
  if (!out.ok) return out;
  for (int i = 0; i < 8; ++i) out.tiny_id = out.tiny_id << 8 | static_cast<uint8_t>(bytes[9 + i]);
  out.payload.assign(reinterpret_cast<const char*>(out.head.payload), out.head.payload_length);
  return out;
}

// A receiver's retransmission request (0x200F) for `numbers` of a
// sender's big video.
ACC_C2S_Req AskFor(uint64_t sender, std::vector<uint32_t> numbers) {
  ACC_C2S_Req ask;
  ask.command = 0x200F;
  ArqReq entry;
  entry.uint64_tinyid = sender;
  entry.uint32_stream_type = 2;
  entry.rpt_uint32_seq = std::move(numbers);
  ask.msg_arq.rpt_msg_arq.push_back(entry);
  return ask;
}

std::string Request(const Client& client, uint32_t seq, const ACC_C2S_Req& body) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeRequest;
  head.req_head.uint32_seq = seq;
  head.req_head.uint32_cmd = body.command;
  head.req_head.uint64_tinyid = client.tiny_id;
  head.req_head.uint32_roomnum = kRoom;
  head.req_head.uint32_locationid = kLocation;
  std::vector<uint8_t> head_bytes(1024), body_bytes(4096);
  PbBuffer h{head_bytes.data(), static_cast<uint32_t>(head_bytes.size()), 0};
  PbBuffer b{body_bytes.data(), static_cast<uint32_t>(body_bytes.size()), 0};
  EXPECT_TRUE(ACCHead::Encode(head, &h));
  EXPECT_TRUE(ACC_C2S_Req::Encode(body, &b));
  return MakeFrame(std::string(reinterpret_cast<char*>(h.data), h.position),
                   std::string(reinterpret_cast<char*>(b.data), b.position));
}

// The head and decoded body of a frame the relay sent.
struct Frame {
  bool ok = false;
  ACCHead head;
  ACC_C2S_Rsp reply;
  ACC_S2C_Req push;
};

Frame ReadFrame(const std::string& bytes) {
  Frame out;
  std::string head, body;
  if (!SplitFrame(bytes, &head, &body)) return out;
  std::vector<uint8_t> h(head.begin(), head.end()), b(body.begin(), body.end());
  PbBuffer hb{h.data(), static_cast<uint32_t>(h.size()), 0};
  PbBuffer bb{b.data(), static_cast<uint32_t>(b.size()), 0};
  if (!ACCHead::Decode(&out.head, &hb)) return out;
  if (out.head.uint32_type == ACCHead::kTypeReply) {
    out.reply.command = out.head.rsp_head.uint32_cmd;
    out.ok = ACC_C2S_Rsp::Decode(&out.reply, &bb);
  } else if (out.head.uint32_type == ACCHead::kTypePush) {
    out.push.command = out.head.push_head.uint32_cmd;
    out.ok = ACC_C2S_Req::Decode(&out.push, &bb);
  }
  return out;
}

class LoopbackMediaRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    relay_ = std::make_unique<LoopbackMediaRelay>(service_, rooms_, 0,
                                                  LoopbackMediaRelay::Options{false});
    relay_->Start(true);
    for (Client* c : {&alice_, &bob_, &carol_, &dave_}) {
      ASSERT_TRUE(c->socket.ok());
      service_.SetClientKey(c->socket.address(), c->key);
    }
    // Dave sits in another room.
    Join(alice_);
    Join(bob_);
    Join(carol_);
    Join(dave_, kRoom + 1);
  }
  void TearDown() override {
    relay_->Stop();
    service_.Stop();
  }
  void Join(const Client& c, uint32_t room = kRoom) {
    LoopbackRoomState::Member m;
    m.tiny_id = c.tiny_id;
    m.room_num = room;
    m.location_id = kLocation;
    m.address = c.socket.address();
    rooms_->Enter(m);
  }
  sockaddr_storage To() { return service_.SocketAddress(0); }
  // Until the relay has taken `count` media datagrams from members (and
  // done with them), or refused `refused`; bounded.
  template <typename Done>
  static bool WaitFor(Done done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  bool Taken(uint64_t count) {
    return WaitFor([&] { return relay_->stats().received >= count; });
  }

  FakeClock clock_;
  LoopbackService service_;
  std::shared_ptr<LoopbackRoomState> rooms_ = std::make_shared<LoopbackRoomState>();
  std::unique_ptr<LoopbackMediaRelay> relay_;
  Client alice_{101, 0xA1}, bob_{102, 0xB2}, carol_{103, 0xC3}, dave_{104, 0xD4};
  Client stranger_{105, 0xE5};
};

TEST_F(LoopbackMediaRelayTest, MediaOfAMemberReachesTheOthersOfItsRoomInForm2UnderTheirKeys) {
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 7, 2, 1009, "frame bytes"), To()));
  for (Client* c : {&bob_, &carol_}) {
    const V2 got = ReadV2(c->Next());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(alice_.tiny_id, got.tiny_id);
    EXPECT_EQ(1010, got.head.packet_type);
    EXPECT_EQ(7u, got.head.packet_number);
    EXPECT_EQ(2, got.head.control.stream_type);
    EXPECT_EQ(1007u, got.head.control.timestamp);
    EXPECT_EQ("frame bytes", got.payload);
  }
  // Nothing back to the sender, nothing into another room.
  EXPECT_EQ(0u, relay_->SentTo(alice_.socket.address()));
  EXPECT_EQ(0u, relay_->SentTo(dave_.socket.address()));
  // Parity packets pass with their relayed type.
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 1, 2, 1011), To()));
  EXPECT_EQ(1012, ReadV2(bob_.Next()).head.packet_type);
}

TEST_F(LoopbackMediaRelayTest, MediaThatIsNotAMembersOwnIsRefused) {
  struct Case {
    const char* name;
    Client* from;
    std::string plain;
    bool sealed;
  };
  service_.SetClientKey(stranger_.socket.address(), stranger_.key);
  const std::vector<Case> cases = {
      {"not in a room", &stranger_, Media(stranger_.tiny_id, 1), true},
      {"another member's tiny id", &alice_, Media(bob_.tiny_id, 1), true},
      {"stream type 0", &alice_, Media(alice_.tiny_id, 1, 0), true},
      {"stream type 5", &alice_, Media(alice_.tiny_id, 1, 5), true},
      {"a packet type the relay does not know", &alice_, Media(alice_.tiny_id, 1, 2, 420), true},
      {"not under the member's key", &alice_, Media(alice_.tiny_id, 1), false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sealed ? c.from->Send(c.plain, To()) : c.from->socket.SendTo(c.plain, To()));
    ++refused;
    EXPECT_TRUE(WaitFor([&] { return relay_->stats().refused >= refused; }));
  }
  for (Client* c : {&alice_, &bob_, &carol_, &dave_}) EXPECT_EQ(0u, relay_->SentTo(c->socket.address()));
}

TEST_F(LoopbackMediaRelayTest, RetransmissionRequestsAreServedFromTheStoreOrAskedOfTheSender) {
  for (uint32_t n : {10u, 11u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 2), To()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadV2(bob_.Next()).ok);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadV2(carol_.Next()).ok);

  // Bob lost 11; 12 never reached the service.
  ACC_C2S_Req ask = AskFor(alice_.tiny_id, {11, 12});
  ASSERT_TRUE(bob_.Send(Request(bob_, 55, ask), To()));

  const V2 resent = ReadV2(bob_.Next());
  ASSERT_TRUE(resent.ok);
  EXPECT_EQ(1014, resent.head.packet_type);
  EXPECT_EQ(11u, resent.head.packet_number);
  const Frame reply = ReadFrame(bob_.Next());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(0x2010u, reply.head.rsp_head.uint32_cmd);
  EXPECT_EQ(55u, reply.head.rsp_head.uint32_seq);
  ASSERT_EQ(1u, reply.reply.msg_arq.rpt_msg_arq.size());
  const ArqRsp& answer = reply.reply.msg_arq.rpt_msg_arq[0];
  EXPECT_EQ(alice_.tiny_id, answer.uint64_tinyid);
  EXPECT_EQ(2u, answer.uint32_stream_type);
  const std::vector<ArqSeq> expected = {{11, LoopbackMediaRelay::kArqResent},
                                        {12, LoopbackMediaRelay::kArqNotHeld}};
  EXPECT_EQ(expected, answer.rpt_msg_seq);

  // Alice is asked for 12 alone, on her own tiny id and room.
  const Frame push = ReadFrame(alice_.Next());
  ASSERT_TRUE(push.ok);
  EXPECT_EQ(0x2106u, push.head.push_head.uint32_cmd);
  EXPECT_EQ(alice_.tiny_id, push.head.push_head.uint64_tinyid);
  EXPECT_EQ(kRoom, push.head.push_head.uint32_roomnum);
  ASSERT_EQ(1u, push.push.msg_arq_push.rpt_msg_arq.size());
  EXPECT_EQ(std::vector<uint32_t>{12}, push.push.msg_arq_push.rpt_msg_arq[0].rpt_uint32_seq);

  // Her resent copy is new to the store, so every other member gets it; Bob
  // asked for it and gets it marked as resent.
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 12, 2, 1013), To()));
  const V2 to_bob = ReadV2(bob_.Next());
  EXPECT_EQ(12u, to_bob.head.packet_number);
  EXPECT_EQ(1014, to_bob.head.packet_type);
  EXPECT_EQ(12u, ReadV2(carol_.Next()).head.packet_number);
  // A second copy of a packet the store has goes to nobody who did not ask.
  const auto before = relay_->stats();
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 12, 2, 1013), To()));
  ASSERT_TRUE(Taken(before.received + 1));
  EXPECT_EQ(before.relayed, relay_->stats().relayed);
  EXPECT_EQ(1u, relay_->stats().asked_of_sender);
}

TEST_F(LoopbackMediaRelayTest, AGapInASendersNumbersIsAskedOfTheSenderBeforeAnyReceiverAsks) {
  // Video 7, 8, then 11: 9 and 10 are asked; audio wraps at 16 bits.
  for (uint32_t n : {7u, 8u, 11u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 2), To()));
  for (uint32_t n : {65534u, 1u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 1), To()));
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> asked;
  for (int i = 0; i < 2; ++i) {
    const Frame push = ReadFrame(alice_.Next());
    ASSERT_TRUE(push.ok);
    ASSERT_EQ(0x2106u, push.head.push_head.uint32_cmd);
    for (const ArqReq& r : push.push.msg_arq_push.rpt_msg_arq) {
      asked.emplace_back(r.uint32_stream_type, r.rpt_uint32_seq);
    }
  }
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> expected = {
      {2, {9, 10}}, {1, {65535, 0}}};
  EXPECT_EQ(expected, asked);
  EXPECT_EQ(4u, relay_->stats().asked_of_sender);

  // A late original fills its gap. A receiver asking soon after gets 9 from
  // the store and makes no second push for 10.
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 9, 2), To()));
  ASSERT_TRUE(Taken(6));
  auto ask_for = [&](std::vector<uint32_t> numbers) {
    ACC_C2S_Req ask = AskFor(alice_.tiny_id, std::move(numbers));
    return bob_.Send(Request(bob_, 5, ask), To());
  };
  ASSERT_TRUE(ask_for({9, 10}));
  Frame reply;
  for (int i = 0; i < 10 && !reply.ok; ++i) reply = ReadFrame(bob_.Next());
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(1u, reply.reply.msg_arq.rpt_msg_arq.size());
  const std::vector<ArqSeq> statuses = {{9, LoopbackMediaRelay::kArqResent},
                                        {10, LoopbackMediaRelay::kArqNotHeld}};
  EXPECT_EQ(statuses, reply.reply.msg_arq.rpt_msg_arq[0].rpt_msg_seq);
  EXPECT_EQ(4u, relay_->stats().asked_of_sender);
}

// A stream's first packet to arrive is the third of its frame: the two sent
// before it are a gap as well. Another stream's first packet, the first of
// its frame, asks for nothing.
TEST_F(LoopbackMediaRelayTest, TheFirstFramesPacketsBeforeTheFirstArrivalAreAskedOfTheSender) {
  // Index 2 of 4 raw packets and 1 parity, no extension items.
  const std::string third = std::string("\x02\x04\x01\x00\x01\x01", 6) + "bytes";
  const std::string first = std::string("\x00\x04\x01\x00\x01\x01", 6) + "bytes";
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 12, 3, 1009, first), To()));
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 12, 2, 1009, third), To()));
  const Frame push = ReadFrame(alice_.Next());
  ASSERT_TRUE(push.ok);
  ASSERT_EQ(0x2106u, push.head.push_head.uint32_cmd);
  ASSERT_EQ(1u, push.push.msg_arq_push.rpt_msg_arq.size());
  EXPECT_EQ(2u, push.push.msg_arq_push.rpt_msg_arq[0].uint32_stream_type);
  EXPECT_EQ((std::vector<uint32_t>{10, 11}), push.push.msg_arq_push.rpt_msg_arq[0].rpt_uint32_seq);
  EXPECT_EQ(2u, relay_->stats().asked_of_sender);
}

// Parity packets are numbered apart from media packets: a parity packet
// with the number a receiver waits for is not the packet it waits for.
TEST_F(LoopbackMediaRelayTest, AParityPacketOfTheSameNumberDoesNotAnswerAWait) {
  ACC_C2S_Req ask = AskFor(alice_.tiny_id, {10});
  ASSERT_TRUE(bob_.Send(Request(bob_, 1, ask), To()));
  const Frame push = ReadFrame(alice_.Next());
  ASSERT_TRUE(push.ok);
  EXPECT_EQ(1u, relay_->stats().asked_of_sender);

  EXPECT_EQ(1u, ReadFrame(bob_.Next()).head.rsp_head.uint32_seq);

  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 10, 2, 1011), To()));
  EXPECT_EQ(1012, ReadV2(bob_.Next()).head.packet_type);
  // Asked again at once: the ask of a moment ago stands, so no new push.
  ASSERT_TRUE(bob_.Send(Request(bob_, 2, ask), To()));
  const Frame reply = ReadFrame(bob_.Next());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(2u, reply.head.rsp_head.uint32_seq);
  ASSERT_EQ(1u, reply.reply.msg_arq.rpt_msg_arq.size());
  EXPECT_EQ((std::vector<ArqSeq>{{10, LoopbackMediaRelay::kArqNotHeld}}),
            reply.reply.msg_arq.rpt_msg_arq[0].rpt_msg_seq);
  EXPECT_EQ(1u, relay_->stats().asked_of_sender);
  // The resent media packet then reaches Bob, marked as resent.
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 10, 2, 1013), To()));
  const V2 resent = ReadV2(bob_.Next());
  ASSERT_TRUE(resent.ok);
  EXPECT_EQ(10u, resent.head.packet_number);
  EXPECT_EQ(1014, resent.head.packet_type);
}

// A packet asked of the sender is not asked again while its resend may still
// be on the way: a receiver asking for it sooner than the round trip to the
// sender (measured from an earlier resend) and the margin makes no push.
TEST_F(LoopbackMediaRelayTest, APacketIsAskedOfTheSenderAgainOnlyAfterItsRoundTrip) {
  for (uint32_t n : {7u, 8u, 10u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 2), To()));
  ASSERT_TRUE(ReadFrame(alice_.Next()).ok);  // asked for 9
  constexpr int64_t kRoundTrip = 60;
  clock_.AdvanceMs(kRoundTrip);
  ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, 9, 2, 1013), To()));
  for (uint32_t n : {11u, 13u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 2), To()));
  ASSERT_TRUE(Taken(6));
  EXPECT_EQ(2u, relay_->stats().asked_of_sender);  // 9, then 12

  ACC_C2S_Req ask = AskFor(alice_.tiny_id, {12});
  const int64_t hold = kRoundTrip + LoopbackMediaRelay::kRoundTripMarginMs;
  static_assert(kRoundTrip + LoopbackMediaRelay::kRoundTripMarginMs >
                LoopbackMediaRelay::kAskAgainMs);
  clock_.AdvanceMs(hold - 1);
  ASSERT_TRUE(bob_.Send(Request(bob_, 1, ask), To()));
  ASSERT_TRUE(WaitFor([&] { return relay_->stats().arq_requests >= 1; }));
  EXPECT_EQ(2u, relay_->stats().asked_of_sender);
  clock_.AdvanceMs(1);
  ASSERT_TRUE(bob_.Send(Request(bob_, 2, ask), To()));
  ASSERT_TRUE(WaitFor([&] { return relay_->stats().arq_requests >= 2; }));
  EXPECT_EQ(3u, relay_->stats().asked_of_sender);
}

TEST_F(LoopbackMediaRelayTest, WithGapAskingTurnedOffOnlyAReceiversRequestReachesTheSender) {
  relay_->Stop();
  LoopbackMediaRelay::Options options;
  options.pump_thread = false;
  options.ask_gaps_at_once = false;
  relay_ = std::make_unique<LoopbackMediaRelay>(service_, rooms_, 0, options);
  relay_->Start(true);
  for (uint32_t n : {7u, 8u, 11u}) ASSERT_TRUE(alice_.Send(Media(alice_.tiny_id, n, 2), To()));
  ASSERT_TRUE(Taken(3));
  EXPECT_EQ(0u, relay_->stats().asked_of_sender);
  EXPECT_EQ(0u, relay_->SentTo(alice_.socket.address()));

  ACC_C2S_Req ask = AskFor(alice_.tiny_id, {10});
  ASSERT_TRUE(bob_.Send(Request(bob_, 3, ask), To()));
  const Frame push = ReadFrame(alice_.Next());
  ASSERT_TRUE(push.ok);
  ASSERT_EQ(1u, push.push.msg_arq_push.rpt_msg_arq.size());
  EXPECT_EQ(std::vector<uint32_t>{10}, push.push.msg_arq_push.rpt_msg_arq[0].rpt_uint32_seq);
  EXPECT_EQ(1u, relay_->stats().asked_of_sender);
}

TEST_F(LoopbackMediaRelayTest, KeyFrameRequestsAndAcknowledgementsReachTheSenderAsPushes) {
  ACC_C2S_Req ask;
  ask.command = 0x200B;
  ask.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  ask.msg_iframe.rpt_msg_iframe = {StreamKey{alice_.tiny_id, 2}, StreamKey{carol_.tiny_id, 7}};
  ASSERT_TRUE(bob_.Send(Request(bob_, 9, ask), To()));
  const Frame reply = ReadFrame(bob_.Next());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(0x200Cu, reply.head.rsp_head.uint32_cmd);
  for (Client* sender : {&alice_, &carol_}) {
    const Frame push = ReadFrame(sender->Next());
    ASSERT_TRUE(push.ok);
    EXPECT_EQ(0x2104u, push.head.push_head.uint32_cmd);
    EXPECT_EQ(1u, push.push.msg_iframe_push.uint32_type);
    ASSERT_EQ(1u, push.push.msg_iframe_push.rpt_msg_iframe.size());
    EXPECT_EQ(sender->tiny_id, push.push.msg_iframe_push.rpt_msg_iframe[0].uint64_tinyid);
  }

  ask.msg_iframe = ACC_C2S_Req_IFrame();
  ask.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeRpsAck;
  RpsAck ack;
  ack.uint64_tinyid = alice_.tiny_id;
  ack.uint32_stream_type = 2;
  ack.uint32_gop_index = 3;
  ack.uint32_frame_index = 4;
  ack.bytes_mask = 0x8001;
  ask.msg_iframe.rpt_msg_rps_ack = {ack};
  ASSERT_TRUE(bob_.Send(Request(bob_, 10, ask), To()));
  ASSERT_TRUE(ReadFrame(bob_.Next()).ok);
  const Frame push = ReadFrame(alice_.Next());
  ASSERT_TRUE(push.ok);
  EXPECT_EQ(2u, push.push.msg_iframe_push.uint32_type);
  ASSERT_EQ(1u, push.push.msg_iframe_push.rpt_msg_rps_ack.size());
  EXPECT_EQ(ack, push.push.msg_iframe_push.rpt_msg_rps_ack[0]);
  EXPECT_EQ(1u, relay_->stats().rps_ack_pushes);
}

TEST_F(LoopbackMediaRelayTest, ThePathsHoldDatagramsUntilTheClockReachesThem) {
  NetworkSimulatorConfig up, down;
  up.delay_ms = 20;
  down.delay_ms = 30;
  relay_->SetPaths(up, down);
  // Paths are made on first use: these members have none yet.
  Client eve{106, 0xF6}, frank{107, 0xF7};
  for (Client* c : {&eve, &frank}) {
    service_.SetClientKey(c->socket.address(), c->key);
    Join(*c, kRoom + 2);
  }
  ASSERT_TRUE(eve.Send(Media(eve.tiny_id, 1), To()));
  ASSERT_TRUE(Taken(1));
  EXPECT_EQ(1u, relay_->InFlight());
  clock_.AdvanceMs(20);
  relay_->Pump();
  // Through the up path, onto Frank's down path.
  EXPECT_EQ(1u, relay_->InFlight());
  EXPECT_EQ(0u, relay_->SentTo(frank.socket.address()));
  clock_.AdvanceMs(29);
  relay_->Pump();
  EXPECT_EQ(0u, relay_->SentTo(frank.socket.address()));
  clock_.AdvanceMs(1);
  relay_->Pump();
  EXPECT_EQ(1u, relay_->SentTo(frank.socket.address()));
  EXPECT_EQ(1u, ReadV2(frank.Next()).head.packet_number);
}

// Held, the paths let nothing through until the owner releases what is
// due, and what a member sent at one time reaches its path in one order
// (audio before video here) whatever order its threads sent it in.
TEST_F(LoopbackMediaRelayTest, HeldPathsMoveOnlyWhenReleasedAndInOneOrder) {
  NetworkSimulatorConfig up, down;
  up.delay_ms = 20;
  down.delay_ms = 0;
  relay_->SetPaths(up, down);
  Client eve{106, 0xF6}, frank{107, 0xF7};
  for (Client* c : {&eve, &frank}) {
    service_.SetClientKey(c->socket.address(), c->key);
    Join(*c, kRoom + 2);
  }
  relay_->HoldPaths(true);
  ASSERT_TRUE(eve.Send(Media(eve.tiny_id, 1, 2), To()));
  ASSERT_TRUE(eve.Send(Media(eve.tiny_id, 9, 1), To()));
  ASSERT_TRUE(Taken(2));
  EXPECT_EQ(0u, relay_->InFlight());
  EXPECT_EQ(0u, relay_->ReleaseDue());
  EXPECT_EQ(2u, relay_->InFlight());
  clock_.AdvanceMs(20);
  relay_->Pump();  // the pump thread's work: nothing while held
  EXPECT_EQ(2u, relay_->InFlight());
  // Up to the relay, and at once down to Frank.
  EXPECT_EQ(4u, relay_->ReleaseDue());
  ASSERT_EQ(2u, relay_->SentTo(frank.socket.address()));
  EXPECT_EQ(9u, ReadV2(frank.Next()).head.packet_number);
  EXPECT_EQ(1u, ReadV2(frank.Next()).head.packet_number);
}

// One stream's datagrams of one time, sent by two threads in either order
// (a resend answered on one, paced media on the other), reach the lossy
// path in one order: originals by number, then the copies. So the path
// drops the same datagrams in every run of its seed.
TEST_F(LoopbackMediaRelayTest, HeldDatagramsOfOneStreamGoByTypeAndNumberNotByArrival) {
  NetworkSimulatorConfig up, down;
  up.delay_ms = 20;
  down.delay_ms = 0;
  relay_->SetPaths(up, down);
  Client eve{108, 0xF8}, frank{109, 0xF9};
  for (Client* c : {&eve, &frank}) {
    service_.SetClientKey(c->socket.address(), c->key);
    Join(*c, kRoom + 3);
  }
  relay_->HoldPaths(true);
  const std::vector<std::string> sent = {Media(eve.tiny_id, 2, 2, 1013), Media(eve.tiny_id, 5, 2),
                                         Media(eve.tiny_id, 3, 2)};
  for (const std::string& plain : sent) ASSERT_TRUE(eve.Send(plain, To()));
  ASSERT_TRUE(Taken(sent.size()));
  EXPECT_EQ(0u, relay_->ReleaseDue());
  clock_.AdvanceMs(20);
  relay_->ReleaseDue();
  ASSERT_EQ(relay_->SentTo(frank.socket.address()), 3u);
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 3; ++i) numbers.push_back(ReadV2(frank.Next()).head.packet_number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 5, 2}));
}

// A reply and media due to a member at one time reach it media first,
// whichever reached its down path first: a client hands media straight to
// its media thread but a reply by way of its work thread, so media after a
// reply would be handled with it or a period later as its threads ran.
TEST_F(LoopbackMediaRelayTest, MediaDueWithAReplyReachTheMemberBeforeIt) {
  NetworkSimulatorConfig up, down;
  up.delay_ms = 20;
  down.delay_ms = 10;
  relay_->SetPaths(up, down);
  Client eve{110, 0xFA}, frank{111, 0xFB};
  for (Client* c : {&eve, &frank}) {
    service_.SetClientKey(c->socket.address(), c->key);
    Join(*c, kRoom + 4);
  }
  relay_->HoldPaths(true);
  // Frank's request reaches the relay first (his path is the older one),
  // so its reply is on his down path before Eve's media.
  ASSERT_TRUE(frank.Send(Request(frank, 9, AskFor(eve.tiny_id, {12})), To()));
  ASSERT_TRUE(WaitFor([&] { return relay_->ReleaseDue() == 0 && relay_->InFlight() == 1; }));
  ASSERT_TRUE(eve.Send(Media(eve.tiny_id, 13, 2), To()));
  ASSERT_TRUE(Taken(1));
  relay_->ReleaseDue();
  clock_.AdvanceMs(20);
  relay_->ReleaseDue();
  EXPECT_EQ(0u, relay_->SentTo(frank.socket.address()));
  clock_.AdvanceMs(10);
  relay_->ReleaseDue();
  ASSERT_EQ(2u, relay_->SentTo(frank.socket.address()));
  EXPECT_EQ(13u, ReadV2(frank.Next()).head.packet_number);
  const Frame reply = ReadFrame(frank.Next());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(0x2010u, reply.head.rsp_head.uint32_cmd);
}

TEST_F(LoopbackMediaRelayTest, AMembersUpPathIsCountedAsItReachedTheRelayAndItsRateSteps) {
  // Media 1, 2 and 4 (3 lost on the way), parity, and 2 again as a resend.
  const std::vector<std::string> sent = {
      Media(alice_.tiny_id, 1, 2), Media(alice_.tiny_id, 2, 2), Media(alice_.tiny_id, 4, 2),
      Media(alice_.tiny_id, 1, 2, 1011), Media(alice_.tiny_id, 2, 2, 1013)};
  uint64_t bytes = 0;
  for (const std::string& plain : sent) {
    ASSERT_TRUE(alice_.Send(plain, To()));
    bytes += plain.size();
  }
  ASSERT_TRUE(Taken(sent.size()));
  const LoopbackMediaRelay::UpCount count = relay_->UpCountOf(alice_.tiny_id);
  EXPECT_EQ(3u, count.received);
  EXPECT_EQ(4u, count.expected);
  EXPECT_EQ(bytes, count.bytes);
  EXPECT_EQ(0u, relay_->UpCountOf(bob_.tiny_id).expected);

  // 8000 bit/s on Alice's path from now on: a byte a millisecond.
  relay_->SetUpRateBps(8000);
  const std::string next = Media(alice_.tiny_id, 5, 2);
  ASSERT_TRUE(alice_.Send(next, To()));
  ASSERT_TRUE(Taken(sent.size() + 1));
  EXPECT_EQ(1u, relay_->InFlight());
  clock_.AdvanceMs(static_cast<int64_t>(next.size()) - 1);
  relay_->Pump();
  EXPECT_EQ(1u, relay_->InFlight());
  clock_.AdvanceMs(1);
  relay_->Pump();
  EXPECT_EQ(0u, relay_->InFlight());
  EXPECT_EQ(5u, relay_->UpCountOf(alice_.tiny_id).expected);
  EXPECT_EQ(bytes + next.size(), relay_->UpPathStats(alice_.socket.address()).submitted_bytes);
}

// An answered request crosses the member's up path, then its answer the
// down path; a request the up path loses is never answered.
TEST_F(LoopbackMediaRelayTest, ACarriedRequestIsAnsweredAfterBothPaths) {
  auto frame = [](uint32_t type, uint32_t seq) {
    ACCHead head;
    head.uint32_type = type;
    head.req_head.uint32_seq = seq;
    head.req_head.uint32_cmd = 0x2003;
    head.rsp_head.uint32_seq = seq;
    head.rsp_head.uint32_cmd = 0x2004;
    ACC_C2S_Rsp reply;
    reply.command = 0x2004;
    return MakeFrame(MirrorEncodeHead(head), MirrorEncodeReply(reply));
  };
  NetworkSimulatorConfig up, down;
  up.delay_ms = 20;
  up.rate_bps = 8000;  // a byte a millisecond
  down.delay_ms = 30;
  relay_->SetPaths(up, down);
  const std::string request = frame(ACCHead::kTypeRequest, 9);
  EXPECT_FALSE(relay_->CarryAnswered(stranger_.socket.address(), request, frame(2, 9)));
  ASSERT_TRUE(relay_->CarryAnswered(alice_.socket.address(), request,
                                    frame(ACCHead::kTypeReply, 9)));
  // The request takes its own time on the bottleneck, then 20 ms; the
  // answer 30 ms more.
  EXPECT_EQ(static_cast<int64_t>(request.size()), relay_->UpQueuedMs(alice_.socket.address()));
  clock_.AdvanceMs(static_cast<int64_t>(request.size()) + 20);
  relay_->Pump();
  EXPECT_EQ(1u, relay_->InFlight());
  clock_.AdvanceMs(29);
  relay_->Pump();
  EXPECT_EQ(0u, relay_->SentTo(alice_.socket.address()));
  clock_.AdvanceMs(1);
  relay_->Pump();
  ASSERT_EQ(1u, relay_->SentTo(alice_.socket.address()));
  const Frame answer = ReadFrame(alice_.Next());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(9u, answer.head.rsp_head.uint32_seq);

  up.loss = 1.0;
  relay_->SetPaths(up, down);
  ASSERT_TRUE(relay_->CarryAnswered(bob_.socket.address(), frame(ACCHead::kTypeRequest, 10),
                                    frame(ACCHead::kTypeReply, 10)));
  clock_.AdvanceMs(1000);
  relay_->Pump();
  EXPECT_EQ(0u, relay_->SentTo(bob_.socket.address()));
  EXPECT_EQ(0u, relay_->InFlight());
}

// The access server's own relay: a granted entry makes a member of the
// reply's room, a quit takes it out, and feedback requests of members are
// the relay's to answer.
TEST(LoopbackAccessServerRelayTest, EntriesAndQuitsDecideWhoseMediaIsRelayed) {
  LoopbackAccessServer access("127.0.0.1");
  ASSERT_TRUE(access.Start());
  ACC_C2S_Rsp_EnterRoom room;
  room.uint32_roomnum = kRoom;
  room.uint32_locationid = kLocation;
  access.SetEnterRoomReply(room);
  const sockaddr_storage to = access.Address();
  // Clients in clear: no key applies on either side.
  Client alice{201, 0}, bob{202, 0};
  auto send_plain = [&](Client& c, const std::string& plain) { return c.socket.SendTo(plain, to); };
  auto next_plain = [](Client& c) {
    std::string wire;
    sockaddr_storage from;
    return c.socket.Receive(&wire, &from) ? wire : std::string();
  };

  for (Client* c : {&alice, &bob}) {
    ACC_C2S_Req enter;
    enter.command = 0x2001;
    ASSERT_TRUE(send_plain(*c, Request(*c, 1, enter)));
    const Frame reply = ReadFrame(next_plain(*c));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(0x2002u, reply.head.rsp_head.uint32_cmd);
  }
  const auto members = access.rooms().Others(kRoom, alice.tiny_id);
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ(bob.tiny_id, members[0].tiny_id);

  ASSERT_TRUE(send_plain(alice, Media(alice.tiny_id, 3, 1, 1009, "voice")));
  const V2 got = ReadV2(next_plain(bob));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ("voice", got.payload);

  // A key-frame request of a member is the relay's: Alice gets the push.
  ACC_C2S_Req ask;
  ask.command = 0x200B;
  ask.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  ask.msg_iframe.rpt_msg_iframe = {StreamKey{alice.tiny_id, 2}};
  ASSERT_TRUE(send_plain(bob, Request(bob, 2, ask)));
  EXPECT_EQ(0x200Cu, ReadFrame(next_plain(bob)).head.rsp_head.uint32_cmd);
  EXPECT_EQ(0x2104u, ReadFrame(next_plain(alice)).head.push_head.uint32_cmd);

  ACC_C2S_Req quit;
  quit.command = 0x200D;
  ASSERT_TRUE(send_plain(alice, Request(alice, 3, quit)));
  EXPECT_EQ(0x200Eu, ReadFrame(next_plain(alice)).head.rsp_head.uint32_cmd);
  EXPECT_FALSE(access.rooms().MemberAt(alice.socket.address()).has_value());
  const uint64_t refused = access.relay().stats().refused;
  const uint64_t to_bob = access.relay().SentTo(bob.socket.address());
  ASSERT_TRUE(send_plain(alice, Media(alice.tiny_id, 4, 1, 1009, "gone")));
  for (int i = 0; i < 10000 && access.relay().stats().refused == refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(refused + 1, access.relay().stats().refused);
  EXPECT_EQ(to_bob, access.relay().SentTo(bob.socket.address()));
}

}  // namespace
}  // namespace zomirel::test

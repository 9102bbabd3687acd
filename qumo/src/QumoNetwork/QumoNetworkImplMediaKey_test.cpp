// The channel key's nonces over whole sessions against the loopback service:
// every datagram sealed under one key, by the client or by the service, has
// a nonce of its own unless it repeats the same bytes; a kept key's
// sequence numbers continue across entries and restarts, also of a run
// dropped right after it drew; a key whose numbers run out, or a stored
// token without their state, is replaced; a second run while the first
// holds the stored token agrees a key of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/UserDefaults.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/Signaling/MediaSeqAllocator.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Signaling/QumoTokenStore.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "tests/service/LoopbackRoomRig.h"
#include "service/MediaPacket.h"
#include "service/NetworkSimulator.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace qumo_network_impl_media_key_test {

using test::LoopbackRoomRig;
using test::LoopbackService;

constexpr uint32_t kKeyRoomNum = 6120;
constexpr uint32_t kKeyLocation = 31;
constexpr uint32_t kAccIpRequest = 0x3001;
constexpr const char* kRunOutLine =
    "QumoNetwork: media sequence numbers of the channel key run out, a new key is agreed";

// Every sealed datagram by key and nonce; a nonce seen again must come with
// the same ciphertext and tag.
class NonceLedger {
 public:
  void Add(const std::string& key, const std::string& wire) {
    uint64_t body_length = 0;
    uint32_t body_offset = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(wire.data());
    const UdpPacketKind kind =
        ParseUdpPacket(data, wire.size(), &body_length, &body_offset, nullptr, nullptr);
    if (kind == kUdpPacketUnknown || key.empty() || body_length == 0) return;
    std::string iv(QumoDatagramCipher::kIvLength, '\0');
    QumoDatagramCipher::FillIV(kind, data, wire.size(), body_offset,
                               reinterpret_cast<uint8_t*>(iv.data()));
    const std::string sealed = wire.substr(body_offset, static_cast<size_t>(body_length));
    ++(kind != kUdpPacketSignalFrame ? media_ : signal_)[key];
    auto [at, fresh] = seen_[key].emplace(iv, sealed);
    if (!fresh && at->second != sealed) ++reused_;
  }
  uint64_t reused() const { return reused_; }
  uint64_t media_total() const {
    uint64_t total = 0;
    for (const auto& [key, count] : media_) total += count;
    return total;
  }
  uint64_t media(const std::string& key) const {
    const auto found = media_.find(key);
    return found == media_.end() ? 0 : found->second;
  }
  uint64_t signal(const std::string& key) const {
    const auto found = signal_.find(key);
    return found == signal_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> seen_;
  std::map<std::string, uint64_t> media_;
  std::map<std::string, uint64_t> signal_;
  uint64_t reused_ = 0;
};

TokenRecord DecodeKeyToken(const ZoCopyOnWriteBuffer& buffer) {
  TokenRecord record;
  EXPECT_TRUE(test::DecodeRecord(test::ToString(buffer), &record));
  return record;
}

ZoCopyOnWriteBuffer EncodeKeyToken(const TokenRecord& record) {
  const auto bytes = test::EncodeRecord(record);
  EXPECT_TRUE(bytes.has_value());
  return test::ToBuffer(bytes.value_or(std::string()));
}

// The stored record as the next run finds it (read past the lock).
std::vector<uint8_t> StoredBytes() {
  return platform::UserDefaults::Standard().GetBytes(QumoTokenStore::kDefaultsKey);
}

std::optional<TokenRecord> StoredRecord() {
  const std::vector<uint8_t> bytes = StoredBytes();
  TokenRecord record;
  if (bytes.empty() || !test::DecodeRecord(std::string(bytes.begin(), bytes.end()), &record)) {
    return std::nullopt;
  }
  return record;
}

// Whether the allocator state `state` has taken the slot of `number`.
bool SlotTaken(const std::string& state, uint64_t number) {
  if (MediaSeqAllocator::Check(state) == MediaSeqAllocator::StateCheck::kUsedUp) return true;
  MediaSeqAllocator allocator;
  if (!MediaSeqAllocator::Restore(state, &allocator)) return false;
  const uint32_t before = allocator.FreeSlots();
  allocator.Reserve(MediaSeqAllocator::Range{number, number + 1});
  return allocator.FreeSlots() == before;
}

// Whether two stretches of the 32-bit sequence share a number.
bool Overlap(const MediaSeqAllocator::Range& a, const MediaSeqAllocator::Range& b) {
  const uint64_t b_from_a = (b.start - a.start) & 0xFFFFFFFFull;
  const uint64_t a_from_b = (a.start - b.start) & 0xFFFFFFFFull;
  return b_from_a < a.size() || a_from_b < b.size();
}

// The datagram sequence of a client's form-3 media datagram.
uint32_t WireSequence(const std::string& plain) {
  uint32_t n = 0;
  for (int i = 3; i < 7; ++i) n = (n << 8) | static_cast<uint8_t>(plain[i]);
  return n;
}

class MediaKeyTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<LoopbackRoomRig>(clock_);
    ASSERT_TRUE(rig_->Start());
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kKeyRoomNum;
    reply.uint32_locationid = kKeyLocation;
    rig_->access().SetEnterRoomReply(reply);
    ASSERT_TRUE(rig_->Init());
  }
  void TearDown() override {
    if (HasFailure()) {
      // What the core and the listener said, to read a failure by.
      for (const auto& line : log_.Lines()) {
        if (line.text.find("QumoNetwork:") != std::string::npos ||
            line.text.find("Signal:") != std::string::npos) {
          std::printf("  log: %s\n", line.text.c_str());
        }
      }
      for (const auto& line : rig_->listener()->Lines()) std::printf("  listener: %s\n", line.c_str());
    }
    bob_.reset();
    rig_.reset();
  }

  QumoNetwork& net() { return *rig_->network(); }
  // The access-server list requests (the ones that agree a key or present a
  // token) so far.
  std::vector<test::LoopbackInfoServer::Request> ListRequests() {
    std::vector<test::LoopbackInfoServer::Request> found;
    for (const auto& request : rig_->info().Requests()) {
      if (request.head.uint32_sub_cmd == kAccIpRequest) found.push_back(request);
    }
    return found;
  }
  LoopbackService& access() { return rig_->access().service(); }
  std::vector<TokenRecord> Tokens() {
    std::vector<TokenRecord> tokens;
    for (const auto& buffer : rig_->listener()->Tokens()) {
      if (!buffer.empty()) tokens.push_back(DecodeKeyToken(buffer));
    }
    return tokens;
  }
  size_t MediaReceived() {
    size_t count = 0;
    for (const auto& d : access().Received()) count += d.kind != kUdpPacketSignalFrame ? 1 : 0;
    return count;
  }
  // Moves the clock on in 20 ms steps until `ready` holds; false after
  // `limit_ms` of engine time.
  bool AdvanceUntil(const std::function<bool()>& ready, int64_t limit_ms = 20000) {
    for (int64_t moved = 0; !ready(); moved += 20) {
      if (moved >= limit_ms) return false;
      rig_->AdvanceMs(20, 20);
    }
    return true;
  }
  bool Published(uint32_t type) {
    bool there = false;
    rig_->OnWork([&](QumoNetworkImpl& core) { there = core.UpStream(type) != nullptr; });
    return there;
  }
  // The numbers the up stream of `type` has left.
  MediaSeqAllocator::Range Stretch(uint32_t type) {
    MediaSeqAllocator::Range range;
    rig_->OnWork([&](QumoNetworkImpl& core) {
      if (auto stream = core.UpStream(type)) {
        range.start = stream->GetPacketSeq();
        range.end = range.start + stream->GetPacketSeqLeft();
      }
    });
    return range;
  }
  void SendAudio(int count) {
    for (int i = 0; i < count; ++i) {
      EncodedAudioPacket audio;
      audio.sequence_number = static_cast<uint16_t>(audio_number_++);
      audio.timestamp = 20 * audio.sequence_number;
      audio.payload = test::ToBuffer("audio-" + std::to_string(audio.sequence_number));
      rig_->OnWork([audio](QumoNetworkImpl& core) { core.onAudioEnc(audio); });
    }
  }
  // Every datagram both servers received, by key and nonce.
  void Record(NonceLedger* ledger) {
    for (const auto& d : access().Received()) ledger->Add(d.key, d.wire);
    for (const auto& d : rig_->info().service().Received()) ledger->Add(d.key, d.wire);
  }
  // Drops the core as a run that dies (no exit, nothing more stored) and
  // starts the next run from what is on disk, handed in as the engine does.
  bool RestartFromDisk() {
    if (!rig_->RestartNetwork()) return false;
    const std::vector<uint8_t> bytes = StoredBytes();
    return rig_->Init(bytes.empty() ? ZoCopyOnWriteBuffer()
                                    : ZoCopyOnWriteBuffer(bytes.data(), bytes.size()));
  }
  // Audio, big, small and, when `sub`, screen video with parity, until the
  // service has seen at least `frames` rounds of each.
  void SendMedia(int frames, bool sub) {
    ASSERT_TRUE(AdvanceUntil([&] { return Published(1) && Published(2) && Published(3); }));
    if (sub) {
      ASSERT_TRUE(AdvanceUntil([&] { return Published(7); }));
    }
    rig_->OnWork([](QumoNetworkImpl& core) {
      for (uint32_t type : {2u, 3u, 7u}) {
        if (auto stream = core.UpStream(type)) stream->SetVideoFecRatio(40);
      }
    });
    const size_t before = MediaReceived();
    for (int i = 0; i < frames; ++i) {
      for (uint32_t type : {2u, 3u, 7u}) {
        ZoSVideoFrame frame;
        frame.streamType = type;
        frame.frameKind = 1;
        frame.frameType = i == 0 ? 0 : 1;
        frame.gopFrameIndex = static_cast<uint32_t>(i);
        frame.pts = 1000 + 40 * static_cast<uint32_t>(i);
        frame.data = test::ToBuffer(std::string(1500 + 97 * type, static_cast<char>('a' + i % 26)));
        net().pushVideo(frame);
      }
      for (int k = 0; k < 2; ++k) {
        EncodedAudioPacket audio;
        audio.sequence_number = static_cast<uint16_t>(audio_number_++);
        audio.timestamp = 20 * audio.sequence_number;
        audio.payload = test::ToBuffer("audio-" + std::to_string(audio.sequence_number) +
                                       std::string(60, 'p'));
        rig_->OnWork([audio](QumoNetworkImpl& core) { core.onAudioEnc(audio); });
      }
      rig_->AdvanceMs(20, 20);
    }
    // Each round sends two audio and at least two datagrams a video stream;
    // a busy sending thread may drop some video (its backlog rule). Then on
    // until nothing more arrives for a while.
    const size_t least = before + static_cast<size_t>(frames) * 4;
    size_t last = 0;
    int quiet = 0;
    ASSERT_TRUE(AdvanceUntil([&] {
      const size_t now = MediaReceived();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
      return now >= least && quiet >= 25;
    }, 60000)) << MediaReceived() - before;
    // Time for the retransmissions the lossy paths call for.
    rig_->AdvanceMs(600, 20);
  }

  test::FakeClock clock_;
  test::LogCapture log_;
  std::unique_ptr<LoopbackRoomRig> rig_;
  std::unique_ptr<test::SecondRoomClient> bob_;
  uint32_t audio_number_ = 0;
};

TEST_F(MediaKeyTest, AWholeSessionUnderOneKeyNeverSealsTwoDatagramsWithOneNonce) {
  test::NetworkSimulatorConfig up, down;
  up.loss = down.loss = 0.1;
  up.seed = 43;
  down.seed = 4343;
  rig_->access().relay().SetPaths(up, down);
  access().KeepSealed(true);

  ASSERT_TRUE(rig_->EnterRoomAndWait());
  bob_ = std::make_unique<test::SecondRoomClient>();
  uint64_t alice_id = 0;
  uint64_t bob_id = 0;
  ASSERT_TRUE(bob_->Enter(*rig_, &alice_id, &bob_id));
  net().AddUpStream({1, 2, 3, 7});
  ASSERT_NO_FATAL_FAILURE(SendMedia(30, true));

  // A switch takes the streams along into the other room.
  ACC_C2S_Rsp_EnterRoom next;
  next.uint32_roomnum = kKeyRoomNum + 1;
  next.uint32_locationid = kKeyLocation;
  rig_->access().SetEnterRoomReply(next);
  QumoSwitchRoomConfig config;
  config.room_id = LoopbackRoomRig::kRoomId + 1;
  net().SwitchRoom(config);
  ASSERT_TRUE(AdvanceUntil([&] { return rig_->listener()->Count("onSwitchRoom(0,)") == 1; }));
  ASSERT_NO_FATAL_FAILURE(SendMedia(30, false));

  // Out and in again, back in Bob's room: the token, and with it the key,
  // is kept.
  net().ExitRoom();
  ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)"));
  next.uint32_roomnum = kKeyRoomNum;
  rig_->access().SetEnterRoomReply(next);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(SendMedia(30, false));

  // The run ends without leaving and the next starts from the stored token;
  // that one draws a stretch for a stream added again and is dropped right
  // after, and the one after it goes on from the disk as well.
  const size_t lists = ListRequests().size();
  ASSERT_TRUE(RestartFromDisk());
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(SendMedia(20, false));
  net().RemoveUpStream(2);
  net().AddUpStream({2});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(2); }));
  ZoSVideoFrame last;
  last.streamType = 2;
  last.frameKind = 1;
  last.pts = 9000;
  last.data = test::ToBuffer(std::string(4000, 'z'));
  net().pushVideo(last);
  ASSERT_TRUE(RestartFromDisk());
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(SendMedia(20, false));
  // Neither restart agreed a key.
  const std::vector<test::LoopbackInfoServer::Request> later = ListRequests();
  ASSERT_GT(later.size(), lists);
  for (size_t i = lists; i < later.size(); ++i) EXPECT_FALSE(later[i].agreed_key);

  const std::vector<TokenRecord> tokens = Tokens();
  ASSERT_GE(tokens.size(), 5u);
  for (const TokenRecord& token : tokens) EXPECT_EQ(token.bytes_key, tokens[0].bytes_key);
  const std::string alice_key = tokens[0].bytes_key;

  NonceLedger ledger;
  Record(&ledger);
  EXPECT_GT(ledger.media(alice_key), 800u);
  EXPECT_GT(ledger.signal(alice_key), 20u);
  NonceLedger service_ledger;
  for (const auto& s : access().SealedSent()) service_ledger.Add(s.key, s.wire);
  // What the relay passed on to Bob.
  EXPECT_GT(service_ledger.media_total(), 100u);
  const auto relay = rig_->access().relay().stats();
  EXPECT_GT(relay.asked_of_sender + relay.arq_requests, 0u);

  EXPECT_EQ(ledger.reused(), 0u);
  EXPECT_EQ(service_ledger.reused(), 0u);
}

TEST_F(MediaKeyTest, AKeptKeyContinuesInASlotNoEarlierRunUsed) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  TokenRecord stored = Tokens().back();
  ASSERT_EQ(MediaSeqAllocator::Check(stored.bytes_seq_state),
            MediaSeqAllocator::StateCheck::kUsable);
  net().ExitRoom();
  ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)"));

  // As a later run finds it: every slot but 200 used before.
  MediaSeqAllocator earlier;
  ASSERT_TRUE(MediaSeqAllocator::Restore(stored.bytes_seq_state, &earlier));
  std::string state = earlier.State();
  for (size_t i = 5; i < state.size(); ++i) state[i] = '\xff';
  state[5 + 200 / 8] = static_cast<char>(0xFF & ~(1 << (200 % 8)));
  stored.bytes_seq_state = state;
  ASSERT_TRUE(rig_->Init(EncodeKeyToken(stored)));
  const size_t lists = ListRequests().size();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_GT(ListRequests().size(), lists);
  EXPECT_FALSE(ListRequests()[lists].agreed_key);

  net().AddUpStream({1});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(1); }));
  EncodedAudioPacket audio;
  audio.payload = test::ToBuffer(std::string(50, 'q'));
  rig_->OnWork([audio](QumoNetworkImpl& core) { core.onAudioEnc(audio); });
  ASSERT_TRUE(AdvanceUntil([&] { return MediaReceived() >= 1; }));
  std::string plain;
  for (const auto& d : access().Received()) {
    if (d.kind != kUdpPacketSignalFrame && d.decrypted) plain = d.plain;
  }
  ASSERT_FALSE(plain.empty());
  const uint64_t into = (WireSequence(plain) - uint64_t{earlier.base()}) & 0xFFFFFFFFull;
  EXPECT_EQ(into / MediaSeqAllocator::kSlotSize, 200u);

  // The draw was handed out before use: the stored record has no slot left.
  EXPECT_EQ(Tokens().back().bytes_key, stored.bytes_key);
  EXPECT_EQ(MediaSeqAllocator::Check(Tokens().back().bytes_seq_state),
            MediaSeqAllocator::StateCheck::kUsedUp);
}

TEST_F(MediaKeyTest, AStoredTokenWithoutUsableSequenceStateGetsANewKey) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const TokenRecord issued = Tokens().back();
  net().ExitRoom();
  ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)"));
  std::string used_up = issued.bytes_seq_state;
  for (size_t i = 5; i < used_up.size(); ++i) used_up[i] = '\xff';
  struct Case {
    std::string state;
    uint32_t signal_used;
    std::string line;
  };
  const uint32_t used = issued.uint32_signal_seq_used;
  const uint32_t budget = QumoNetworkImpl::kSignalSeqBudget;
  const Case cases[] = {
      {"", 0, "QumoNetwork: stored token has no media sequence state, a new key is agreed"},
      {issued.bytes_seq_state.substr(3), used,
       "QumoNetwork: stored token's media sequence state is corrupt, discarded; a new key is "
       "agreed"},
      {used_up, used,
       "QumoNetwork: stored token's media sequence numbers are used up, a new key is agreed"},
      {issued.bytes_seq_state, 0,
       "QumoNetwork: stored token has no request sequence state, a new key is agreed"},
      {issued.bytes_seq_state, budget - QumoNetworkImpl::kSignalSeqBlock + 1,
       "QumoNetwork: stored token's request sequences are used up, a new key is agreed"},
  };
  ASSERT_GT(used, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TokenRecord stored = issued;
    stored.bytes_seq_state = c.state;
    stored.uint32_signal_seq_used = c.signal_used;
    // As handed in; the store must not know better of this key.
    ASSERT_TRUE(platform::UserDefaults::Standard().Remove(QumoTokenStore::kDefaultsKey));
    std::string bytes = test::ToString(EncodeKeyToken(stored));
    if (c.state.empty()) {
      // A record stored before the states existed ends before their fields.
      const size_t at = bytes.rfind(std::string("\x52\x00\x58", 3));
      ASSERT_NE(at, std::string::npos);
      bytes.resize(at);
    }
    ASSERT_TRUE(rig_->Init(test::ToBuffer(bytes)));
    EXPECT_TRUE(log_.Contains(c.line));
    const size_t lists = ListRequests().size();
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    ASSERT_GT(ListRequests().size(), lists);
    EXPECT_TRUE(ListRequests()[lists].agreed_key);
    EXPECT_NE(Tokens().back().bytes_key, issued.bytes_key);
    net().ExitRoom();
    ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)", 2 + (&c - cases)));
  }
}

TEST_F(MediaKeyTest, AKeyWithoutNumbersLeftIsReplacedOnceAndTheStreamsGoOnUnderTheNewOne) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  TokenRecord stored = Tokens().back();
  net().ExitRoom();
  ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)"));
  // One slot left: the second stream finds none.
  std::string state = stored.bytes_seq_state;
  for (size_t i = 5; i < state.size(); ++i) state[i] = '\xff';
  state[5] = '\xfe';
  stored.bytes_seq_state = state;
  ASSERT_TRUE(rig_->Init(EncodeKeyToken(stored)));
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_EQ(Tokens().back().bytes_key, stored.bytes_key);
  const size_t lists = ListRequests().size();

  net().AddUpStream({1, 2});
  ASSERT_TRUE(AdvanceUntil([&] { return Tokens().back().bytes_key != stored.bytes_key; }));
  ASSERT_TRUE(AdvanceUntil([&] { return rig_->listener()->Count("onConnectionRecovery(") == 1; }));
  EXPECT_EQ(log_.Matching(kRunOutLine).size(), 1u);
  ASSERT_GT(ListRequests().size(), lists);
  EXPECT_TRUE(ListRequests().back().agreed_key);

  // Both streams now number under the new key, in slots of their own.
  const std::string new_key = Tokens().back().bytes_key;
  MediaSeqAllocator now;
  ASSERT_TRUE(MediaSeqAllocator::Restore(Tokens().back().bytes_seq_state, &now));
  EXPECT_LE(now.FreeSlots(), MediaSeqAllocator::kSlotCount - 2);
  access().KeepSealed(true);
  const size_t before = access().Received().size();
  rig_->OnWork([](QumoNetworkImpl& core) {
    EncodedAudioPacket audio;
    audio.payload = test::ToBuffer(std::string(50, 'q'));
    core.onAudioEnc(audio);
  });
  ZoSVideoFrame frame;
  frame.streamType = 2;
  frame.frameKind = 1;
  frame.pts = 1000;
  frame.data = test::ToBuffer(std::string(300, 'v'));
  net().pushVideo(frame);
  std::map<uint32_t, bool> seen;
  ASSERT_TRUE(AdvanceUntil([&] {
    const auto received = access().Received();
    for (size_t i = before; i < received.size(); ++i) {
      const auto& d = received[i];
      if (d.kind == kUdpPacketSignalFrame || d.key != new_key) continue;
      seen[static_cast<uint8_t>(d.plain[UdtPackHelper::kBodyOffset + 4])] = true;
    }
    return seen.count(1) && seen.count(2);
  }));
}

TEST_F(MediaKeyTest, AStreamNearTheEndOfItsStretchHasTheKeyReplacedBeforeItRunsOut) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string first_key = Tokens().back().bytes_key;
  net().AddUpStream({1});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(1); }));
  // As if it had used all but a few of its numbers.
  rig_->OnWork([](QumoNetworkImpl& core) {
    const uint64_t next = core.UpStream(1)->GetPacketSeq();
    core.UpStream(1)->SetPacketSeqRange(next, next + 3);
  });
  const auto send_audio = [&](uint16_t number) {
    rig_->OnWork([number](QumoNetworkImpl& core) {
      EncodedAudioPacket audio;
      audio.sequence_number = number;
      audio.payload = test::ToBuffer("audio-" + std::to_string(number));
      core.onAudioEnc(audio);
    });
  };
  for (uint16_t i = 0; i < 5; ++i) send_audio(i);
  ASSERT_TRUE(AdvanceUntil([&] { return Tokens().back().bytes_key != first_key; }));
  ASSERT_TRUE(AdvanceUntil([&] { return rig_->listener()->Count("onConnectionRecovery(") == 1; }));
  EXPECT_EQ(log_.Matching(kRunOutLine).size(), 1u);
  EXPECT_TRUE(ListRequests().back().agreed_key);

  // No more than the stretch held went out under the first key, and the
  // stream goes on under the new one with room to spare.
  const std::string new_key = Tokens().back().bytes_key;
  send_audio(100);
  size_t under_first = 0;
  ASSERT_TRUE(AdvanceUntil([&] {
    under_first = 0;
    bool under_new = false;
    for (const auto& d : access().Received()) {
      if (d.kind == kUdpPacketSignalFrame || !d.decrypted) continue;
      if (d.key == first_key) ++under_first;
      if (d.key == new_key) under_new = true;
    }
    return under_new;
  }));
  EXPECT_LE(under_first, 3u);
  bool roomy = false;
  rig_->OnWork([&roomy](QumoNetworkImpl& core) {
    roomy = core.UpStream(1)->GetPacketSeqLeft() >= QumoUpStream::kSeqLowMark;
  });
  EXPECT_TRUE(roomy);
}

TEST_F(MediaKeyTest, AStretchIsOnDiskBeforeItsFirstDatagramAndARunDroppedRightAfterADrawIsNotRepeated) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string key = Tokens().back().bytes_key;
  net().AddUpStream({1});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(1); }));
  const MediaSeqAllocator::Range first = Stretch(1);
  ASSERT_GT(first.size(), 0u);
  // Nothing went out of the stream yet; the record reserving its stretch is
  // already on disk, whoever else may store the reported token later.
  const std::optional<TokenRecord> stored = StoredRecord();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes_key, key);
  EXPECT_TRUE(SlotTaken(stored->bytes_seq_state, first.start));
  SendAudio(3);
  ASSERT_TRUE(AdvanceUntil([&] { return MediaReceived() >= 3; }));

  // Dropped right after: the next run keeps the key from the disk alone and
  // numbers elsewhere.
  ASSERT_TRUE(RestartFromDisk());
  const size_t lists = ListRequests().size();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_GT(ListRequests().size(), lists);
  EXPECT_FALSE(ListRequests()[lists].agreed_key);
  EXPECT_EQ(Tokens().back().bytes_key, key);
  net().AddUpStream({1});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(1); }));
  const MediaSeqAllocator::Range second = Stretch(1);
  ASSERT_GT(second.size(), 0u);
  EXPECT_FALSE(Overlap(first, second)) << first.start << " " << second.start;
  SendAudio(3);
  ASSERT_TRUE(AdvanceUntil([&] { return MediaReceived() >= 6; }));

  NonceLedger ledger;
  Record(&ledger);
  EXPECT_GE(ledger.media(key), 6u);
  EXPECT_EQ(ledger.reused(), 0u);
}

TEST_F(MediaKeyTest, ASecondRunWhileTheFirstHoldsTheStoredTokenAgreesAKeyOfItsOwnAndStoresNothing) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::optional<TokenRecord> stored = StoredRecord();
  ASSERT_TRUE(stored.has_value());
  const std::string key = stored->bytes_key;

  // Started from the same stored token, as an application that read it
  // would hand it in, while the first run lives.
  ZoCKeyPointReportModule key_points;
  ZoCLogUploader uploader;
  QumoNetworkServices services;
  services.key_points = &key_points;
  services.log_uploader = &uploader;
  auto listener = std::make_shared<test::NetworkListenerRecorder>();
  auto second = std::make_unique<QumoNetwork>(LoopbackRoomRig::kTerminalType,
                                              QumoNetwork::PackSdkVersion(8, 5, 851), services);
  std::weak_ptr<QumoNetworkImpl> core = second->impl();
  rig_->AddQuietPart([core](test::QuietWait::Round& round) {
    LoopbackRoomRig::ReadCoreWork(round, "alice again", core.lock());
  });
  NetworkInitParam init;
  init.sdkAppId = LoopbackRoomRig::kAppId;
  init.userId = LoopbackRoomRig::kUserId;
  init.userSig = LoopbackRoomRig::kUserSig;
  init.lastToken = EncodeKeyToken(*stored);
  const size_t lists = ListRequests().size();
  second->Init(listener, init);
  ASSERT_TRUE(test::SyncLooper(*second->impl()->work_looper()));
  EXPECT_TRUE(log_.Contains(
      "QumoNetwork: the stored token is in use by another run, a new key is agreed"));
  QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
  params.room_id = LoopbackRoomRig::kRoomId + 7;
  second->EnterRoom(params);
  ASSERT_TRUE(rig_->AwaitEntry(*listener, 0));
  ASSERT_GT(ListRequests().size(), lists);
  EXPECT_TRUE(ListRequests()[lists].agreed_key);
  EXPECT_TRUE(ListRequests()[lists].head.bytes_token.empty());
  ASSERT_FALSE(listener->Tokens().empty());
  EXPECT_NE(DecodeKeyToken(listener->Tokens().back()).bytes_key, key);
  second->AddUpStream({1});
  ASSERT_TRUE(rig_->Settle());
  // Its draws and its key stay off the disk.
  const std::optional<TokenRecord> after = StoredRecord();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *stored);

  second->Uninit();
  ASSERT_TRUE(test::SyncLooper(*second->impl()->work_looper()));
  second.reset();
  uploader.Stop();
  // The first run's key goes on in the next run once it is gone.
  ASSERT_TRUE(RestartFromDisk());
  const size_t later = ListRequests().size();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_GT(ListRequests().size(), later);
  EXPECT_FALSE(ListRequests()[later].agreed_key);
  EXPECT_EQ(Tokens().back().bytes_key, key);
}

TEST_F(MediaKeyTest, AStreamRemovedWhileAFrameIsSplitLeavesTheRestOfItsStretchToNoOne) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string key = Tokens().back().bytes_key;
  net().AddUpStream({2});
  ASSERT_TRUE(AdvanceUntil([&] { return Published(2); }));
  const auto frame_of = [](char fill) {
    ZoSVideoFrame frame;
    frame.streamType = 2;
    frame.frameKind = 1;
    frame.frameType = 0;
    frame.pts = 1000;
    // Far more datagrams than a carry of a few dozen numbers covers.
    frame.data = test::ToBuffer(std::string(150000, fill));
    return frame;
  };
  // The sending thread is held while the stream goes and comes back; the
  // frame handed to the old stream is split after that, as a split under
  // way when the removal lands would be.
  std::shared_ptr<QumoUpStream> old_stream;
  std::shared_ptr<IOLooper> up;
  rig_->OnWork([&](QumoNetworkImpl& core) {
    old_stream = core.UpStream(2);
    up = core.up_looper();
  });
  ASSERT_TRUE(old_stream && up);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  up->PostTask(ZOC_FROM_HERE, [released] { released.wait_for(std::chrono::seconds(10)); });
  net().pushVideo(frame_of('o'));
  net().RemoveUpStream(2);
  net().AddUpStream({2});
  ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));
  bool replaced = false;
  rig_->OnWork([&](QumoNetworkImpl& core) {
    replaced = core.UpStream(2) != nullptr && core.UpStream(2) != old_stream;
  });
  ASSERT_TRUE(replaced);
  const MediaSeqAllocator::Range old_range{old_stream->GetPacketSeq(),
                                           old_stream->GetPacketSeq() +
                                               old_stream->GetPacketSeqLeft()};
  EXPECT_FALSE(Overlap(old_range, Stretch(2)));
  net().pushVideo(frame_of('n'));
  go.set_value();
  const size_t least = 2 * 150000 / 1500;
  ASSERT_TRUE(AdvanceUntil([&] { return MediaReceived() >= least; }));
  rig_->AdvanceMs(600, 20);
  old_stream.reset();

  NonceLedger ledger;
  Record(&ledger);
  EXPECT_GE(ledger.media(key), least);
  EXPECT_EQ(ledger.reused(), 0u);
}

TEST_F(MediaKeyTest, SignalingFramesOfARestartUnderTheKeptKeyNeverRepeatANonce) {
  const uint32_t first_run_from = QumoProtocolProcess::peekSeq();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string key = Tokens().back().bytes_key;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig_->Beat());
  // Custom messages take their IV from the same head bytes.
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i)
    net().sendCustomCmdMsg(7, "text " + std::to_string(i), false, true);
  ASSERT_TRUE(rig_->Beat());
  const std::optional<TokenRecord> stored = StoredRecord();
  ASSERT_TRUE(stored.has_value());
  // Every request so far lies in what the record reserves.
  EXPECT_LE(QumoProtocolProcess::peekSeq() - stored->uint32_signal_seq_base,
            stored->uint32_signal_seq_used);

  // A new process starts its request counter anywhere: here where the first
  // run's began.
  QumoProtocolProcess::startSeqAt(first_run_from);
  ASSERT_TRUE(RestartFromDisk());
  const size_t lists = ListRequests().size();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  EXPECT_FALSE(ListRequests()[lists].agreed_key);
  EXPECT_EQ(Tokens().back().bytes_key, key);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig_->Beat());
  for (int i = 0; i < kMessages; ++i)
    net().sendCustomCmdMsg(7, "text " + std::to_string(i), false, true);
  ASSERT_TRUE(rig_->Beat());
  // The second run's requests follow every one the first reserved.
  EXPECT_GE(ListRequests()[lists].head.uint32_seq - stored->uint32_signal_seq_base,
            stored->uint32_signal_seq_used);

  NonceLedger ledger;
  Record(&ledger);
  EXPECT_GT(ledger.signal(key), 2u * kMessages);
  EXPECT_EQ(ledger.reused(), 0u);
}

TEST_F(MediaKeyTest, RequestSequencesAreReservedAheadOnDiskAndAKeyWithoutAnyLeftIsReplaced) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::optional<TokenRecord> entered = StoredRecord();
  ASSERT_TRUE(entered.has_value());
  const uint32_t block = QumoNetworkImpl::kSignalSeqBlock;
  // Past half of the last block: the next is on disk before it is reached.
  QumoProtocolProcess::startSeqAt(entered->uint32_signal_seq_base +
                                  entered->uint32_signal_seq_used - block / 2 + 1);
  rig_->AdvanceMs(QumoNetworkImpl::kSignalSeqCheckMs + 100, 100);
  std::optional<TokenRecord> ahead = StoredRecord();
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->bytes_key, entered->bytes_key);
  EXPECT_EQ(ahead->uint32_signal_seq_used, entered->uint32_signal_seq_used + block);
  EXPECT_EQ(ahead->bytes_seq_state, entered->bytes_seq_state);

  // A later run gets the last block the key has; once half of it is used
  // the key is replaced, and the run goes on under a new one.
  net().ExitRoom();
  ASSERT_TRUE(rig_->listener()->WaitFor("onExitRoom(0,)"));
  TokenRecord last = *ahead;
  last.uint32_signal_seq_used = QumoNetworkImpl::kSignalSeqBudget - block;
  ASSERT_TRUE(rig_->Init(EncodeKeyToken(last)));
  const size_t lists = ListRequests().size();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_GT(ListRequests().size(), lists);
  EXPECT_FALSE(ListRequests()[lists].agreed_key);
  QumoProtocolProcess::startSeqAt(QumoProtocolProcess::peekSeq() + block / 2);
  ASSERT_TRUE(AdvanceUntil([&] { return Tokens().back().bytes_key != last.bytes_key; }));
  EXPECT_TRUE(log_.Contains(
      "QumoNetwork: request sequences of the channel key run out, a new key is agreed"));
  EXPECT_TRUE(ListRequests().back().agreed_key);
  ASSERT_TRUE(AdvanceUntil([&] { return StoredRecord() && StoredRecord()->bytes_key != last.bytes_key; }));
}

}  // namespace qumo_network_impl_media_key_test
}  // namespace zomirel

#include "qumo/src/DownStream/QumoDownStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UpStream/QumoPkgSplitter.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"
#include "qumo/src/UpStream/QumoUpStream.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "service/LoopbackService.h"
#include "service/MediaPacket.h"
#include "tests/service/MediaRelayRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_down_stream_test {

using audio::UlvoAudioHeaderDesc;
using audio::UlvoAudioHeaderReader;
using audio::UlvoAudioHeaderWriter;

constexpr uint64_t kTinyId = 0x0102030405060708ULL;

std::string Tag(uint64_t tiny_id, uint16_t type) {
  std::string tag(10, '\0');
  std::memcpy(tag.data(), &tiny_id, 8);
  std::memcpy(tag.data() + 8, &type, 2);
  return tag;
}

std::string Text(const ZoCopyOnWriteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.cdata()), b.size());
}

// The video jitter buffer, recording what the down stream asks of it.
class FakeJitterBuffer : public ZoIVideoJitterBuffer {
 public:
  bool Start(const std::string& user_id, uint32_t stream_type,
             std::weak_ptr<ZoVideoFrameListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex);
    started_user = user_id;
    started_type = stream_type;
    this->listener = std::move(listener);
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++stops;
  }
  bool PushFrame(const ZoSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!accept) return false;
    pushed.push_back(frame);
    return true;
  }
  void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) override {
    *gop = 7;
    *index = 9;
    *first_seq = 4444;
  }
  void SetHWCacheFrameCount(uint32_t h, uint32_t l) override {
    std::lock_guard<std::mutex> lock(mutex);
    high = h;
    low = l;
  }
  void SetCacheTime(float seconds) override {
    std::lock_guard<std::mutex> lock(mutex);
    cache_time = seconds;
  }
  void SetAheadMs(uint32_t ms) override { ahead_ms = ms; }
  void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener>, const std::string& id) override {
    encoded_user = id;
  }
  void SetAVSyncPlayAudioSource(const std::string& id) override { av_source = id; }
  void SetExtraDelayFrames(uint32_t count) override { extra_delay = count; }
  Figures GetFigures() override { return figures; }
  uint32_t GetCacheDurationMs() override { return cache_ms; }
  uint32_t GetCachedFrameCount() override { return cached_frames; }
  uint32_t GetOutOfOrderCount() override { return out_of_order; }

  std::vector<ZoSVideoFrame> Pushed() {
    std::lock_guard<std::mutex> lock(mutex);
    return pushed;
  }

  std::mutex mutex;
  std::weak_ptr<ZoVideoFrameListener> listener;
  std::string started_user;
  uint32_t started_type = 0;
  int stops = 0;
  bool accept = true;
  std::vector<ZoSVideoFrame> pushed;
  uint32_t high = 0, low = 0;
  float cache_time = -1;
  uint32_t ahead_ms = 0;
  std::string encoded_user, av_source;
  uint32_t extra_delay = 0;
  Figures figures;
  uint32_t cache_ms = 0, cached_frames = 0, out_of_order = 0;
};

class FakeAudioEngine : public AudioEngine {
 public:
  void PushRemoteAudioPacket(const std::string& id, const EncodedAudioPacket& p) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(id);
    packets.push_back(p);
  }
  void ResetRemoteAudioStatus(const std::string&) override { ++resets; }
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t ms) override { block.push_back(ms); }
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams& p) override {
    cache.push_back(p);
  }
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams& p) override {
    neteq.push_back(p);
  }
  void GetRemoteAudioJitterInfo(const std::string& id, RemoteAudioJitterInfo* info) override {
    jitter_info_user = id;
    info->cache_ms = 321;
  }
  void SetRemoteAudioDelayParam(const std::string& id, uint32_t ms) override {
    delay_user = id;
    delay = ms;
  }
  std::vector<EncodedAudioPacket> Packets() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }

  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<EncodedAudioPacket> packets;
  int resets = 0;
  std::vector<uint32_t> block;
  std::vector<RemoteAudioCacheParams> cache;
  std::vector<RemoteAudioNetEQParams> neteq;
  std::string jitter_info_user, delay_user;
  uint32_t delay = 0;
};

class Recorder : public QumoDownStreamListener {
 public:
  void OnSendAudioARQRequest(const std::string& tag, const std::vector<uint32_t>& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    tags.push_back(tag);
    audio_arq.push_back(s);
  }
  void OnSendVideoARQRequest(const std::string& tag, const std::vector<uint32_t>& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    tags.push_back(tag);
    video_arq.push_back(s);
  }
  void OnSendRPSAckInfo(const std::string&, uint32_t gop, uint32_t index, uint32_t third,
                        uint16_t bitmap) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.push_back({gop, index, third, bitmap});
  }
  void OnSendVideoKeyFrameRequest(const std::string& tag) override {
    std::lock_guard<std::mutex> lock(mutex);
    tags.push_back(tag);
    ++key_requests;
  }
  void OnReceiveSEIMessage(const std::string&, const ZoCopyOnWriteBuffer& p) override {
    std::lock_guard<std::mutex> lock(mutex);
    sei.push_back(Text(p));
  }
  void OnRecvFirstIFrame(const std::string& tag) override {
    std::lock_guard<std::mutex> lock(mutex);
    tags.push_back(tag);
    ++first_iframes;
  }

  std::mutex mutex;
  std::vector<std::string> tags;
  std::vector<std::vector<uint32_t>> audio_arq, video_arq;
  std::vector<std::vector<uint32_t>> acks;
  int key_requests = 0;
  std::vector<std::string> sei;
  int first_iframes = 0;
};

// Datagrams of the up stream's splitter.
class Wire : public QumoPkgSplitterListener {
 public:
  void OnSplitterPacket(uint32_t, uint32_t, uint32_t, const uint8_t* bytes, uint32_t size) override {
    packets.emplace_back(bytes, bytes + size);
  }
  std::vector<std::vector<uint8_t>> packets;
};

// A client's form-3 datagram as the service relays it.
ZoCopyOnWriteBuffer RelayAsV2(const std::vector<uint8_t>& v3) {
  const auto relayed =
      test::RelayAsV2(std::string_view(reinterpret_cast<const char*>(v3.data()), v3.size()));
  EXPECT_TRUE(relayed.has_value());
  return relayed ? test::ToBuffer(*relayed) : ZoCopyOnWriteBuffer();
}

class QumoDownStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoDownStreamThread", true);
    ASSERT_TRUE(looper_->Start());
  }
  void TearDown() override {
    if (stream_) {
      stream_->Stop();
      OnLooper([&] { stream_.reset(); });
    }
    looper_->Stop();
  }
  void Make(uint32_t type, bool with_jitter = true) {
    stream_ = std::make_shared<QumoDownStream>(Tag(kTinyId, static_cast<uint16_t>(type)), looper_,
                                               with_jitter ? jitter_ : nullptr, audio_);
    stream_->SetKeyPointModule(&key_points_);
    stream_->SetListener(listener_);
    stream_->SetCommonInfo(type, kTinyId);
    stream_->Start();
  }
  void OnLooper(std::function<void()> work) {
    ASSERT_TRUE(test::RunOnLooper(*looper_, std::move(work)));
  }
  void Sync() { ASSERT_TRUE(test::SyncLooper(*looper_)); }
  // Lets the looper hand over what waits in the packet cache (the clock
  // stands still).
  void Drain() {
    Sync();
    Sync();
  }
  static ZoCopyOnWriteBuffer Audio(uint16_t type, uint32_t number, uint32_t sequence = 1,
                                   bool v3 = false, uint32_t time = 0x01020304,
                                   const std::string& body = "opus") {
    test::MediaPacketFields f;
    f.sequence = sequence;
    f.packet_type = type;
    f.tiny_id = kTinyId;
    f.stream_value = number;
    f.frame_time_ms = time;
    f.stream_type = 1;
    f.frame_kind = 1;
    f.body = body;
    return v3 ? test::MakeUdtV3(f) : test::MakeUdtV2(f);
  }
  int64_t Status(int32_t key, int32_t key2) { return stream_->status().GetIntValue(key, key2); }
  int64_t Status(int32_t key) { return stream_->status().GetIntValue(key); }

  // Time stamps persist their start in the user's settings: a folder of the
  // test's own, so that no earlier run moves them.
  test::ScopedTestHome home_;
  test::FakeClock clock_;
  ZoCKeyPointReportModule key_points_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<FakeJitterBuffer> jitter_ = std::make_shared<FakeJitterBuffer>();
  std::shared_ptr<FakeAudioEngine> audio_ = std::make_shared<FakeAudioEngine>();
  std::shared_ptr<Recorder> listener_ = std::make_shared<Recorder>();
  std::shared_ptr<QumoDownStream> stream_;
};

// ---- packet checks ----

TEST_F(QumoDownStreamTest, EveryHeadErrorDropsOnePacketWithItsMessageAndCountsOnlyBytes) {
  Make(1);
  auto v2 = [](size_t size) {
    std::vector<uint8_t> b(size, 0);
    b.front() = 2;
    b.back() = 3;
    return b;
  };
  auto v3 = [](size_t size) {
    std::vector<uint8_t> b(size, 0);
    b.front() = 7;
    b.back() = 8;
    return b;
  };
  auto sized = [](std::vector<uint8_t> b, uint16_t total, uint16_t ext = 0, bool form3 = true) {
    b[1] = static_cast<uint8_t>(total >> 8);
    b[2] = static_cast<uint8_t>(total);
    const size_t at = form3 ? 29 : 40;
    b[at] = static_cast<uint8_t>(ext >> 8);
    b[at + 1] = static_cast<uint8_t>(ext);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "invalid udt pkg, null buffer!!!"},
      {"one byte", {2}, "invalid udt pkg, before parse STX ETX"},
      {"form 2 of 42", v2(42), "invalid pkg size, before parse UdtPkgHeadV2!!!"},
      {"form 2 of 43 passes the first check", sized(v2(43), 43, 0, false),
       "invalid pkg size, before parse ContrlPkgHead!!!"},
      {"form 3 of 31", v3(31), "invalid pkg size, before parse UdtPkgHeadV3!!!"},
      {"2 and 8", [] { std::vector<uint8_t> b(50, 0); b.front() = 2; b.back() = 8; return b; }(),
       "invalid udt pkg, STX[2] ETX[8]!!!"},
      {"size field past the buffer", sized(v3(50), 60), "invalid pkg size, nBufLen[50] nUdtPkgSize[60]!!!"},
      {"control head without payload", sized(v3(38), 38),
       "invalid pkg size, after parse ContrlPkgHead!!!"},
      {"extension past the end", sized(v3(50), 50, 40),
       "invalid pkg size, after parse ContrlPkgHead!!!"},
  };
  uint64_t bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    stream_->ReceiveUdtPkg(ZoCopyOnWriteBuffer(c.bytes.data(), c.bytes.size()), 1000);
    Sync();
    bytes += c.bytes.size() + QumoDownStream::kPacketOverhead;
    EXPECT_TRUE(log.Has(kZoLogError, c.message));
    EXPECT_EQ(bytes, stream_->GetTotalRecvBytes());
  }
  EXPECT_TRUE(audio_->Packets().empty());
  stream_->CollectStatus();
  uint32_t received = 9, needed = 9;
  stream_->GetAudioLossStat(&received, &needed);
  EXPECT_EQ(0u, needed);
}

TEST_F(QumoDownStreamTest, APacketOfAnotherStreamTypeIsDroppedSilently) {
  Make(1);
  test::LogCapture log;
  test::MediaPacketFields f;
  f.packet_type = 1010;
  f.stream_type = 2;
  f.body = "video";
  stream_->ReceiveUdtPkg(test::MakeUdtV2(f), 1000);
  Sync();
  EXPECT_TRUE(audio_->Packets().empty());
  EXPECT_EQ(0, log.CountPrefix(kZoLogError, "invalid"));
}

TEST_F(QumoDownStreamTest, AStreamWithoutTypeDropsEveryPacket) {
  stream_ = std::make_shared<QumoDownStream>(Tag(kTinyId, 1), looper_, nullptr, audio_);
  stream_->ReceiveUdtPkg(Audio(1010, 1), 1000);
  Sync();
  EXPECT_TRUE(audio_->Packets().empty());
}

// ---- audio ----

TEST_F(QumoDownStreamTest, AudioPacketTypesBecomeFrameTypesOfEncodedPackets) {
  Make(1);
  struct Case {
    uint16_t type;
    uint32_t frame_type;
  };
  const std::vector<Case> cases = {{1010, 1}, {420, 1}, {500, 1}, {1014, 3}, {424, 3},
                                   {504, 3},  {1012, 2}, {1011, 0}, {1009, 0}};
  uint32_t number = 0x12340000;
  for (const Case& c : cases) {
    ++number;
    stream_->ReceiveUdtPkg(Audio(c.type, number, number), 1000);
  }
  Sync();
  const auto packets = audio_->Packets();
  ASSERT_EQ(cases.size(), packets.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    const EncodedAudioPacket& p = packets[i];
    EXPECT_EQ(cases[i].frame_type, p.frame_type);
    EXPECT_EQ(static_cast<uint16_t>(0x0001 + i), p.sequence_number);
    EXPECT_EQ(6u, p.stream_format);
    EXPECT_EQ(0u, p.codec_format);
    EXPECT_EQ(0u, p.packet_type);
    EXPECT_EQ(1, p.has_header);
    EXPECT_EQ("opus", Text(p.payload));
    EXPECT_EQ(0x01020304u, p.timestamp);
  }
  EXPECT_EQ(std::to_string(kTinyId), audio_->ids.front());
}

TEST_F(QumoDownStreamTest, FormTwoReadsTheTimestampLittleEndianAndFormThreeBigEndian) {
  Make(1);
  // The same four bytes 01 02 03 04 in both forms.
  ZoCopyOnWriteBuffer v3 = Audio(1010, 1, 1, true, 0x01020304);
  ZoCopyOnWriteBuffer v2 = Audio(1010, 2, 2, false, 0x04030201);
  const uint8_t expected[4] = {1, 2, 3, 4};
  ASSERT_EQ(0, std::memcmp(v3.cdata() + 31, expected, 4));
  ASSERT_EQ(0, std::memcmp(v2.cdata() + 42, expected, 4));
  stream_->ReceiveUdtPkg(v3, 1000);
  stream_->ReceiveUdtPkg(v2, 1000);
  Sync();
  const auto packets = audio_->Packets();
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ(0x01020304u, packets[0].timestamp);
  EXPECT_EQ(0x04030201u, packets[1].timestamp);
}

TEST_F(QumoDownStreamTest, AudioLossSnapshotsAndArrivalJitter) {
  Make(1);
  stream_->status().SetStatusValue(18016, int64_t{20});
  stream_->CollectStatus();  // takes the expected interval
  // Sequence numbers 10, 11, 11, 13 at 0, 20, 45 and 50 ms.
  stream_->ReceiveUdtPkg(Audio(1010, 1, 10), 5000);
  stream_->ReceiveUdtPkg(Audio(1010, 2, 11), 5020);
  stream_->ReceiveUdtPkg(Audio(1010, 2, 11), 5045);
  stream_->ReceiveUdtPkg(Audio(1012, 3, 13), 5050);  // FEC: no arrival sample
  Sync();
  clock_.AdvanceMs(600);  // the rate counters answer after half their window
  stream_->CollectStatus();
  uint32_t received = 0, needed = 0;
  stream_->GetAudioLossStat(&received, &needed);
  EXPECT_EQ(4u, needed);
  // The repeated 11 is one packet.
  EXPECT_EQ(3u, received);
  EXPECT_EQ(5, Status(16003));
  EXPECT_GT(Status(18024), 0);  // the FEC packet's rate
  EXPECT_EQ(0, Status(18025));

  stream_->ReceiveUdtPkg(Audio(1010, 4, 20), 5100);
  stream_->ReceiveUdtPkg(Audio(1010, 5, 23), 5120);
  Sync();
  stream_->CollectStatus();
  stream_->GetAudioLossStat(&received, &needed);
  EXPECT_EQ(4u, needed);
  EXPECT_EQ(2u, received);
  // 55 ms after the previous collection's last media packet (the FEC one
  // does not count): deviation 35.
  EXPECT_EQ(35, Status(16003));
  stream_->CollectStatus();
  EXPECT_EQ(0, Status(16003));

  stream_->Stop();
  EXPECT_EQ(0, Status(18024));
}

TEST_F(QumoDownStreamTest, AudioRequestsComeThroughTheSinkRegistryAndReachTheListenerOnTheLooper) {
  Make(1);
  std::weak_ptr<SinkManager::ISink> sink;
  uint64_t extra = 0;
  ASSERT_TRUE(SinkManager::GetInstance().QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST,
                                                   std::to_string(kTinyId), 1, &sink, &extra));
  auto locked = sink.lock()->Lock();
  ASSERT_TRUE(locked);
  auto* target = static_cast<QumoAudioARQRequestSink*>(locked.get());
  std::thread caller([&] { target->OnSendAudioARQRequest({7, 9}); });
  caller.join();
  Sync();
  {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    ASSERT_EQ(1u, listener_->audio_arq.size());
    EXPECT_EQ((std::vector<uint32_t>{7, 9}), listener_->audio_arq[0]);
    EXPECT_EQ(Tag(kTinyId, 1), listener_->tags.back());
  }
  stream_->SetVideoFlags(false, true);
  target->OnSendAudioARQRequest({11});
  target->OnSendAudioARQRequest({});
  Sync();
  EXPECT_EQ(1u, listener_->audio_arq.size());

  stream_->Stop();
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST,
                                                    std::to_string(kTinyId), 1, &sink, &extra));
}

TEST_F(QumoDownStreamTest, AudioLostBeforeTheFirstPacketThatCameIsAskedForUntilItComes) {
  Make(1);
  // Parity is numbered apart from the media: its number says nothing of
  // where the media started.
  stream_->ReceiveUdtPkg(Audio(1012, 1, 1), 1000);
  stream_->ReceiveUdtPkg(Audio(1010, 2, 2), 1000);
  Sync();
  clock_.AdvanceMs(AudioHeadRecover::kUnknownRttMs);
  stream_->ReceiveUdtPkg(Audio(1014, 0, 3), 1050);
  stream_->ReceiveUdtPkg(Audio(1010, 3, 4), 1050);
  Sync();
  {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{0, 1}, {1}}), listener_->audio_arq);
    ASSERT_FALSE(listener_->tags.empty());
    EXPECT_EQ(Tag(kTinyId, 1), listener_->tags.back());
  }
  // Audio requests turned off.
  stream_->SetVideoFlags(false, true);
  clock_.AdvanceMs(AudioHeadRecover::kUnknownRttMs);
  stream_->ReceiveUdtPkg(Audio(1010, 4, 5), 1100);
  Sync();
  std::lock_guard<std::mutex> lock(listener_->mutex);
  EXPECT_EQ(2u, listener_->audio_arq.size());
}

// ---- video ----

class QumoDownStreamVideoTest : public QumoDownStreamTest {
 protected:
  void SetUp() override {
    QumoDownStreamTest::SetUp();
    wire_ = std::make_shared<Wire>();
    splitter_.SetListener(wire_);
    splitter_.InitPackHelper(kTinyId, 4242, 77);
    splitter_.SetRawPkgNumber(5000);
    splitter_.SetFecPkgNumber(9000);
    splitter_.SetFecParams(30, 30, 1, 1, 400, 400);
  }
  ZoSVideoFrame MakeFrame(size_t size, uint32_t index, uint32_t frame_type = 1) {
    ZoSVideoFrame f;
    std::vector<uint8_t> bytes(size);
    std::mt19937 rng(index);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
    f.streamType = 2;
    f.frameType = frame_type;
    f.frameKind = 1;
    f.gopIndex = 1;
    f.gopFrameIndex = index;
    f.refFrameIndex = index == 0 ? 0 : index - 1;
    f.pts = 100000 + index * 40;
    return f;
  }
  std::vector<ZoCopyOnWriteBuffer> Relayed(const ZoSVideoFrame& frame) {
    wire_->packets.clear();
    splitter_.SplitVideoFrame(frame);
    std::vector<ZoCopyOnWriteBuffer> out;
    for (const auto& p : wire_->packets) out.push_back(RelayAsV2(p));
    return out;
  }
  static int16_t Type(const ZoCopyOnWriteBuffer& b) {
    return static_cast<int16_t>((b.cdata()[7] << 8) | b.cdata()[8]);
  }
  // A key frame, then a frame whose raw packets 1 and 2 and every parity
  // packet are lost (RTT 100). Returns the number of that frame's first raw
  // packet.
  uint32_t LoseSecondAndThirdPackets() {
    Make(2);
    stream_->SetHeartBeatInfo(100);
    for (const auto& p : Relayed(MakeFrame(2000, 0, 0))) stream_->ReceiveUdtPkg(p, 2000);
    const auto first = static_cast<uint32_t>(splitter_.GetRawPkgNumber());
    const auto packets = Relayed(MakeFrame(6000, 1));
    EXPECT_GT(packets.size(), 4u);
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i != 1 && i != 2 && Type(packets[i]) != 1012) stream_->ReceiveUdtPkg(packets[i], 2000);
    }
    Drain();
    return first;
  }
  // The copy of the raw packet at `index` of the last frame, as the server
  // resends it.
  ZoCopyOnWriteBuffer CopyOf(size_t index) {
    std::vector<uint8_t> copy = wire_->packets[index];
    UdtPackHelper::SetPacketType(copy.data(), UdtPackHelper::kTypeCopy);
    return RelayAsV2(copy);
  }
  std::vector<std::vector<uint32_t>> Asked() {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return listener_->video_arq;
  }

  QumoPkgSplitter splitter_;
  std::shared_ptr<Wire> wire_;
};

// Received packets are handed over as soon as the looper is free: the frames
// are whole at the jitter buffer with the clock standing still, no timer in
// between.
TEST_F(QumoDownStreamVideoTest, RelayedFramesArriveWholeAtTheJitterBufferWithoutATimer) {
  Make(2);
  EXPECT_EQ(std::to_string(kTinyId), jitter_->started_user);
  EXPECT_EQ(2u, jitter_->started_type);
  const ZoSVideoFrame key = MakeFrame(5000, 0, 0);
  const ZoSVideoFrame next = MakeFrame(3000, 1);
  for (const auto& f : {key, next}) {
    for (const auto& p : Relayed(f)) stream_->ReceiveUdtPkg(p, 2000);
  }
  Drain();
  const auto pushed = jitter_->Pushed();
  ASSERT_EQ(2u, pushed.size());
  EXPECT_EQ(Text(key.data), Text(pushed[0].data));
  EXPECT_EQ(Text(next.data), Text(pushed[1].data));
  EXPECT_EQ(1, listener_->first_iframes);
  EXPECT_EQ(Tag(kTinyId, 2), listener_->tags.front());
}

// A frame whole before the first key frame asks for one, unless packets of
// that key frame have come and it is only waiting for the rest.
TEST_F(QumoDownStreamVideoTest, AFrameBeforeTheFirstKeyFrameAsksForOneUnlessItIsUnderWay) {
  for (const bool key_packet_came : {true, false}) {
    SCOPED_TRACE(key_packet_came);
    Make(2);
    const auto key = Relayed(MakeFrame(5000, 0, 0));
    const auto next = Relayed(MakeFrame(3000, 1));
    if (key_packet_came) stream_->ReceiveUdtPkg(key.back(), 2000);
    for (const auto& p : next) stream_->ReceiveUdtPkg(p, 2000);
    Drain();
    {
      std::lock_guard<std::mutex> lock(listener_->mutex);
      EXPECT_EQ(key_packet_came ? 0 : 1, listener_->key_requests);
      listener_->key_requests = 0;
    }
    stream_->Stop();
    OnLooper([&] { stream_.reset(); });
  }
}

TEST_F(QumoDownStreamVideoTest, FecPacketsReachTheJoinerWithoutStatisticsOrRetransmission) {
  Make(2);
  for (const auto& p : Relayed(MakeFrame(2000, 0, 0))) stream_->ReceiveUdtPkg(p, 2000);
  const size_t key_packets = splitter_.GetRawPkgNumber() - 5000;
  auto packets = Relayed(MakeFrame(6000, 1));
  size_t fec = 0, regular = 0;
  bool dropped = false;
  for (const auto& p : packets) {
    if (Type(p) == 1012) {
      ++fec;
    } else if (!dropped) {
      dropped = true;  // one raw packet lost: parity must rebuild it
      continue;
    } else {
      ++regular;
    }
    stream_->ReceiveUdtPkg(p, 2000);
  }
  ASSERT_GT(fec, 0u);
  Drain();
  ASSERT_EQ(2u, jitter_->Pushed().size());
  clock_.AdvanceMs(2100);
  Sync();
  uint32_t total = 0, percent = 0, origin = 0, final_loss = 0, rebuilt = 0, repaired = 0, req = 0,
           req_re = 0;
  // The window closes at the first addition after 2000 ms.
  stream_->ReceiveUdtPkg(Relayed(MakeFrame(1000, 2))[0], 4200);
  Drain();
  stream_->GetVideoStatisticInfo(&total, &percent, &origin, &final_loss, &rebuilt, &repaired,
                                 &req, &req_re);
  // Regular packets and the rebuilt one; no parity packet among them.
  EXPECT_EQ(key_packets + regular + 1 + 1, total);
  EXPECT_EQ(1u, origin);
  EXPECT_EQ(1u, rebuilt);
  EXPECT_EQ(0u, final_loss);
}

TEST_F(QumoDownStreamVideoTest, The1001stWaitingPacketIsDropped) {
  Make(2);
  const ZoCopyOnWriteBuffer p = Relayed(MakeFrame(500, 0, 0))[0];
  {
    test::LooperGate gate(*looper_);
    for (int i = 0; i < 1001; ++i) stream_->ReceiveUdtPkg(p, 2000);
  }
  Drain();
  EXPECT_EQ(1000u * (p.size() + QumoDownStream::kPacketOverhead), stream_->GetTotalRecvBytes());
  // The cache has room again.
  stream_->ReceiveUdtPkg(p, 2000);
  Drain();
  EXPECT_EQ(1001u * (p.size() + QumoDownStream::kPacketOverhead), stream_->GetTotalRecvBytes());
}

TEST_F(QumoDownStreamVideoTest, RetransmissionRequestsAreDroppedAboveRtt1000AtSixFramesOrMore) {
  Make(2);
  struct Case {
    uint32_t rtt;
    bool video_arq;
    std::vector<uint32_t> seqs;
    int64_t advance_ms;  // before the request: no frames over this time give rate 0
    bool sent;
  };
  // The joiner's frame rate is 15 when no time has passed since its last query.
  const std::vector<Case> cases = {
      {1200, true, {5}, 0, false}, {1000, true, {6}, 0, true}, {1200, true, {7}, 1000, true},
      {100, false, {8}, 0, false}, {100, true, {}, 0, false},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    clock_.AdvanceMs(c.advance_ms);
    stream_->SetHeartBeatInfo(c.rtt);
    stream_->SetVideoFlags(true, c.video_arq);
    OnLooper([&] { stream_->OnSendVideoARQRequest(c.seqs); });
    if (c.sent) ++sent;
    std::lock_guard<std::mutex> lock(listener_->mutex);
    ASSERT_EQ(sent, listener_->video_arq.size());
    if (c.sent) {
      EXPECT_EQ(c.seqs, listener_->video_arq.back());
    }
  }
}

TEST_F(QumoDownStreamVideoTest, StatusKeysAreWrittenAtCollectionAndZeroedAtStop) {
  Make(3);
  jitter_->figures = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  jitter_->out_of_order = 2;
  splitter_.InitPackHelper(kTinyId, 4242, 77);
  ZoSVideoFrame f = MakeFrame(3000, 0, 0);
  f.streamType = 3;
  const auto packets = Relayed(f);
  for (const auto& p : packets) stream_->ReceiveUdtPkg(p, 2000);
  Drain();
  clock_.AdvanceMs(600);  // the rate counters answer after half their window
  stream_->CollectStatus();
  const std::vector<std::pair<int32_t, int64_t>> expected = {
      {6101, 1}, {6102, 2}, {6103, 3}, {6104, 4}, {6105, 5},
      {6106, 6}, {6107, 7}, {6108, 8}, {17024, 9}, {17013, 2}};
  for (const auto& [key, value] : expected) EXPECT_EQ(value, Status(key, 3)) << key;
  EXPECT_GT(Status(17001, 3), 0);
  EXPECT_GT(Status(17017, 3), 0);
  EXPECT_EQ(0u, jitter_->extra_delay);
  uint32_t received = 0, needed = 0;
  stream_->GetVideoLossStat(&received, &needed);
  EXPECT_EQ(packets.size(), needed);
  EXPECT_EQ(packets.size(), received);
  stream_->Stop();
  EXPECT_EQ(1, jitter_->stops);
  for (int32_t key : {6101, 6102, 6103, 6104, 6105, 6106, 6107, 6108, 17011, 17001, 17002, 17004,
                      17005, 17010, 17006, 17007, 17008, 17009, 17013, 17017, 17018}) {
    EXPECT_EQ(0, Status(key, 3)) << key;
  }
  EXPECT_EQ(0.0, stream_->status().GetDoubleValue(17003, 3));
}

TEST_F(QumoDownStreamVideoTest, ARetransmissionReplyForAnAudioStreamChangesNothing) {
  Make(1);
  stream_->ReceiveAudioARQResponse({1, 2});
  stream_->ReceiveVideoARQResponse({1, 2});
  Sync();
  EXPECT_TRUE(audio_->Packets().empty());
}

// A reply naming numbers this stream never saw is bad input: logged once per
// reply and ignored, and no request follows from it.
TEST_F(QumoDownStreamVideoTest, ARetransmissionReplyForNumbersNeverSentIsLoggedAndIgnored) {
  Make(2);
  test::LogCapture log;
  stream_->ReceiveVideoARQResponse({70000, 70001, 4000000000u});
  Sync();
  EXPECT_EQ(1, log.Count(kZoLogWarning, "QumoDownStream: arq reply for 3 numbers never sent, ignored"));
  clock_.AdvanceMs(200);
  Sync();
  std::lock_guard<std::mutex> lock(listener_->mutex);
  EXPECT_TRUE(listener_->video_arq.empty());
}

// The work thread sets the heartbeat's round trip while the looper may be
// busy with what that thread handed it before. A request queued before the
// new round trip is judged by the old one, one queued after by the new one,
// however the two threads run.
TEST_F(QumoDownStreamVideoTest, TheHeartbeatsRoundTripTakesEffectInTheLoopersOrder) {
  Make(2);
  stream_->SetHeartBeatInfo(100);
  {
    test::LooperGate gate(*looper_);
    ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(10)));
    looper_->PostTask(ZOC_FROM_HERE, [this] { stream_->OnSendVideoARQRequest({5}); });
    stream_->SetHeartBeatInfo(1200);
    looper_->PostTask(ZOC_FROM_HERE, [this] { stream_->OnSendVideoARQRequest({6}); });
  }
  Sync();
  std::lock_guard<std::mutex> lock(listener_->mutex);
  EXPECT_EQ(listener_->video_arq, (std::vector<std::vector<uint32_t>>{{5}}));
}

// Gaps are asked for as soon as the batch that shows them is handed over.
// A reply reporting numbers resent comes after their copies: a copy that
// waits in the packet cache is taken first, and only a number whose copy
// is missing too is asked again, at once.
TEST_F(QumoDownStreamVideoTest, GapsAreAskedAtTheBatchAndAgainAtAReplyWithoutTheirCopy) {
  const uint32_t first = LoseSecondAndThirdPackets();
  ASSERT_EQ(Asked(), (std::vector<std::vector<uint32_t>>{{first + 1, first + 2}}));

  clock_.AdvanceMs(60);
  Sync();
  ASSERT_EQ(1u, Asked().size()) << "one request per round trip";
  stream_->ReceiveUdtPkg(CopyOf(1), 2060);
  stream_->ReceiveVideoARQResponse({first + 1, first + 2});
  Sync();
  // 2 asked again, in a second request of its own too.
  EXPECT_EQ(Asked(), (std::vector<std::vector<uint32_t>>{
                         {first + 1, first + 2}, {first + 2}, {first + 2}}));
}

// A request, first or repeated, leaves out the numbers whose copies have
// come and wait in the packet cache for the next batch.
TEST_F(QumoDownStreamVideoTest, ANumberWhoseCopyWaitsInThePacketCacheIsNotAskedAgain) {
  const uint32_t first = LoseSecondAndThirdPackets();
  ASSERT_EQ(Asked(), (std::vector<std::vector<uint32_t>>{{first + 1, first + 2}}));

  // The copies come while the looper is busy, so they wait in the cache.
  OnLooper([&] {
    stream_->ReceiveUdtPkg(CopyOf(1), 2060);
    stream_->OnSendVideoARQRequest({first + 1, first + 2});
    stream_->OnRepeatedVideoARQRequest({first + 1, first + 2});
  });
  EXPECT_EQ(Asked(), (std::vector<std::vector<uint32_t>>{
                         {first + 1, first + 2}, {first + 2}, {first + 2}}));

  // Its copy waiting too, nothing is asked.
  OnLooper([&] {
    stream_->ReceiveUdtPkg(CopyOf(1), 2070);
    stream_->ReceiveUdtPkg(CopyOf(2), 2070);
    stream_->OnSendVideoARQRequest({first + 1, first + 2});
  });
  EXPECT_EQ(3u, Asked().size());
}

// The stream's first packets (numbered from 0) are lost: the first packet
// that comes tells its place in the frame, and the packets before it are
// asked for with the first batch, not left for the key frame they belong to
// to wait on for good.
TEST_F(QumoDownStreamVideoTest, TheFirstFramesPacketsBeforeTheFirstArrivalAreAsked) {
  Make(2);
  stream_->SetHeartBeatInfo(100);
  splitter_.SetRawPkgNumber(0);
  const auto packets = Relayed(MakeFrame(6000, 0, 0));
  ASSERT_GT(packets.size(), 4u);
  for (size_t i = 2; i < packets.size(); ++i) {
    if (Type(packets[i]) != 1012) stream_->ReceiveUdtPkg(packets[i], 2000);
  }
  Drain();
  std::lock_guard<std::mutex> lock(listener_->mutex);
  EXPECT_EQ(listener_->video_arq, (std::vector<std::vector<uint32_t>>{{0, 1}}));
}

TEST_F(QumoDownStreamVideoTest, CleaningRestartsJoinerAndRetransmissionAndResetsAudioStatus) {
  Make(2);
  // Two packets of a frame wait in the joiner; a clean forgets them, so the
  // rest of the frame alone gives nothing.
  auto packets = Relayed(MakeFrame(8000, 0, 0));
  ASSERT_GT(packets.size(), 3u);
  stream_->ReceiveUdtPkg(packets[0], 2000);
  Drain();
  stream_->cleanPkgJoinner();
  Sync();
  EXPECT_EQ(1, audio_->resets);
  for (size_t i = 1; i < packets.size(); ++i) {
    if (Type(packets[i]) != 1012) stream_->ReceiveUdtPkg(packets[i], 2000);
  }
  Drain();
  EXPECT_TRUE(jitter_->Pushed().empty());
}

// ---- video frames ----

TEST_F(QumoDownStreamVideoTest, MismatchedFramesAreDroppedWithTheirWarnings) {
  Make(2);
  test::LogCapture log;
  ZoSVideoFrame wrong_type = MakeFrame(100, 0, 0);
  wrong_type.streamType = 3;
  ZoSVideoFrame wrong_kind = MakeFrame(100, 0, 0);
  wrong_kind.frameKind = 4;
  OnLooper([&] {
    stream_->OnNetworkReceiveVideoFrame(wrong_type);
    stream_->OnNetworkReceiveVideoFrame(wrong_kind);
  });
  const std::string id = std::to_string(kTinyId);
  EXPECT_TRUE(log.Has(kZoLogError, "【warning】drop video frame, tinyid[" + id +
                                       "], invalid streamType[3] m_nStreamType[2]"));
  EXPECT_TRUE(log.Has(kZoLogError, "【warning】drop video frame, tinyid[" + id +
                                       "], invalid profileType[4]"));
  EXPECT_TRUE(jitter_->Pushed().empty());
  EXPECT_EQ(0, listener_->first_iframes);
}

TEST_F(QumoDownStreamVideoTest, TheFirstKeyFrameIsReportedOnce) {
  Make(2);
  ZoSVideoFrame a = MakeFrame(100, 0, 8);
  ZoSVideoFrame b = MakeFrame(100, 1, 8);
  b.gopIndex = 2;
  b.gopFrameIndex = 0;
  OnLooper([&] {
    stream_->OnNetworkReceiveVideoFrame(a);
    stream_->OnNetworkReceiveVideoFrame(b);
  });
  EXPECT_EQ(1, listener_->first_iframes);
}

TEST_F(QumoDownStreamVideoTest, TwoSeiMessagesBecomeTwoFramesAheadOfThePictureAndReachTheListener) {
  Make(2);
  QumoSEIMessage sender;
  ASSERT_EQ(0, sender.sendSEIMessage(reinterpret_cast<const uint8_t*>("first"), 5, 1));
  ASSERT_EQ(0, sender.sendSEIMessage(reinterpret_cast<const uint8_t*>("second"), 6, 1));
  ZoSVideoFrame frame = MakeFrame(200, 0, 0);
  // The sender attaches the messages queued up to the picture's stamp, so
  // the picture is stamped by the same clock after them; a fixed stamp
  // would hold only while the run's stamp start happened to lie below it.
  frame.pts = static_cast<uint32_t>(generatePts_ms());
  const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  frame.data = ZoCopyOnWriteBuffer(idr, sizeof(idr));
  const std::string picture = Text(frame.data);
  ASSERT_EQ(0, sender.appendSEIBuffer(&frame));
  OnLooper([&] { stream_->OnNetworkReceiveVideoFrame(frame); });
  const auto pushed = jitter_->Pushed();
  ASSERT_EQ(3u, pushed.size());
  EXPECT_EQ(17u, pushed[0].frameType);
  EXPECT_EQ("first", Text(pushed[0].data));
  EXPECT_EQ(17u, pushed[1].frameType);
  EXPECT_EQ("second", Text(pushed[1].data));
  EXPECT_EQ(0u, pushed[2].frameType);
  EXPECT_EQ(picture, Text(pushed[2].data).substr(Text(pushed[2].data).size() - picture.size()));
  // The jitter buffer hands them out on its own thread.
  std::thread out([&] {
    for (const auto& f : pushed) stream_->OnNotifyFrameOut(f);
  });
  out.join();
  Sync();
  std::lock_guard<std::mutex> lock(listener_->mutex);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), listener_->sei);
}

TEST_F(QumoDownStreamVideoTest, OnlyReferencePictureFramesAreAcknowledgedToTheSender) {
  Make(2);
  ZoSVideoFrame rps = MakeFrame(100, 2);
  rps.frameKind = 11;
  rps.gopFrameIndex = 2;
  rps.refFrameIndex = 250;
  rps.pid = 1;
  ZoSVideoFrame plain = MakeFrame(100, 3);
  plain.pid = 2;
  OnLooper([&] { stream_->OnCompleteFrame(rps); });
  EXPECT_EQ(8, Status(17012, 2));
  OnLooper([&] { stream_->OnCompleteFrame(plain); });
  EXPECT_EQ(0, Status(17012, 2));
  std::lock_guard<std::mutex> lock(listener_->mutex);
  ASSERT_EQ(1u, listener_->acks.size());
  EXPECT_EQ(1u, listener_->acks[0][2]);  // the constant third figure
}

TEST_F(QumoDownStreamVideoTest, AFrameTheJitterBufferRefusesIsLoggedAndNotAcknowledged) {
  Make(2);
  jitter_->accept = false;
  test::LogCapture log;
  ZoSVideoFrame rps = MakeFrame(100, 5);
  rps.frameKind = 12;
  rps.firstPktSeq = 77;
  OnLooper([&] { stream_->OnCompleteFrame(rps); });
  EXPECT_TRUE(log.Has(kZoLogError,
                      "【warning】video frame cann't be added to jitter buffer, tinyid[" +
                          std::to_string(kTinyId) + "], currFrame[1:5] lastFrame[7:9] seq[77:4444]"));
  EXPECT_TRUE(listener_->acks.empty());
}

TEST_F(QumoDownStreamVideoTest, JitterBufferDropsAndResetsAskForAKeyFrame) {
  Make(2);
  test::LogCapture log;
  std::thread t([&] {
    stream_->OnNotifyFrameDrop();
    stream_->OnNotifyJitterReset();
  });
  t.join();
  Sync();
  EXPECT_EQ(2, listener_->key_requests);
  EXPECT_TRUE(log.Has(kZoLogWarning, "QumoDownStream : VideoJitterBuffer Drop Frame, Request Key Frame!"));
  EXPECT_TRUE(log.Has(kZoLogWarning, "QumoDownStream : VideoJitterBuffer Reset, Request Key Frame!"));
}

// A packet whose repair fails asks for a key frame only where whole frames
// wait behind it; with reference-picture selection the sender goes on from an
// acknowledged frame, and with nothing whole behind it a key frame would only
// add to what the path cannot carry. Frames that come to wait behind the
// loss after its repair failed still get their key frame.
TEST_F(QumoDownStreamVideoTest, AFailedRepairAsksForAKeyFrameOnlyWithWholeFramesHeldBehindIt) {
  struct Case {
    uint32_t kind;
    uint32_t frames_after;
    uint32_t frames_after_failure;
    int key_requests;
  };
  for (const Case c : {Case{1, 2, 0, 1}, Case{1, 0, 0, 0}, Case{11, 2, 0, 0}, Case{1, 0, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", frames after " << c.frames_after
                                    << ", after the failure " << c.frames_after_failure);
    Make(2, false);
    stream_->SetHeartBeatInfo(100);
    auto send = [&](uint32_t index, bool lose_one) {
      ZoSVideoFrame f = MakeFrame(3000, index, index == 0 ? 0 : 1);
      f.frameKind = c.kind;
      const auto packets = Relayed(f);
      for (size_t i = 0; i < packets.size(); ++i) {
        if (lose_one && (i == 1 || Type(packets[i]) == 1012)) continue;
        stream_->ReceiveUdtPkg(packets[i], 2000);
      }
    };
    send(0, false);
    send(1, true);
    for (uint32_t k = 0; k < c.frames_after; ++k) send(2 + k, false);
    Drain();
    for (int step = 0; step < 60; ++step) {
      clock_.AdvanceMs(20);
      Sync();
      // 700 ms: the repair failed at 500 ms.
      if (step == 34) {
        for (uint32_t k = 0; k < c.frames_after_failure; ++k) send(2 + c.frames_after + k, false);
        Drain();
      }
    }
    {
      std::lock_guard<std::mutex> lock(listener_->mutex);
      EXPECT_GE(listener_->video_arq.size(), 4u);
      EXPECT_EQ(c.key_requests, listener_->key_requests);
      listener_->video_arq.clear();
      listener_->key_requests = 0;
    }
    stream_->Stop();
    OnLooper([&] { stream_.reset(); });
  }
}

TEST_F(QumoDownStreamVideoTest, IsVideoBlockedFollowsCachedFramesAndDuration) {
  Make(2);
  struct Case {
    uint32_t frames, ms;
    bool blocked;
  };
  for (const Case& c : std::vector<Case>{{30, 0, true}, {25, 2999, false}, {20, 3000, true},
                                         {19, 5000, false}, {29, 100, false}}) {
    jitter_->cached_frames = c.frames;
    jitter_->cache_ms = c.ms;
    EXPECT_EQ(c.blocked, stream_->IsVideoBlocked()) << c.frames << " " << c.ms;
  }
  Make(2, false);
  EXPECT_FALSE(stream_->IsVideoBlocked());
}

TEST_F(QumoDownStreamVideoTest, PlayConfigurationReachesTheAudioEngineAndTheJitterBuffer) {
  Make(2);
  stream_->SetCommonPlayConfig(QumoCommonPlayConfig{});
  ASSERT_EQ(1u, audio_->block.size());
  EXPECT_EQ(250u, audio_->block[0]);
  ASSERT_EQ(1u, audio_->cache.size());
  EXPECT_EQ(0, audio_->cache[0].force_loading);
  EXPECT_EQ(2500u, audio_->cache[0].target_ms);
  EXPECT_EQ(300u, audio_->cache[0].min_ms);
  EXPECT_EQ(2500u, audio_->cache[0].max_ms);
  EXPECT_TRUE(audio_->neteq.empty());  // unset figures are not passed on
  EXPECT_EQ(8u, jitter_->high);
  EXPECT_EQ(6u, jitter_->low);
  EXPECT_FLOAT_EQ(0.3f, jitter_->cache_time);

  QumoCommonPlayConfig c;
  c.max_cache = 1000;
  c.audio_min_cache = 2000;
  c.expired_duration = 1000;
  c.peak_factor = 25;
  c.keep_factor = 15;
  c.limit_probability = 950;
  c.switch_factor_by_number = 2;
  c.switch_factor_by_cpu = 3;
  stream_->SetCommonPlayConfig(c);
  EXPECT_EQ(1u, audio_->cache.size());
  ASSERT_EQ(1u, audio_->neteq.size());
  EXPECT_EQ(1000u, audio_->neteq[0].expired_extra_duration_ms);
  EXPECT_FLOAT_EQ(2.5f, audio_->neteq[0].peak_factor);
  EXPECT_FLOAT_EQ(1.5f, audio_->neteq[0].keep_factor);
  EXPECT_FLOAT_EQ(0.95f, audio_->neteq[0].limit_probability);
  EXPECT_EQ(48u, jitter_->high);
  EXPECT_EQ(36u, jitter_->low);
  EXPECT_FLOAT_EQ(2.0f, jitter_->cache_time);

  struct Case {
    uint32_t expired;
    bool passed;
  };
  for (const Case& k : std::vector<Case>{{0, true}, {1, false}}) {
    QumoCommonPlayConfig z;
    z.max_cache = 0;
    z.expired_duration = k.expired;
    const size_t before = audio_->neteq.size();
    stream_->SetCommonPlayConfig(z);
    EXPECT_EQ(before + (k.passed ? 1 : 0), audio_->neteq.size()) << k.expired;
  }
}

TEST_F(QumoDownStreamVideoTest, JitterBufferSettingsAndSyncHooksArePassedOn) {
  Make(2);
  stream_->SetVideoJitterBufferAheadMs(120);
  stream_->SetAVSyncPlayAudioSource("42");
  stream_->SetVideoCodecDataProcessingCallbackParams({}, "43");
  Sync();
  EXPECT_EQ(120u, jitter_->ahead_ms);
  EXPECT_EQ("42", jitter_->av_source);
  EXPECT_EQ("43", jitter_->encoded_user);
  RemoteAudioJitterInfo info;
  stream_->GetRemoteAudioJitterInfo("42", &info);
  EXPECT_EQ(321u, info.cache_ms);
  stream_->SetRemoteAudioDelayParam("42", 80);
  EXPECT_EQ(80u, audio_->delay);
  EXPECT_EQ("42", audio_->delay_user);
}

// ---- end to end ----

// The up streams of one client send through the loopback service's relay to
// the down streams of another, over simulated paths in both directions, on
// the fake clock. Video frames and audio packets arrive whole: FEC and
// retransmission (served from the service's store or asked of the sender)
// repair what the paths drop.
class QumoDownStreamRelayTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSender = 0x0102030405060708ULL;
  static constexpr uint64_t kReceiver = 99;
  static constexpr int kFrames = 75;
  // Sent before the frames that count, a whole group of pictures so that the
  // first counted frame is a key frame: a packet lost before the first one
  // that arrives is never known lost (retransmission learns of a gap only
  // from a later number), and on a lossy path that can be the start of the
  // key frame or the first audio packet. A burst of loss longer than this
  // lead-in is beyond what the repairs can know of.
  static constexpr int kLeadingFrames = 25;
  // Sent after the frames that count: a packet lost at the very end of a
  // stream is only known lost once a later one arrives.
  static constexpr int kTrailingFrames = 5;
  static constexpr int64_t kFrameMs = 40;
  static constexpr int64_t kStepMs = 5;

  static ZoSVideoFrame Frame(uint32_t i, uint32_t pts) {
    ZoSVideoFrame f;
    // Key frames every 25 frames; a big one now and then.
    const bool key = i % 25 == 0;
    std::vector<uint8_t> bytes(key ? 24000 : 2000 + (i % 7) * 1500);
    std::mt19937 rng(i);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
    f.streamType = 2;
    f.frameType = key ? 0 : 1;
    f.frameKind = 1;
    f.gopIndex = 1 + i / 25;
    f.gopFrameIndex = i % 25;
    f.refFrameIndex = i % 25 == 0 ? 0 : i % 25 - 1;
    f.pts = pts + i * kFrameMs;
    return f;
  }
  // An encoded frame behind its audio packet header, as the packager
  // frames it.
  static EncodedAudioPacket Audio(uint16_t i, uint32_t pts) {
    EncodedAudioPacket a;
    a.timestamp = pts + i * 20u;
    a.sequence_number = i;
    const std::string payload = "audio frame " + std::to_string(i);
    UlvoAudioHeaderDesc desc;
    desc.flags = 0xBF;
    desc.channels = 1;
    desc.rate_code = 7;
    desc.codec = 14;
    desc.frame_code = 1;
    desc.timestamp = a.timestamp;
    desc.seq = a.sequence_number;
    desc.has_energy = 1;
    desc.energy = static_cast<uint16_t>(1000 + i);
    uint8_t packed[256];
    UlvoAudioHeaderWriter writer;
    EXPECT_EQ(0, writer.Begin(desc, packed, sizeof(packed)));
    EXPECT_EQ(0, writer.AppendPayload(reinterpret_cast<const uint8_t*>(payload.data()),
                                      static_cast<int32_t>(payload.size())));
    int32_t packed_len = 0;
    EXPECT_EQ(0, writer.Finish(&packed_len));
    a.payload = ZoCopyOnWriteBuffer(packed, static_cast<size_t>(packed_len));
    a.has_header = 1;
    return a;
  }

  struct Outcome {
    std::vector<ZoSVideoFrame> sent;
    std::vector<test::MediaClientRig::ReceivedFrame> frames;
    std::map<uint16_t, EncodedAudioPacket> audio;
    std::map<uint32_t, test::MediaClientRig::FramePackets> packets;
    test::LoopbackMediaRelay::Stats relay;
    test::MediaClientRig::Counters sender, receiver;
  };

  Outcome Run(const test::NetworkSimulatorConfig& up, const test::NetworkSimulatorConfig& down,
              test::LoopbackMediaRelay::Options relay = {false}) {
    Outcome out;
    test::MediaRelayRig rig(relay);
    EXPECT_TRUE(rig.Start(up, down, {kSender, kReceiver}));
    if (::testing::Test::HasFailure()) return out;
    test::MediaClientRig& sender = rig.client(0);
    test::MediaClientRig& receiver = rig.client(1);
    sender.Publish({1, 2}, 30);
    const uint32_t rtt = static_cast<uint32_t>(up.delay_ms + down.delay_ms);
    receiver.Receive(kSender, {1, 2}, rtt);

    const uint32_t pts = static_cast<uint32_t>(generatePts_ms());
    for (int i = 0; i < kLeadingFrames + kFrames + kTrailingFrames; ++i) {
      const ZoSVideoFrame frame = Frame(static_cast<uint32_t>(i), pts);
      if (i >= kLeadingFrames && i < kLeadingFrames + kFrames) out.sent.push_back(frame);
      sender.SendVideo(frame);
      for (int a = 0; a < 2; ++a) sender.SendAudio(Audio(static_cast<uint16_t>(2 * i + a), pts));
      for (int64_t t = 0; t < kFrameMs; t += kStepMs) {
        clock_.AdvanceMs(kStepMs);
        EXPECT_TRUE(rig.Settle());
      }
    }
    // Time for the last repairs.
    for (int64_t t = 0; t < 2000; t += kStepMs) {
      clock_.AdvanceMs(kStepMs);
      EXPECT_TRUE(rig.Settle());
    }
    out.frames = receiver.Frames();
    out.audio = receiver.AudioPackets();
    out.packets = receiver.VideoPackets();
    out.relay = rig.relay().stats();
    out.sender = sender.counters();
    out.receiver = receiver.counters();
    return out;
  }

  // How the packets of a frame reached the receiver, for a failure message.
  static std::string Reached(const Outcome& out, const ZoSVideoFrame& f) {
    const auto it = out.packets.find(f.pts);
    if (it == out.packets.end()) return "no packet of it arrived";
    const auto& p = it->second;
    std::string text = std::to_string(p.raw_count) + " raw packets, " +
                       std::to_string(p.parity) + " parity; first copies of";
    for (uint32_t i : p.originals) text += " " + std::to_string(i);
    text += "; resent only";
    for (uint32_t i : p.resent) text += " " + std::to_string(i);
    return text;
  }

  void ExpectWhole(const Outcome& out) {
    // Each sent frame once, whole; the order is the jitter buffer's to make.
    std::map<std::pair<uint32_t, uint64_t>, std::vector<std::string>> delivered;
    for (const auto& f : out.frames) {
      delivered[{f.frame.gopIndex, f.frame.gopFrameIndex}].push_back(Text(f.frame.data));
    }
    for (const ZoSVideoFrame& f : out.sent) {
      SCOPED_TRACE(std::to_string(f.gopIndex) + ":" + std::to_string(f.gopFrameIndex));
      const auto& copies = delivered[{f.gopIndex, f.gopFrameIndex}];
      ASSERT_EQ(1u, copies.size()) << Reached(out, f);
      EXPECT_TRUE(copies[0] == Text(f.data)) << copies[0].size() << " bytes, sent " << f.data.size();
    }
    for (uint16_t seq = 2 * kLeadingFrames; seq < 2 * (kLeadingFrames + kFrames); ++seq) {
      SCOPED_TRACE(seq);
      ASSERT_EQ(1u, out.audio.count(seq));
      const EncodedAudioPacket& packet = out.audio.at(seq);
      // The audio engine's reader finds the header and the frame intact.
      UlvoAudioHeaderReader reader;
      ASSERT_EQ(0, UlvoAudioHeaderReader::Parse(packet.payload.cdata(),
                                                static_cast<int32_t>(packet.payload.size()),
                                                &reader));
      EXPECT_EQ(seq, reader.seq);
      EXPECT_EQ(1000 + seq, reader.energy);
      const uint8_t* frame = nullptr;
      int32_t frame_len = 0;
      ASSERT_EQ(0, reader.NextPayload(&frame, &frame_len));
      EXPECT_EQ("audio frame " + std::to_string(seq),
                std::string(reinterpret_cast<const char*>(frame), static_cast<size_t>(frame_len)));
    }
  }
  // Frames with a raw packet that never came first time and was rebuilt
  // without a resend (FEC), and frames where a resend filled the gap (ARQ).
  static std::pair<int, int> Repairs(const Outcome& out) {
    int fec = 0, arq = 0;
    for (const auto& [time, p] : out.packets) {
      if (p.originals.size() >= p.raw_count) continue;
      if (p.originals.size() + p.resent.size() >= p.raw_count) {
        ++arq;
      } else {
        ++fec;
      }
    }
    return {fec, arq};
  }
  static void MakeBursty(test::NetworkSimulatorConfig* up, test::NetworkSimulatorConfig* down) {
    for (auto* c : {up, down}) {
      c->bursty = true;
      c->good_to_bad = 0.02;
      c->bad_to_good = 0.3;
      c->delay_ms = 25;
      c->reorder = 0.02;
      c->duplicate = 0.02;
    }
  }

  test::FakeClock clock_;
  test::ScopedTestHome home_;
};

TEST_F(QumoDownStreamRelayTest, OverCleanPathsEverythingArrivesWithoutRepair) {
  const Outcome out = Run({}, {});
  ExpectWhole(out);
  EXPECT_EQ(std::make_pair(0, 0), Repairs(out));
  EXPECT_EQ(0u, out.receiver.arq_requests);
  // Only the two introductions, sent before the clients were members.
  EXPECT_EQ(2u, out.relay.refused);
}

TEST_F(QumoDownStreamRelayTest, RandomLossBothWaysIsRepairedByFecAndRetransmission) {
  test::NetworkSimulatorConfig up, down;
  up.loss = down.loss = 0.10;
  up.delay_ms = down.delay_ms = 25;
  up.jitter_ms = down.jitter_ms = 4;
  up.seed = 11;
  down.seed = 23;
  const Outcome out = Run(up, down);
  ExpectWhole(out);
  const auto [fec, arq] = Repairs(out);
  EXPECT_GT(fec, 0);
  EXPECT_GT(arq, 0);
  // Losses on the way up were asked of the sender, losses on the way down
  // served from the store.
  EXPECT_GT(out.relay.asked_of_sender, 0u);
  EXPECT_GT(out.sender.arq_pushes, 0u);
  EXPECT_GT(out.relay.resent_from_store, 0u);
}



TEST_F(QumoDownStreamRelayTest, BurstsOfLossReorderingAndDuplicatesAreRepairedToo) {
  test::NetworkSimulatorConfig up, down;
  MakeBursty(&up, &down);
  up.seed = 5;
  down.seed = 6;
  const Outcome out = Run(up, down);
  ExpectWhole(out);
  EXPECT_GT(out.receiver.arq_requests, 0u);
}

// With these seeds a burst on the sender's way up takes four packets of a
// frame, and the service asks the sender only as the receiver asks. The
// paths that carry the receiver's requests and the pushes to the sender
// carry little else: a burst there must end with time, not last until as
// many datagrams have passed as on a media path, or every request and push
// for those packets is lost until the receiver gives up.
TEST_F(QumoDownStreamRelayTest, BurstsOnPathsThatCarryOnlyFeedbackEndWithTime) {
  test::NetworkSimulatorConfig up, down;
  MakeBursty(&up, &down);
  up.seed = 64;
  down.seed = 1064;
  test::LoopbackMediaRelay::Options relay;
  relay.pump_thread = false;
  relay.ask_gaps_at_once = false;
  const Outcome out = Run(up, down, relay);
  ExpectWhole(out);
  EXPECT_GT(out.relay.asked_of_sender, 0u);
}

// The sender's local encoder, where the room core looks for it.
class RecordingEncoderControl : public ZoIVideoRpsCtrlSink {
 public:
  void OnRequestIFrame() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++key_frames;
  }
  void OnRpsAck(uint32_t gop, uint8_t index, uint16_t, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.emplace_back(gop, index);
  }
  std::mutex mutex;
  int key_frames = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acks;
};

TEST_F(QumoDownStreamRelayTest, TheEncodersFramesGoOutAndTheReceiversFeedbackComesBackToIt) {
  auto control = std::make_shared<RecordingEncoderControl>();
  SinkManager::GetInstance().Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(control),
                                 SinkManager::kLocalMemberId, 2, 0);
  test::MediaRelayRig rig(false);
  ASSERT_TRUE(rig.Start({}, {}, {kSender, kReceiver}));
  test::MediaClientRig& sender = rig.client(0);
  test::MediaClientRig& receiver = rig.client(1);
  sender.Publish({2}, 0);
  sender.SendEncodedVideo(2);
  receiver.Receive(kSender, {2});

  // The encoder hands its frames to the encode-complete sink; reference
  // selection frames (kind 13) are acknowledged by the receiver.
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  ASSERT_TRUE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_ENCODE_COMPLETE,
                                                   SinkManager::kLocalMemberId, 2, &found, &extra));
  const uint32_t pts = static_cast<uint32_t>(generatePts_ms());
  for (uint32_t i = 0; i < 4; ++i) {
    ZoSVideoFrame frame = Frame(i, pts);
    frame.frameKind = 13;
    const auto handle = found.lock();
    ASSERT_NE(handle, nullptr);
    const auto sink = std::static_pointer_cast<ZoWeakMemberCallback<ZoSVideoFrame>>(handle->Lock());
    ASSERT_NE(sink, nullptr);
    (*sink)(frame);
    clock_.AdvanceMs(kFrameMs);
    ASSERT_TRUE(rig.Settle());
  }
  for (int step = 0; step < 10 && receiver.Frames().size() < 4; ++step) {
    clock_.AdvanceMs(kFrameMs);
    ASSERT_TRUE(rig.Settle());
  }
  ASSERT_EQ(4u, receiver.Frames().size());
  EXPECT_EQ(4u, sender.counters().video_frames_out);
  EXPECT_EQ(1u, sender.counters().key_frames_out);
  // The receiver asks for a key frame, as after a decoding error.
  receiver.down(kSender, 2)->RequestVideoKeyFrame();
  clock_.AdvanceMs(kStepMs);
  ASSERT_TRUE(rig.Settle());
  rig.Stop();
  SinkManager::GetInstance().Unreg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(control),
                                   SinkManager::kLocalMemberId, 2);

  std::lock_guard<std::mutex> lock(control->mutex);
  EXPECT_EQ(1, control->key_frames);
  ASSERT_FALSE(control->acks.empty());
  // The last acknowledgement names the last frame: group 1, index 3.
  EXPECT_EQ(std::make_pair(1u, 3u), control->acks.back());
  // Gone with the rig: nothing takes the encoder's frames any more.
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(
      SINK_VIDEO_ENCODE_COMPLETE, SinkManager::kLocalMemberId, 2, &found, &extra));
}

}  // namespace
}  // namespace zomirel

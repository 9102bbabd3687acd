/*
 * Drives QumoUpStream from the test thread and checks the datagrams that come out at its far end.
 * A frame given to the stream becomes a task on the fixture's looper, goes through splitter or
 * sender to the channel, and ends in a recording socket system instead of a network. Results are
 * therefore read after Sync() has let the looper catch up, while backlog cases hold it with a
 * LooperGate so that the pending count stands still. Small readers pick fields straight out of the
 * recorded bytes, and a fake clock moves the rate windows. The last test swaps the recorder for a
 * real channel and a loopback peer.
 */
#include "qumo/src/UpStream/QumoUpStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "tests/support/RecordingSocketSystem.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "service/LoopbackService.h"
#include "tests/support/FakeClock.h"
#include "basic/jitterbuffer/testing/H264TestStream.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_up_stream_test {

using test::LooperGate;
using test::RecordingSocketSystem;

// Its eight bytes all differ, so a wrong byte order or a shifted field shows up when the head is
// read back.
constexpr uint64_t kTinyId = 0x0102030405060708ULL;
constexpr uint32_t kRoomId = 99;
constexpr uint32_t kLocationId = 5;

// Reads the packet type, big-endian, from bytes 7 and 8. In these tests 1009 is a media packet,
// 1011 a parity or audio FEC packet and 1013 an extra copy of a media packet. The datagram must be
// at least 9 bytes long, since the length is not checked here.
uint16_t TypeOf(const std::string& d) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[7]) << 8) | static_cast<uint8_t>(d[8]));
}

// Reads the big-endian packet number in bytes 25 to 28. Media and parity packets of a video stream
// count separately, so the same number can appear under 1009 and 1011. For audio it is the
// packet's own sequence number.
uint32_t NumberOf(const std::string& d) {
  uint32_t n = 0;
  for (int i = 25; i < 29; ++i) n = (n << 8) | static_cast<uint8_t>(d[i]);
  return n;
}

// Neighbouring bytes differ by 7 modulo 256, so two zero bytes never stand together and the
// payload cannot contain an H.264 start code by accident. The pattern also makes misplaced bytes
// visible in a comparison, and it is the same on each call, so two frames of equal size carry
// equal data.
ZoSVideoFrame Frame(size_t n, uint32_t stream_type = 2, uint32_t pts = 1000) {
  ZoSVideoFrame f;
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  f.streamType = stream_type;
  f.frameType = 1;
  f.frameKind = 1;
  f.gopFrameIndex = 2;
  f.pts = pts;
  return f;
}

// The frame type picks the packet type on the wire: 1 leaves as 1009, 2 as 1011.
EncodedAudioPacket Audio(uint16_t seq, size_t n, uint32_t frame_type = 1) {
  EncodedAudioPacket p;
  std::vector<uint8_t> bytes(n, 0x33);
  p.payload = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  p.sequence_number = seq;
  p.timestamp = 777;
  p.frame_type = frame_type;
  return p;
}

class KeyFrameSink : public ZoIVideoRpsCtrlSink {
 public:
  void OnRequestIFrame() override { ++requests; }
  // Atomic because the stream may call in from a different thread than the one that reads the
  // count.
  std::atomic<int> requests{0};
};

// Keeps the events under a lock, because the recorder may deliver them from a thread other than
// the one that counts.
class EventListener : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(msg);
  }
  int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const EventMsg& e : events) n += e.eventId() == id ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<EventMsg> events;
};

class QumoUpStreamTest : public ::testing::Test {
 protected:
  // The looper has to run before the channel is built on it. A failed assertion here makes the
  // test framework skip the test body, so the tests can rely on all three members.
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoUpThread", true);
    ASSERT_TRUE(looper_->Start());
    system_ = std::make_shared<RecordingSocketSystem>();
    channel_ = test::MakeRecordingChannel(looper_, system_);
  }
  // The channel is let go while its looper still runs, and only then is the looper stopped. Up
  // streams are locals of the test bodies, so they are already gone by this time.
  void TearDown() override {
    channel_.reset();
    looper_->Stop();
  }
  // Returns a shared pointer because the stream's tasks hold it weakly: a frame still queued when
  // the last owner lets go is not sent. Numbering starts at 0 unless the test sets it.
  std::shared_ptr<QumoUpStream> Make(uint32_t stream_type) {
    auto up = std::make_shared<QumoUpStream>(looper_, channel_);
    up->Init(stream_type, kTinyId, kRoomId, kLocationId);
    return up;
  }
  // Waits until the looper has worked through what was posted before. A failed assertion returns
  // from this helper alone; the test body goes on after it.
  void Sync() { ASSERT_TRUE(test::SyncLooper(*looper_)); }

  test::ScopedTestHome home_;
  test::FakeClock clock_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<RecordingSocketSystem> system_;
  std::shared_ptr<QumoUDPChannel> channel_;
};

TEST_F(QumoUpStreamTest, AVideoFrameLeavesAsTheSplitterBuildsIt) {
  auto up = Make(2);
  up->SetVideoFecRatio(0);
  up->SetPacketSeq(41);
  up->SetRawPkgNumber(600);
  up->SendVideoFrame(Frame(1000));
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& d = sent[0];
  // 64 bytes are added to a video payload that fits one packet: 48 around the packet and 16 in
  // front of the payload, so 1000 becomes 1064.
  ASSERT_EQ(d.size(), 1064u);
  EXPECT_EQ(static_cast<uint8_t>(d.front()), 0x07);
  EXPECT_EQ(static_cast<uint8_t>(d.back()), 0x08);
  EXPECT_EQ(TypeOf(d), 1009);

  // Byte for byte what a splitter with the same numbering writes.
  struct Keep : QumoPkgSplitterListener {
    // Overwrites on each call, which is enough for one datagram. A second packet, such as parity,
    // would replace the first and make the comparison fail.
    void OnSplitterPacket(uint32_t, uint32_t, uint32_t, const uint8_t* b, uint32_t n) override {
      bytes.assign(reinterpret_cast<const char*>(b), n);
    }
    std::string bytes;
  };
  // The splitter holds its listener weakly, so this pointer must live until the split is done.
  auto keep = std::make_shared<Keep>();
  QumoPkgSplitter splitter;
  splitter.SetListener(keep);
  splitter.InitPackHelper(kTinyId, kRoomId, kLocationId);
  splitter.SetPacketSeq(41);
  splitter.SetRawPkgNumber(600);
  splitter.SplitVideoFrame(Frame(1000));
  EXPECT_EQ(d, keep->bytes);
  // One datagram takes one sequence number and one raw number: 41 becomes 42 and 600 becomes 601.
  EXPECT_EQ(up->GetPacketSeq(), 42u);
  EXPECT_EQ(up->GetRawPkgNumber(), 601u);
}

TEST_F(QumoUpStreamTest, AnAudioPacketIsOneDatagramOfPayloadPlus38) {
  auto up = Make(1);
  up->SetPacketSeq(9);
  up->SendAudioFrame(Audio(513, 100));
  up->SendAudioFrame(Audio(514, 60, 2));
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  UdtDatagramHead head;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(reinterpret_cast<const uint8_t*>(sent[0].data()),
                                        sent[0].size(), &head));
  // The body is a 6-byte control head and the 100-byte payload; another 32 bytes lie around it,
  // which gives 138.
  EXPECT_EQ(sent[0].size(), 138u);
  EXPECT_EQ(head.packet_type, 1009);
  EXPECT_EQ(head.packet_number, 513u);
  EXPECT_EQ(head.sequence, 9u);
  EXPECT_EQ(head.tiny_id, kTinyId);
  EXPECT_EQ(head.room_id, kRoomId);
  EXPECT_EQ(head.location_id, kLocationId);
  ContrlPkgHead control;
  ASSERT_TRUE(UdtPkgParser::ReadContrlPkgHead(head.body, head.body_length, true, &control));
  EXPECT_EQ(control.timestamp, 777u);
  EXPECT_EQ(control.stream_type, 1);
  EXPECT_EQ(control.frame_type, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.body) + 6, head.body_length - 6),
            std::string(100, '\x33'));
  EXPECT_EQ(sent[1].size(), 98u);
  EXPECT_EQ(TypeOf(sent[1]), 1011);

  // An audio up stream has no splitter.
  EXPECT_EQ(up->GetPacketSeq(), 11u);
  EXPECT_EQ(up->GetRawPkgNumber(), 0u);
  EXPECT_EQ(up->GetFecPkgNumber(), 0u);
  // Only media packets are kept for resending.
  std::vector<uint32_t> not_served;
  up->OnAudioARQRequest({513, 514}, &not_served);
  EXPECT_EQ(not_served, std::vector<uint32_t>{514});
}

TEST_F(QumoUpStreamTest, AudioIsDroppedAboveFiftyPendingTasks) {
  auto up = Make(1);
  {
    LooperGate gate(*looper_);
    // With the looper held nothing drains. The packet numbered 50 finds exactly 50 pending, which
    // is not above the limit, and is taken as the 51st; numbers 51 and 52 find 51 pending and are
    // dropped.
    for (uint16_t i = 0; i < 53; ++i) up->SendAudioFrame(Audio(i, 20));
    EXPECT_EQ(up->PendingTaskCount(), 51);  // accepted while 50 were pending
  }
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(NumberOf(sent.back()), 50u);
  EXPECT_EQ(up->PendingTaskCount(), 0);
}

TEST_F(QumoUpStreamTest, VideoBacklogDropsUntilFiveRemainWithOneKeyFrameRequest) {
  auto sink = std::make_shared<KeyFrameSink>();
  // Registered under stream key 2, the big stream, although the stream under test has type 7.
  ASSERT_EQ(SinkManager::GetInstance().Reg(SINK_VIDEO_RPS_CTRL,
                                           std::static_pointer_cast<ZoIVideoRpsCtrlSink>(sink),
                                           "0xFFFFFFFFFFFFFFFF", 2, 0),
            SinkManager::kRegistered);
  auto up = Make(7);  // the big stream's encoder is asked, whatever stream this is
  up->SetVideoFecRatio(0);
  {
    // Two gates split the backlog into 25 and 5 frames, so that the drain can be stopped exactly
    // at the count where dropping ends.
    LooperGate first(*looper_);
    for (int i = 0; i < 25; ++i) up->SendVideoFrame(Frame(100, 7));
    // Posted while the first gate holds the looper, so it closes behind the
    // first 25 frames.
    LooperGate second(*looper_, std::chrono::milliseconds(0));
    for (int i = 0; i < 5; ++i) up->SendVideoFrame(Frame(100, 7));
    EXPECT_EQ(up->PendingTaskCount(), 30);
    // The first of these four finds 30 pending, starts drop mode and asks for a key frame. The
    // other three find it already on and are dropped without asking again.
    for (int i = 0; i < 4; ++i) up->SendVideoFrame(Frame(100, 7));
    EXPECT_TRUE(up->InDropMode());
    // The looper is still held, so the request cannot have come from one of its tasks.
    EXPECT_EQ(sink->requests.load(), 1);
    EXPECT_EQ(up->PendingTaskCount(), 30);

    first.Open();  // 25 frames go, then the second gate holds 5
    ASSERT_TRUE(second.WaitEntered(std::chrono::seconds(10)));
    EXPECT_EQ(up->PendingTaskCount(), 5);
    up->SendVideoFrame(Frame(100, 7));  // 5 pending: drop mode ends, accepted
    EXPECT_FALSE(up->InDropMode());
    EXPECT_EQ(up->PendingTaskCount(), 6);
    second.Open();
  }
  Sync();
  // 30 frames from before the drop and the one accepted at 5 pending make 31.
  EXPECT_EQ(system_->Sent().size(), 31u);
  EXPECT_EQ(sink->requests.load(), 1);
  // The sink manager is shared by the whole process, so a sink left registered would also reach
  // later tests.
  SinkManager::GetInstance().Unreg(SINK_VIDEO_RPS_CTRL, "0xFFFFFFFFFFFFFFFF", 2);
}

TEST_F(QumoUpStreamTest, WithoutAnEncoderSinkDropModeStillStarts) {
  auto up = Make(2);
  {
    LooperGate gate(*looper_);
    // The 31st frame finds 30 pending, so it turns drop mode on and is itself dropped, which
    // leaves 30 to send.
    for (int i = 0; i < 31; ++i) up->SendVideoFrame(Frame(100));
    EXPECT_TRUE(up->InDropMode());
  }
  Sync();
  EXPECT_EQ(system_->Sent().size(), 30u);
}

TEST_F(QumoUpStreamTest, VideoFecAbove100IsFullParityPlusRedundantCopies) {
  auto up = Make(3);
  // 150 splits into 100 percent parity and 50 percent redundancy: a parity packet for each media
  // packet, and a copy of every second one.
  up->SetVideoFecRatio(150);
  up->SendVideoFrame(Frame(1000, 3));
  up->SendVideoFrame(Frame(1000, 3));
  Sync();
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  for (const auto& d : system_->Sent()) seen.emplace_back(TypeOf(d), NumberOf(d));
  const std::vector<std::pair<uint16_t, uint32_t>> want = {
      {1009, 0}, {1013, 0}, {1011, 0},  // even raw number: one extra copy
      {1009, 1}, {1011, 1},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(QumoUpStreamTest, AudioFecAbove100CopiesMediaPacketsFecFramesNever) {
  auto up = Make(1);
  up->SetAudioFecRatio(150);
  // 50 percent above 100 copies the even sequence numbers, here 10 and 12 but not 11.
  for (uint16_t seq = 10; seq < 13; ++seq) up->SendAudioFrame(Audio(seq, 40));
  up->SendAudioFrame(Audio(14, 40, 2));  // an audio FEC frame
  // Empties the queue before the ratio changes, so that no earlier packet can still meet the new
  // value.
  Sync();
  up->SetAudioFecRatio(100);  // up to 100 it is only reported
  up->SendAudioFrame(Audio(16, 40));
  Sync();
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  for (const auto& d : system_->Sent()) seen.emplace_back(TypeOf(d), NumberOf(d));
  const std::vector<std::pair<uint16_t, uint32_t>> want = {
      {1009, 10}, {1013, 10}, {1009, 11}, {1009, 12}, {1013, 12}, {1011, 14}, {1009, 16},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(QumoUpStreamTest, StatusKeysArePublishedAndZeroedOnDestruction) {
  // Must outlive both up streams, because the zeros are read after they are destroyed.
  ZoCStatusModule reader;  // keeps the record while the up streams come and go
  reader.SetID(QumoUpStream::kStatusId);
  auto video = Make(2);
  auto audio = Make(1);
  video->SetVideoFecRatio(40);
  audio->SetAudioFecRatio(25);
  video->SetResendLimits(0, QumoPkgSender::kUnlimited, 0);
  audio->SetResendLimits(QumoPkgSender::kUnlimited, 0, 0);
  // The Sync() in each round keeps the backlog far from the drop limits and lets every frame be
  // sent at its own clock time, 40 rounds of 20 ms making 800 ms of history.
  for (int i = 0; i < 40; ++i) {
    video->SendVideoFrame(Frame(20000));
    audio->SendAudioFrame(Audio(static_cast<uint16_t>(i), 200));
    Sync();
    clock_.AdvanceMs(20);
  }
  std::vector<uint32_t> not_served;
  // The three video numbers and two audio numbers asked for here are the counts expected below
  // under 13005 and 14007.
  video->OnVideoARQRequest({0, 1, 2}, &not_served);
  audio->OnAudioARQRequest({30, 31}, &not_served);
  EXPECT_TRUE(not_served.empty());
  clock_.AdvanceMs(500);  // the resend rates need half a window of history
  video->CollectStatus();
  audio->CollectStatus();
  for (int key : {13001, 13002, 13008, 13017}) EXPECT_GT(reader.GetIntValue(key, 2), 0) << key;
  EXPECT_EQ(reader.GetIntValue(13004, 2), 40);
  EXPECT_EQ(reader.GetIntValue(13005, 2), 3);
  for (int key : {14001, 14016, 14008}) EXPECT_GT(reader.GetIntValue(key), 0) << key;
  EXPECT_EQ(reader.GetIntValue(14006), 25);
  EXPECT_EQ(reader.GetIntValue(14007), 2);
  uint32_t total = 0;
  video->GetVideoSendStat(&total, nullptr, nullptr, nullptr);
  // Rates are published divided by 1024, hence the shift on the getter's value.
  EXPECT_EQ(reader.GetIntValue(13001, 2), static_cast<int64_t>(total >> 10));
  EXPECT_EQ(static_cast<uint32_t>(reader.GetIntValue(13002, 2)), video->GetVideoBitrate() >> 10);

  video.reset();
  audio.reset();
  for (int key : {13001, 13002, 13004, 13005, 13008, 13017}) {
    EXPECT_EQ(reader.GetIntValue(key, 2), 0) << key;
  }
  for (int key : {14001, 14006, 14007, 14008, 14016}) EXPECT_EQ(reader.GetIntValue(key), 0) << key;
}

TEST_F(QumoUpStreamTest, SentVideoIsRatedUnderTheLocalQualityKey) {
  ZoCStatusModule reader;
  reader.SetID(QumoUpStream::kStatusId);
  // The width goes into the upper 16 bits and the height into the lower 16.
  reader.SetStatusValue(4003, 2, int64_t{(1280 << 16) | 720});
  auto video = Make(2);
  test::SliceFields slice;
  // An H.264 slice QP is 26 plus the picture set's offset plus this delta, so 26 + 0 + 4 gives 30.
  slice.qp_delta = 4;  // QP 30: 30 at 720p
  const test::Bytes unit = test::Join({test::Sps({}), test::Pps({}), test::Slice(slice)});
  video->CollectStatus();
  // Nine frames stay well under the 30 that would start dropping, so no Sync() is needed between
  // them.
  for (int i = 0; i < 9; ++i) {
    ZoSVideoFrame frame = Frame(100);
    frame.data = ZoCopyOnWriteBuffer(unit.data(), unit.size());
    video->SendVideoFrame(frame);
  }
  Sync();
  clock_.AdvanceMs(2001);
  video->CollectStatus();
  EXPECT_EQ(reader.GetIntValue(13016, 2), 30);
}

TEST_F(QumoUpStreamTest, FirstFrameEventsComeOncePerUpStream) {
  auto listener = std::make_shared<EventListener>();
  ZoCEventRecorder::GetInstance().AddEventListener(QumoUpStream::kStatusId, listener);
  auto video = Make(2);
  auto audio = Make(1);
  video->SendVideoFrame(Frame(10));
  video->SendVideoFrame(Frame(10));
  audio->SendAudioFrame(Audio(1, 10));
  audio->SendAudioFrame(Audio(2, 10));
  Sync();
  EXPECT_EQ(listener->Count(QumoUpStream::kEventFirstVideo), 1);
  EXPECT_EQ(listener->Count(QumoUpStream::kEventFirstAudio), 1);
  // The stream is a temporary that is gone when the statement ends, and its tasks hold it weakly.
  // The count is checked without a Sync(), so the event has to be raised within the SendVideoFrame
  // call itself.
  Make(2)->SendVideoFrame(Frame(10));
  EXPECT_EQ(listener->Count(QumoUpStream::kEventFirstVideo), 2);
  ZoCEventRecorder::GetInstance().RemoveEventListener(QumoUpStream::kStatusId, listener);
}

TEST_F(QumoUpStreamTest, NumberingContinuesInTheNextUpStreamOfTheType) {
  auto first = Make(2);
  first->SetVideoFecRatio(50);
  first->SendVideoFrame(Frame(3000));
  Sync();
  const uint64_t seq = first->GetPacketSeq();
  const uint64_t raw = first->GetRawPkgNumber();
  const uint64_t fec = first->GetFecPkgNumber();
  // Holds because all three counters start at 0 and 50 percent brings no extra copies: each
  // datagram takes one sequence number and either a raw or a parity number.
  EXPECT_EQ(seq, raw + fec);
  first.reset();
  system_->Clear();

  auto second = Make(2);
  second->SetPacketSeq(seq);
  second->SetRawPkgNumber(raw);
  second->SetFecPkgNumber(fec);
  second->SetVideoFecRatio(50);
  second->SendVideoFrame(Frame(1000));
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 3u);  // two raw packets of 500 bytes and their parity
  EXPECT_EQ(NumberOf(sent[0]), raw);
  EXPECT_EQ(NumberOf(sent[1]), raw + 1);
  EXPECT_EQ(NumberOf(sent[2]), fec);
  UdtDatagramHead head;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(reinterpret_cast<const uint8_t*>(sent[0].data()),
                                        sent[0].size(), &head));
  EXPECT_EQ(head.sequence, seq);
}

// Reads the four sequence bytes, 3 to 6. They carry just the low 32 bits of the stream's 64-bit
// number, so values past 0xFFFFFFFF appear wrapped.
uint32_t SequenceOf(const std::string& d) {
  uint32_t n = 0;
  for (int i = 3; i < 7; ++i) n = (n << 8) | static_cast<uint8_t>(d[i]);
  return n;
}

TEST_F(QumoUpStreamTest, NumbersStayInsideTheirStretchAcrossTheWrapAndStopAtItsEnd) {
  auto audio = Make(1);
  std::atomic<int> low{0};
  audio->SetSeqLowCallback([&low] { ++low; });
  // The end is exclusive, so three numbers are usable: 0xFFFFFFFE, 0xFFFFFFFF and 0x100000000, the
  // last showing as 0 on the wire. The stretch is far shorter than kSeqLowMark, so it counts as
  // low from the first packet.
  audio->SetPacketSeqRange(0xFFFFFFFEull, 0xFFFFFFFEull + 3);
  for (uint16_t i = 0; i < 5; ++i) audio->SendAudioFrame(Audio(i, 40));
  Sync();
  auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(SequenceOf(sent[0]), 0xFFFFFFFEu);
  EXPECT_EQ(SequenceOf(sent[1]), 0xFFFFFFFFu);
  EXPECT_EQ(SequenceOf(sent[2]), 0u);
  EXPECT_EQ(audio->GetPacketSeqLeft(), 0u);
  // Told once per stretch, however many packets find it short.
  EXPECT_EQ(low.load(), 1);

  // A new stretch lets it go on, and a later shortage is told again.
  audio->SetPacketSeqRange(500, 501);
  audio->SendAudioFrame(Audio(5, 40));
  Sync();
  sent = system_->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(SequenceOf(sent[3]), 500u);
  EXPECT_EQ(low.load(), 2);

  // A video frame part whose datagrams do not all fit is not sent at all.
  auto video = Make(2);
  video->SetVideoFecRatio(50);
  // Two numbers for three datagrams: the shortage is found before the first one leaves, so no
  // partial frame goes out. With 7003 as the end the same frame fits exactly.
  video->SetPacketSeqRange(7000, 7002);
  system_->Clear();
  video->SendVideoFrame(Frame(1000));  // two raw packets and one parity packet
  Sync();
  EXPECT_TRUE(system_->Sent().empty());
  video->SetPacketSeqRange(7000, 7003);
  video->SendVideoFrame(Frame(1000));
  Sync();
  sent = system_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(SequenceOf(sent[i]), 7000u + i);
}

TEST_F(QumoUpStreamTest, ANewIdentityKeepsTheSplitterAndItsNumbering) {
  auto up = Make(2);
  up->SetVideoFecRatio(50);
  up->SetPacketSeqRange(1000, 2000);
  up->SendVideoFrame(Frame(1000));
  Sync();
  const uint64_t seq = up->GetPacketSeq();
  // The frame took three numbers, two for raw packets and one for parity, so 1000 moved on to
  // 1003.
  ASSERT_EQ(seq, 1003u);
  // A re-entry gives the kept stream the room's new identity only.
  up->Init(2, kTinyId, kRoomId + 1, kLocationId);
  EXPECT_EQ(up->GetPacketSeq(), seq);
  EXPECT_EQ(up->video_fec_ratio(), 50u);
  system_->Clear();
  up->SendVideoFrame(Frame(1000));
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  UdtDatagramHead head;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(reinterpret_cast<const uint8_t*>(sent[0].data()),
                                        sent[0].size(), &head));
  EXPECT_EQ(head.sequence, seq);
  EXPECT_EQ(head.room_id, kRoomId + 1);
}

TEST_F(QumoUpStreamTest, QueuedSeiMessagesGoInFrontOfTheFrame) {
  auto up = Make(2);
  const std::string message = "hello";
  up->SendSEIMessage(ZoCopyOnWriteBuffer(message.data(), message.size()), 1);
  up->SendVideoFrame(Frame(100, 2, static_cast<uint32_t>(generatePts_ms() + 5)));
  Sync();
  const auto sent = system_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The 13 added bytes are a 4-byte start code, the NAL type 0x06, the payload type, the length 5,
  // the five letters and the closing 0x80.
  EXPECT_EQ(sent[0].size(), 48u + 16u + 100u + 13u);
  const std::string nal = sent[0].substr(47 + 16, 13);
  // The explicit length is needed because the text starts with zero bytes, which would otherwise
  // end the string at once.
  EXPECT_EQ(nal, std::string("\x00\x00\x00\x01\x06\xF3\x05hello\x80", 13));
}

// The same path over the real channel and a loopback peer.
TEST(QumoUpStreamLoopbackTest, DatagramsReachALoopbackPeer) {
  test::ScopedTestHome home;
  test::LoopbackService service;
  ASSERT_TRUE(service.Start());
  auto looper = std::make_shared<IOLooper>("QumoUpThread", true);
  ASSERT_TRUE(looper->Start());
  auto channel = std::make_shared<QumoUDPChannel>(looper, true);
  channel->SetDefaultToAddr(service.SocketAddress(0));
  channel->Start();
  {
    // The inner block releases both streams before the channel is closed and the looper stopped.
    auto video = std::make_shared<QumoUpStream>(looper, channel);
    video->Init(2, kTinyId, kRoomId, kLocationId);
    video->SetVideoFecRatio(0);
    auto audio = std::make_shared<QumoUpStream>(looper, channel);
    audio->Init(1, kTinyId, kRoomId, kLocationId);
    video->SendVideoFrame(Frame(1000));
    audio->SendAudioFrame(Audio(3, 100));
    ASSERT_TRUE(service.WaitForReceived(2));
    ASSERT_TRUE(test::SyncLooper(*looper));
  }
  const auto received = service.Received();
  ASSERT_EQ(received.size(), 2u);
  std::vector<size_t> sizes = {received[0].wire.size(), received[1].wire.size()};
  // The two datagrams may be received in either order, so the sizes are sorted before they are
  // compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{138, 1064}));
  for (const auto& d : received) {
    EXPECT_EQ(d.kind, kUdpPacketUdtV3);
    EXPECT_EQ(TypeOf(d.wire), 1009);
  }
  channel->Close();
  channel.reset();
  looper->Stop();
}

}  // namespace
}  // namespace zomirel

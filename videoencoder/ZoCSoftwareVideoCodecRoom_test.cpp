// Reference-picture selection end to end: Alice's software codec sends
// through her up stream and the loopback room, over simulated paths, to Bob,
// whose room core's reference finder acknowledges what completes and whose
// software decoder decodes it from his real-time buffer; the
// acknowledgements come back through the room to the codec's control sink
// and steer what it refers to. Beside it the same room run with the
// hardware encoder, whose packets go into the room core the way the engine
// hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"
#include "tests/x264/X264TestRun.h"
#include "videodecoder/ZoCVideoDecoder.h"
#include "videodecoder/testing/DecoderTestKit.h"
#include "videoencoder/ZoCSoftwareVideoCodec.h"
#include "videoencoder/ZoCVideoEncoder.h"

namespace zomirel {
namespace zo_c_software_video_codec_room_test {

constexpr uint32_t kBigVideo = 2;
constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int64_t kFrameMs = 66;
// The access request a receiver asks for a resend with.
constexpr uint32_t kArqRequest = 0x200F;

AVUserInfo Member(uint64_t tiny_id, const std::string& user_id) {
  AVUserInfo user;
  user.tinyId = tiny_id;
  user.userId = user_id;
  user.videoState = 0x09;
  return user;
}

// Alice's big stream: 15 fps Baseline with start codes.
ZoSVideoEncoderParam StreamParam(uint32_t gopSeconds) {
  ZoSVideoEncoderParam param;
  param.width = kWidth;
  param.height = kHeight;
  param.fps = 15;
  param.gop = gopSeconds;
  param.profile = 1;
  param.realTime = true;
  param.annexB = true;
  param.streamType = kBigVideo;
  param.baseGopIndex = 1;
  return param;
}

// Counts the frames the codec has sent.
class SentCounter : public ZoISoftwareVideoEncoderListener {
 public:
  void onEncodeNAL(const tagZoSNALPacket* /*packet*/, int32_t /*errorCode*/) override {}
  void onEncodeFinished(int32_t, uint64_t, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_;
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t sent_ = 0;
};

// What the codec sent, seen where the room core's second encode sink sits.
class SentFrames {
 public:
  SentFrames() {
    SinkManager::GetInstance().Reg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, 8, 0);
  }
  ~SentFrames() { SinkManager::GetInstance().Unreg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, 8); }
  std::vector<ZoSVideoFrame> frames() {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->frames;
  }

 private:
  struct Store {
    void On(const ZoSVideoFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
    }
    std::mutex mutex;
    std::vector<ZoSVideoFrame> frames;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::shared_ptr<ZoWeakMemberCallback<ZoSVideoFrame>> sink_ =
      std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(std::weak_ptr<Store>(store_), &Store::On);
};

uint64_t Distance(const ZoSVideoFrame& f) { return (f.gopFrameIndex - f.refFrameIndex) & 0xFF; }

struct Figures {
  size_t sent = 0;
  size_t decoded = 0;
  size_t errors = 0;
  size_t keyFramesAfterP = 0;  // IDR or I frames once P frames began
  size_t farReferences = 0;    // P frames referring more than 15 frames back
  size_t olderReferences = 0;  // P frames referring past the frame before them
  // Runs of sent frames that never decoded, each ended by one that did; of
  // their frames, those more than 3 frames after the last frame a packet of
  // which the path to Bob lost.
  size_t lostRuns = 0;
  size_t undecodedFarFromALoss = 0;
};

class RpsThroughRoomTest : public test::TestWithHome {
 protected:
  // Paths of both members to and from the relay, set before anyone sends.
  void Enter(const test::NetworkSimulatorConfig& up, const test::NetworkSimulatorConfig& down,
             int64_t decoderType = ZoCVideoDecoder::kSoftwareDecoder) {
    EnterRoom(up, down, decoderType);
    if (HasFatalFailure()) return;
    StartSoftwareCodec();
  }

  // Both members in the room, Bob's decoder registered for Alice's stream.
  void EnterRoom(const test::NetworkSimulatorConfig& up, const test::NetworkSimulatorConfig& down,
                 int64_t decoderType) {
    rig_ = std::make_unique<test::LoopbackRoomRig>(clock_);
    ASSERT_TRUE(rig_->Start());
    // The room core takes pushes only for a room it holds a number of.
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = 4321;
    rig_->access().SetEnterRoomReply(reply);
    ASSERT_TRUE(rig_->Init());
    rig_->access().relay().SetPaths(up, down);
    bob_ = std::make_unique<test::SecondRoomClient>([](QumoNetworkServices& services) {
      // The product's real-time buffer for Alice's stream.
      services.make_video_jitter_buffer = MakeRoomServices().make_video_jitter_buffer;
    });
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    ASSERT_TRUE(bob_->Enter(*rig_, &alice_id_, &bob_id_));
    ASSERT_TRUE(rig_->OnWork([this](QumoNetworkImpl& core) { core.UpdateAVUserList({Member(bob_id_, "bob")}); }));
    ASSERT_TRUE(test::RunOnLooper(*bob_->net().impl()->work_looper(), [this] {
      bob_->net().impl()->UpdateAVUserList({Member(alice_id_, "alice")});
    }));
    bob_->net().RequestDownStream(alice_id_, kBigVideo, 1);
    rig_->network()->AddUpStream({kBigVideo});
    ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {}));

    queue_ = platform::DispatchQueue::CreateSerial(ZoCVideoDecoder::kQueueLabel);
    decoded_ = std::make_shared<test::RecordingDecoderDelegate>();
    decoder_ = ZoCVideoDecoder::initBy(decoderType, false, queue_);
    decoder_->setStreamType(kBigVideo);
    decoder_->updateUserID(std::to_string(alice_id_));
    decoder_->setDelegate(decoded_);
    decoder_->start(false);
    queue_->Sync([] {});
  }

  void StartSoftwareCodec() {
    // Pacing is the test's: a frame is handed over every 66 ms of the clock.
    codec_ = std::make_shared<ZoCSoftwareVideoCodec>([](uint32_t) {});
    codec_->setListener(counter_);
    ZoSVideoEncoderParam param = StreamParam(4);
    param.enableRPS = true;
    param.rpsMode = 1;
    ASSERT_EQ(codec_->start(param), 0);
  }

  void TearDown() override {
    if (codec_) codec_->stop();
    if (decoder_) decoder_->stop();
    if (queue_) queue_->Sync([] {});
    bob_.reset();
    rig_.reset();
  }

  // One frame in, sent, and the room run for one frame time.
  void Frame() {
    const std::vector<uint8_t> picture = test::MakeTestPicture(kWidth, kHeight, static_cast<int>(frames_));
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    codec_->pushFrame(picture.data(), kWidth, picture.data() + luma, kWidth / 2, picture.data() + luma + luma / 4,
                      kWidth / 2, kWidth, kHeight, 1000 + kFrameMs * frames_, 0);
    ++frames_;
    ASSERT_TRUE(counter_->waitFor(frames_));
    rig_->AdvanceMs(kFrameMs, 22);
    queue_->Sync([] {});
  }

  // Lets the buffer and the decoder finish what reached Bob.
  void Drain() {
    for (int i = 0; i < 60; ++i) {
      rig_->AdvanceMs(kFrameMs, 22);
      queue_->Sync([] {});
    }
  }

  // The frames Alice's encoder handed to her room core, in order.
  virtual std::vector<ZoSVideoFrame> SentVideo() { return sent_.frames(); }

  Figures Count() {
    Figures f;
    const std::vector<ZoSVideoFrame> sent = SentVideo();
    f.sent = sent.size();
    bool p = false;
    for (const ZoSVideoFrame& frame : sent) {
      if (frame.frameType == ZoSVideoFrame::kRpsFrameType) {
        p = true;
        f.farReferences += Distance(frame) > 15;
        f.olderReferences += Distance(frame) > 1;
      } else if (p) {
        ++f.keyFramesAfterP;
      }
    }
    for (const auto& answer : decoded_->answers()) (answer.error == 0 ? f.decoded : f.errors)++;
    // Bob's frames carry the time of the media's control heads, one offset
    // from the sender's pts (the stream's first frame aside): the second
    // frame gives it.
    std::set<uint32_t> decodedPts;
    std::set<uint32_t> lost;
    const std::vector<test::DecodeAnswer> answers = decoded_->answers();
    if (answers.size() > 1 && sent.size() > 1) {
      const uint64_t offset = answers[1].pts - sent[1].pts;
      for (const auto& answer : answers) {
        if (answer.error == 0) decodedPts.insert(static_cast<uint32_t>(answer.pts - offset));
      }
      for (uint32_t at : rig_->access().relay().LostOnWayTo(bob_id_)) lost.insert(static_cast<uint32_t>(at - offset));
    }
    size_t run = 0;
    size_t sinceLoss = SIZE_MAX;
    std::vector<bool> farFromLoss;
    bool started = false;  // from the first frame that decoded on
    for (const ZoSVideoFrame& frame : sent) {
      started = started || decodedPts.count(frame.pts) != 0;
      if (!started) continue;
      sinceLoss = lost.count(frame.pts) ? 0 : sinceLoss == SIZE_MAX ? SIZE_MAX : sinceLoss + 1;
      if (decodedPts.count(frame.pts) == 0) {
        ++run;
        farFromLoss.push_back(sinceLoss > 3);
        continue;
      }
      if (run > 0) {
        ++f.lostRuns;
        f.undecodedFarFromALoss += std::count(farFromLoss.begin(), farFromLoss.end(), true);
      }
      run = 0;
      farFromLoss.clear();
    }
    return f;
  }

  test::FakeClock clock_;
  std::unique_ptr<test::LoopbackRoomRig> rig_;
  std::unique_ptr<test::SecondRoomClient> bob_;
  uint64_t alice_id_ = 0;
  uint64_t bob_id_ = 0;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<test::RecordingDecoderDelegate> decoded_;
  std::shared_ptr<ZoCVideoDecoder> decoder_;
  SentFrames sent_;
  std::shared_ptr<SentCounter> counter_ = std::make_shared<SentCounter>();
  std::shared_ptr<ZoCSoftwareVideoCodec> codec_;
  size_t frames_ = 0;
};

TEST_F(RpsThroughRoomTest, WithSlowAcknowledgementsEveryFrameRefersToALongTermFrameAndDecodes) {
  test::LogCapture log;
  test::NetworkSimulatorConfig up, down;
  down.delay_ms = 700;  // acknowledgements come back some 20 frames late
  Enter(up, down);
  codec_->enableNearestRPS(0);
  for (int i = 0; i < 150; ++i) Frame();
  Drain();
  const Figures f = Count();
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setEncodeMode: P"));
  std::printf("slow acks: sent %zu, decoded %zu, errors %zu, far references %zu, key frames after P %zu\n", f.sent,
              f.decoded, f.errors, f.farReferences, f.keyFramesAfterP);
  EXPECT_EQ(f.errors, 0u);
  EXPECT_GT(f.farReferences, 50u);
  EXPECT_EQ(f.keyFramesAfterP, 0u);
  EXPECT_GE(f.decoded + 15, f.sent);  // the last frames are still on their way
}

TEST_F(RpsThroughRoomTest, AfterALongLossTheNextFrameRefersToAnAcknowledgedFrame) {
  test::NetworkSimulatorConfig up, down;
  up.queue_ms = 60;
  Enter(up, down);
  codec_->enableNearestRPS(0);
  for (int i = 0; i < 60; ++i) Frame();
  // Some 20 frames are dropped at the bottleneck (the few it lets through
  // hold up what follows for half a second at most).
  rig_->access().relay().SetUpRateBps(16000);
  for (int i = 0; i < 20; ++i) Frame();
  rig_->access().relay().SetUpRateBps(0);
  for (int i = 0; i < 60; ++i) Frame();
  Drain();
  const Figures f = Count();
  std::printf("long loss: sent %zu, decoded %zu, errors %zu, far references %zu, key frames after P %zu\n", f.sent,
              f.decoded, f.errors, f.farReferences, f.keyFramesAfterP);
  EXPECT_EQ(f.errors, 0u);
  EXPECT_GT(f.farReferences, 0u);
  EXPECT_EQ(f.keyFramesAfterP, 0u);
  EXPECT_GE(f.decoded + 20 + 5, f.sent);
}

// Losses towards Bob stay lost: his retransmission requests never reach the
// relay, so no resend repairs them. Frames referring to a lost one cannot
// decode; with nearest mode 3 the encoder refers to an acknowledged frame by
// the fourth, so decoding resumes within 4 frames of every loss.
TEST_F(RpsThroughRoomTest, AtFivePercentLossDecodingResumesWithinFourFramesWithoutKeyFrames) {
  test::NetworkSimulatorConfig up, down;
  down.loss = 0.05;
  down.seed = 7;
  Enter(up, down);  // nearest mode 3, the default
  rig_->access().DropNext(kArqRequest, test::LoopbackAccessServer::kForever);
  for (int i = 0; i < 200; ++i) Frame();
  Drain();
  const Figures f = Count();
  std::printf("5%% loss, no resends: frames sent %zu, decoded %zu, decode errors %zu, references past the previous "
              "frame %zu, key frames sent after P %zu, frames lost on the way to Bob %zu, runs without decoding %zu, "
              "undecoded frames more than 3 after a loss %zu\n",
              f.sent, f.decoded, f.errors, f.olderReferences, f.keyFramesAfterP,
              rig_->access().relay().LostOnWayTo(bob_id_).size(), f.lostRuns, f.undecodedFarFromALoss);
  EXPECT_EQ(f.errors, 0u);
  EXPECT_EQ(f.keyFramesAfterP, 0u);
  EXPECT_GT(f.olderReferences, 5u);
  EXPECT_GE(f.lostRuns, 3u);  // losses did reach the decoder
  EXPECT_EQ(f.undecodedFarFromALoss, 0u);
  EXPECT_GE(f.decoded * 10, f.sent * 7);
}

// The two-client run shown whole: the software encoder with RPS at 0 and 5 %
// loss (resends as the relay makes them), Bob decoding with either decoder.
// Printed: frames decoded, key frames sent and the luma PSNR of the decoded
// pictures against the pictures pushed.
class DemonstrationFixture : public RpsThroughRoomTest,
                             public ::testing::WithParamInterface<std::tuple<double, int64_t>> {
 protected:
  // Alice's path to the relay at the run's loss; Bob's path is clean.
  test::NetworkSimulatorConfig UpPath() {
    test::NetworkSimulatorConfig up;
    up.loss = std::get<0>(GetParam());
    up.seed = 7;
    return up;
  }
  int64_t DecoderType() { return std::get<1>(GetParam()); }

  struct Shown {
    Figures f;
    size_t keyFrames = 0;
  };
  // Prints the run's figures and checks what holds for either encoder: every
  // frame that reached Bob decodes, most of them reach him, and they look
  // like their sources.
  Shown ShowAndCheck(const char* encoder) {
    const auto [loss, decoderType] = GetParam();
    Shown shown;
    shown.f = Count();
    for (const ZoSVideoFrame& frame : SentVideo()) shown.keyFrames += frame.IsKeyFrame();
    const double psnr = MeanPsnr();
    const uint64_t lost = LostOnTheWayUp();
    std::printf("demonstration, %s, %s decoder, %.0f%% loss: frames sent %zu, decoded %zu, decode errors %zu, key "
                "frames sent %zu, luma PSNR %.2f dB, packets lost on the way up %llu\n",
                encoder, decoderType == ZoCVideoDecoder::kSoftwareDecoder ? "software" : "hardware", loss * 100,
                shown.f.sent, shown.f.decoded, shown.f.errors, shown.keyFrames, psnr,
                static_cast<unsigned long long>(lost));
    EXPECT_EQ(lost > 0, loss > 0);
    EXPECT_EQ(shown.f.errors, 0u);
    EXPECT_GE(shown.f.decoded * 10, shown.f.sent * 7);
    EXPECT_GT(psnr, 25.0);
    return shown;
  }

  // Alice's media packets that the up path lost at their first sending.
  uint64_t LostOnTheWayUp() {
    const auto count = rig_->access().relay().UpCountOf(alice_id_);
    return count.expected - count.received;
  }

  // Mean luma PSNR of the decoded pictures against their sources.
  double MeanPsnr() {
    const std::vector<ZoSVideoFrame> sent = SentVideo();
    const std::vector<test::DecodeAnswer> answers = decoded_->answers();
    if (answers.size() < 2 || sent.size() < 2) return 0;
    const uint64_t offset = answers[1].pts - sent[1].pts;
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    double sum = 0;
    size_t count = 0;
    for (const auto& answer : answers) {
      if (answer.error != 0 || !answer.sample || !answer.sample->GetImageBuffer()) continue;
      const int64_t at = static_cast<int64_t>(answer.pts - offset) - 1000;
      if (at < 0 || at % kFrameMs != 0) continue;  // the stream's re-timed first frame
      std::vector<uint8_t> source = test::MakeTestPicture(kWidth, kHeight, static_cast<int>(at / kFrameMs));
      source.resize(luma);
      platform::PixelBuffer& image = *answer.sample->GetImageBuffer();
      if (image.Lock(platform::kPixelBufferLock_ReadOnly) != 0) continue;
      std::vector<uint8_t> decoded(luma);
      for (int row = 0; row < kHeight; ++row) {
        std::memcpy(&decoded[static_cast<size_t>(row) * kWidth], image.BaseAddressOfPlane(0) + row * image.BytesPerRowOfPlane(0),
                    kWidth);
      }
      const uint32_t format = image.format();
      image.Unlock(platform::kPixelBufferLock_ReadOnly);
      // The stream is video range; a decoder that hands out full range has
      // stretched it, so the source is stretched alike.
      if (format == platform::kPixelFormat_420YpCbCr8BiPlanarFullRange ||
          format == platform::kPixelFormat_420YpCbCr8PlanarFullRange) {
        for (uint8_t& y : source) y = static_cast<uint8_t>(std::clamp((y - 16) * 255 / 219.0 + 0.5, 0.0, 255.0));
      }
      sum += test::Psnr(decoded, source);
      ++count;
    }
    return count ? sum / static_cast<double>(count) : 0;
  }
};

class RpsDemonstrationTest : public DemonstrationFixture {};

TEST_P(RpsDemonstrationTest, FramesDecodedKeyFramesAndPsnr) {
  Enter(UpPath(), {}, DecoderType());
  for (int i = 0; i < 90; ++i) Frame();
  Drain();
  EXPECT_EQ(ShowAndCheck("software encoder with RPS").f.keyFramesAfterP, 0u);
}

INSTANTIATE_TEST_SUITE_P(LossAndDecoder, RpsDemonstrationTest,
                         ::testing::Combine(::testing::Values(0.0, 0.05),
                                            ::testing::Values(ZoCVideoDecoder::kSoftwareDecoder,
                                                              ZoCVideoDecoder::kHardwareDecoder)));

// What the engine does with each packet of the hardware encoder: one frame of
// kind 1 carrying the packet's type, indices and times, pushed into the room
// core on the encoder's queue.
class HardwarePacketPusher : public ZoIVideoEncoderDelegate {
 public:
  explicit HardwarePacketPusher(QumoNetwork* network) : network_(network) {}

  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    if (errorCode == 0 && packet) {
      ZoSVideoFrame frame;
      frame.streamType = packet->streamType;
      frame.frameKind = 1;
      frame.frameType = static_cast<uint32_t>(packet->nalType);
      frame.data = ZoCopyOnWriteBuffer(packet->nalData.data(), packet->nalData.size());
      frame.gopIndex = static_cast<uint32_t>(packet->gopIndex);
      frame.gopFrameIndex = packet->gopFrameIndex;
      frame.refFrameIndex = packet->refFrameIndex;
      frame.pts = static_cast<uint32_t>(packet->pts);
      frame.dts = static_cast<uint32_t>(packet->dts);
      frame.codecId = static_cast<uint8_t>(packet->codecId);
      network_->pushVideo(frame);
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(std::move(frame));
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ++errors_;
    }
    cv_.notify_all();
  }

  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() + errors_ >= n; });
  }
  std::vector<ZoSVideoFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  QumoNetwork* network_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ZoSVideoFrame> frames_;
  size_t errors_ = 0;
};

// A test picture as the capture path hands it over: NV12, video range.
std::shared_ptr<platform::SampleBuffer> CapturedPicture(int index) {
  const std::vector<uint8_t> picture = test::MakeTestPicture(kWidth, kHeight, index);
  const size_t luma = static_cast<size_t>(kWidth) * kHeight;
  auto image = platform::PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  image->Lock(0);
  for (int row = 0; row < kHeight; ++row) {
    std::memcpy(image->BaseAddressOfPlane(0) + row * image->BytesPerRowOfPlane(0), &picture[static_cast<size_t>(row) * kWidth],
                kWidth);
  }
  for (int row = 0; row < kHeight / 2; ++row) {
    uint8_t* uv = image->BaseAddressOfPlane(1) + row * image->BytesPerRowOfPlane(1);
    for (int col = 0; col < kWidth / 2; ++col) {
      const size_t at = static_cast<size_t>(row) * (kWidth / 2) + col;
      uv[2 * col] = picture[luma + at];
      uv[2 * col + 1] = picture[luma + luma / 4 + at];
    }
  }
  image->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
}

// The same two-client run with the hardware encoder: no reference selection,
// so losses the resends do not repair cost frames up to the next key frame.
class HardwareDemonstrationTest : public DemonstrationFixture {
 protected:
  void StartHardwareEncoder() {
    pusher_ = std::make_shared<HardwarePacketPusher>(rig_->network());
    encoder_ = ZoCVideoEncoder::encoder(1);
    encoder_->setDelegate(pusher_);
    ZoSVideoEncoderParam param = StreamParam(2);
    param.rateControl = 1;
    ASSERT_EQ(encoder_->startWith(&param), 0);
  }

  void TearDown() override {
    // Joins the encoder's queue before the room core it pushes into goes.
    if (encoder_) encoder_->stop();
    encoder_.reset();
    DemonstrationFixture::TearDown();
  }

  void HardwareFrame() {
    ASSERT_EQ(encoder_->pushSampleBuffer(CapturedPicture(static_cast<int>(frames_)), 1000 + kFrameMs * frames_), 0);
    ++frames_;
    ASSERT_TRUE(pusher_->waitFor(frames_)) << "frame " << frames_ << " never came out of the encoder";
    rig_->AdvanceMs(kFrameMs, 22);
    queue_->Sync([] {});
  }

  std::vector<ZoSVideoFrame> SentVideo() override { return pusher_ ? pusher_->frames() : std::vector<ZoSVideoFrame>{}; }

  std::shared_ptr<HardwarePacketPusher> pusher_;
  std::shared_ptr<ZoCVideoEncoder> encoder_;
};

TEST_P(HardwareDemonstrationTest, FramesDecodedKeyFramesAndPsnr) {
  EnterRoom(UpPath(), {}, DecoderType());
  ASSERT_NO_FATAL_FAILURE(StartHardwareEncoder());
  for (int i = 0; i < 90; ++i) ASSERT_NO_FATAL_FAILURE(HardwareFrame());
  Drain();
  const Shown shown = ShowAndCheck("hardware encoder");
  EXPECT_EQ(pusher_->errors(), 0u);
  EXPECT_EQ(shown.f.sent, 90u);
  // One key frame every 2 s of the 15 fps stream.
  EXPECT_EQ(shown.keyFrames, 3u);
}

INSTANTIATE_TEST_SUITE_P(LossAndDecoder, HardwareDemonstrationTest,
                         ::testing::Combine(::testing::Values(0.0, 0.05),
                                            ::testing::Values(ZoCVideoDecoder::kSoftwareDecoder,
                                                              ZoCVideoDecoder::kHardwareDecoder)));

}  // namespace zo_c_software_video_codec_room_test
}  // namespace zomirel

// Alice's video, sent through her up stream and the loopback room, reaches
// the real-time jitter buffer Bob's room core makes for her stream and is
// decoded by a facade registered as that stream's decode sink, once with
// each decoder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/module/ZoCStatusStore.h"
#include "platform/video/testing/H264Clip.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/TestHome.h"
#include "videodecoder/ZoCVideoDecoder.h"
#include "videodecoder/testing/DecoderTestKit.h"

namespace zomirel {
namespace zo_c_video_decoder_room_test {

constexpr uint32_t kBigVideo = 2;

class DecodeThroughRoomTest : public test::TestWithHome, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<test::LoopbackRoomRig>(clock_);
    ASSERT_TRUE(rig_->Start());
    ASSERT_TRUE(rig_->Init());
    bob_ = std::make_unique<test::SecondRoomClient>([this](QumoNetworkServices& services) {
      // The product's own buffers, recorded on the way.
      auto make = MakeRoomServices().make_video_jitter_buffer;
      services.make_video_jitter_buffer = [this, make](uint64_t tiny_id, uint32_t type) {
        std::shared_ptr<ZoIVideoJitterBuffer> buffer = make(tiny_id, type);
        std::lock_guard<std::mutex> lock(mutex_);
        bob_buffers_.push_back(buffer);
        return buffer;
      };
    });
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    ASSERT_TRUE(bob_->Enter(*rig_, &alice_id_, &bob_id_));
    ASSERT_TRUE(bob_->WatchVideo(*rig_, alice_id_, bob_id_, kBigVideo));
  }
  void TearDown() override {
    bob_.reset();
    rig_.reset();
  }

  test::FakeClock clock_;
  std::unique_ptr<test::LoopbackRoomRig> rig_;
  std::unique_ptr<test::SecondRoomClient> bob_;
  uint64_t alice_id_ = 0;
  uint64_t bob_id_ = 0;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ZoIVideoJitterBuffer>> bob_buffers_;
};

TEST_P(DecodeThroughRoomTest, AlicesVideoIsDecodedFromBobsRealTimeBuffer) {
  // Enough frames for one period of the quality estimator.
  const auto clip = test::MakeH264Clip(64, 48, 20, 30);
  ASSERT_EQ(clip.size(), 20u);
  auto queue = platform::DispatchQueue::CreateSerial(ZoCVideoDecoder::kQueueLabel);
  auto delegate = std::make_shared<test::RecordingDecoderDelegate>();
  auto facade = ZoCVideoDecoder::initBy(GetParam(), false, queue);
  facade->setStreamType(kBigVideo);
  facade->updateUserID(std::to_string(alice_id_));
  facade->setDelegate(delegate);
  facade->start(false);
  queue->Sync([] {});
  // The picture size the renderer would publish: the quality score needs it.
  ZoCStatusModule sizes;
  sizes.SetID(std::to_string(alice_id_));
  sizes.SetStatusValue(ZoCVideoQualityEstimator::kRemoteSizeKey, kBigVideo, int64_t{(64 << 16) | 48});
  sizes.SetStatusValue(ZoCVideoQualityEstimator::kRemoteScoreKey, kBigVideo, int64_t{0});

  ASSERT_TRUE(rig_->PublishClip(clip, kBigVideo, 100000));
  // The buffer's thread runs on its own; the clock moves on until every
  // frame has been decoded, or a bounded while.
  const auto decoded = [&] {
    size_t ok = 0;
    for (const auto& a : delegate->answers()) ok += a.error == 0;
    return ok;
  };
  for (int step = 0; step < 400 && decoded() < clip.size(); ++step) {
    rig_->AdvanceMs(20, 20);
    queue->Sync([] {});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(bob_buffers_.size(), 1u);
    EXPECT_NE(dynamic_cast<ZoCRTCVideoJitterBuffer*>(bob_buffers_[0].get()), nullptr);
  }
  const auto answers = delegate->answers();
  ASSERT_EQ(decoded(), clip.size());
  // The up stream stamps its own pts; the steps between frames stay.
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].pts - answers[0].pts, 40 * i);
    ASSERT_NE(answers[i].sample, nullptr);
    EXPECT_EQ(answers[i].sample->GetImageBuffer()->width(), 64);
  }
  // Every 2 s the buffer's estimator publishes the stream's score where the
  // room's status report reads it.
  const auto score = [&] {
    return ZoCStatusStore::GetInstance().GetIntValue(
        std::to_string(alice_id_).c_str(), ZoCStatusStore::MakeKey(ZoCVideoQualityEstimator::kRemoteScoreKey, kBigVideo));
  };
  for (int step = 0; step < 300 && score() == 0; ++step) rig_->AdvanceMs(20, 20);
  EXPECT_GE(score(), 5);
  EXPECT_LE(score(), 50);
  facade->stop();
  queue->Sync([] {});
}

INSTANTIATE_TEST_SUITE_P(BothDecoders, DecodeThroughRoomTest,
                         ::testing::Values(ZoCVideoDecoder::kHardwareDecoder, ZoCVideoDecoder::kSoftwareDecoder));

}  // namespace zo_c_video_decoder_room_test
}  // namespace zomirel

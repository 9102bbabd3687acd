// The software encoder's front: what it accepts, what its owner hears, and
// the facade's type 2 encoding through it.
#include "videoencoder/ZoCSWVideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/x264/X264TestRun.h"
#include "videoencoder/ZoCVideoEncoder.h"

namespace zomirel {
namespace zo_csw_video_encoder_test {

// Upper bound only: a wait returns as soon as its condition holds, so just a failing run takes
// this long.
constexpr auto kWait = std::chrono::seconds(20);

// Records the callbacks, which arrive on the codec's thread, the serial queue or the test's own
// thread, under one mutex. packets_ and errors_ grow together, so equal indexes belong to the same
// call.
class Owner : public ZoIVideoEncoderDelegate, public ZoINotifyDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
    errors_.push_back(errorCode);
    cv_.notify_all();
  }
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back({streamType, gopIndex, rpsFrameIndex});
    cv_.notify_all();
  }
  void onNotifyEvent(int32_t event, const ZoEventParams& /*params*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // The condition runs with mutex_ held, so it may read the lists but must not lock again. Answers
  // false if the time runs out first.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, done);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets_;
  std::vector<int32_t> errors_;
  std::vector<std::vector<uint64_t>> finished_;
  std::vector<int32_t> events_;
};

// Fails every x264 encode call.
class RefusingCodec : public ZoCSoftwareVideoCodec {
 protected:
  int x264Encode(x264_t* /*encoder*/, x264_nal_t** /*nals*/, int* /*count*/, x264_picture_t* /*in*/,
                 x264_picture_t* /*out*/) override {
    // A negative answer sends doEncode down its failure path: it reports the frame to the listener
    // and the encoder thread ends.
    return -1;
  }
};

// Makes a sample buffer holding a test picture for the two planar formats. Other formats stay
// unfilled, which is enough because the front turns them away by format before it looks at a
// plane.
std::shared_ptr<platform::SampleBuffer> Sample(int width, int height, uint32_t format, int index = 0) {
  auto image = platform::PixelBuffer::Create(width, height, format);
  if (!image) return nullptr;
  if (format == platform::kPixelFormat_420YpCbCr8PlanarFullRange || format == platform::kPixelFormat_420YpCbCr8Planar) {
    const std::vector<uint8_t> picture = test::MakeTestPicture(width, height, index);
    image->Lock(0);
    const uint8_t* src = picture.data();
    for (size_t plane = 0; plane < 3; ++plane) {
      const int w = image->WidthOfPlane(plane);
      const int h = image->HeightOfPlane(plane);
      for (int row = 0; row < h; ++row) {
        // The picture is packed while the buffer's rows may be padded, so the target moves by the
        // row stride and the source by the plane's width.
        std::memcpy(image->BaseAddressOfPlane(plane) + row * image->BytesPerRowOfPlane(plane), src, w);
        src += w;
      }
    }
    image->Unlock(0);
  }
  return platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
}

ZoSVideoEncoderParam Param(int32_t streamType) {
  ZoSVideoEncoderParam param;
  param.width = 176;
  param.height = 144;
  param.fps = 30;
  param.gop = 2;
  param.profile = 1;
  param.realTime = true;
  param.annexB = true;
  // Sends encoded frames to the listener and so to the delegate; without it the codec looks for
  // sinks in the registry.
  param.enableNalCallback = true;
  param.streamType = streamType;
  return param;
}

TEST(ZoCSWVideoEncoderTest, EncodesI420SampleBuffersAndStampsTheStreamType) {
  test::LogCapture log;
  auto owner = std::make_shared<Owner>();
  auto encoder = std::make_shared<ZoCSWVideoEncoder>();
  encoder->setDelegate(owner);
  encoder->setNotifyDelegate(owner);
  const ZoSVideoEncoderParam param = Param(7);
  EXPECT_EQ(encoder->startWith(&param), 0);
  ASSERT_TRUE(owner->waitFor([&] { return !owner->events_.empty(); }));
  // The event of a start that worked.
  EXPECT_EQ(owner->events_[0], 1028);
  EXPECT_TRUE(log.Has(kZoLogInfo, "Enables software encoding"));

  EXPECT_EQ(encoder->pushSampleBuffer(Sample(176, 144, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 10), 0);
  EXPECT_EQ(encoder->pushSampleBuffer(Sample(176, 144, platform::kPixelFormat_420YpCbCr8Planar, 1), 80), 0);
  // The codec sends the packet first and the finished notice after it, so both lists have to fill
  // up.
  ASSERT_TRUE(owner->waitFor([&] { return owner->packets_.size() >= 2 && owner->finished_.size() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    EXPECT_EQ(owner->packets_[0]->streamType, 7u);
    // The first picture of a run is an IDR frame, which the codec marks as 0.
    EXPECT_EQ(owner->packets_[0]->nalType, 0);
    EXPECT_FALSE(owner->packets_[0]->nalData.empty());
    EXPECT_EQ(owner->packets_[1]->pts, 80u);
    EXPECT_EQ(owner->errors_, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(owner->finished_[0][0], 7u);
  }
  encoder->stop();
}

TEST(ZoCSWVideoEncoderTest, RefusesOtherPixelFormatsAndReportsMissingBuffersAndCodecFailures) {
  test::LogCapture log;
  auto owner = std::make_shared<Owner>();
  auto encoder = std::make_shared<ZoCSWVideoEncoder>(std::make_shared<RefusingCodec>());
  encoder->setDelegate(owner);
  encoder->setNotifyDelegate(owner);
  const ZoSVideoEncoderParam param = Param(2);
  EXPECT_EQ(encoder->startWith(&param), 0);

  for (uint32_t format : {uint32_t{platform::kPixelFormat_32BGRA}, uint32_t{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange}}) {
    // The push answers 0 even for a refused format; the refusal shows in the log alone.
    EXPECT_EQ(encoder->pushSampleBuffer(Sample(176, 144, format), 0), 0);
    EXPECT_TRUE(log.Has(kZoLogError, "ZoCSWVideoEncoder pushSampleBuffer error. unsupport pixelFormat:" +
                                         std::to_string(format)));
  }
  {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    // Each push ran to its end before it returned, so no wait is needed to see that nothing was
    // delivered.
    EXPECT_TRUE(owner->packets_.empty());
  }

  // Reported on this thread before the call returns, so it is the first entry in both packets_ and
  // errors_.
  EXPECT_EQ(encoder->pushSampleBuffer(nullptr, 0), 10000005);
  // The codec fails the first frame it encodes.
  EXPECT_EQ(encoder->pushSampleBuffer(Sample(176, 144, platform::kPixelFormat_420YpCbCr8Planar), 0), 0);
  // The event follows the packet.
  ASSERT_TRUE(owner->waitFor([&] {
    // One event comes from the missing buffer and one from the codec's failure.
    return owner->packets_.size() >= 2 && std::count(owner->events_.begin(), owner->events_.end(), -1303) >= 2;
  }));
  std::lock_guard<std::mutex> lock(owner->mutex_);
  EXPECT_EQ(owner->errors_, (std::vector<int32_t>{10000005, 10000005}));
  for (const auto& packet : owner->packets_) {
    // Both packets carry the defaults: the missing buffer had no packet to copy, and the codec's
    // error packet sets just the frame index.
    EXPECT_EQ(packet->nalType, -1);
    EXPECT_TRUE(packet->nalData.empty());
  }
}

TEST(ZoCSWVideoEncoderTest, ARefusedStartAnswersZeroAndShowsAsAnEvent) {
  auto owner = std::make_shared<Owner>();
  ZoCVideoEncoder facade(2);
  facade.setDelegate(owner);
  facade.setNotifyDelegate(owner);
  ZoSVideoEncoderParam param = Param(2);
  // A frame rate of 0 makes the codec refuse the record while it sets up the encoder.
  param.fps = 0;
  EXPECT_EQ(facade.startWith(&param), 0);
  // The codec reports its refusal as a failed frame first.
  ASSERT_TRUE(owner->waitFor([&] { return owner->events_.size() >= 2; }));
  // The codec calls the listener from inside its start, which gives -1303; the front sends 1109
  // only when that start has returned.
  EXPECT_EQ(owner->events_, (std::vector<int32_t>{-1303, 1109}));
  EXPECT_EQ(owner->errors_, (std::vector<int32_t>{10000003}));

  // The same facade starts again with a good record and encodes.
  param.fps = 30;
  // No stop is needed in between, as startWith queues one itself.
  EXPECT_EQ(facade.startWith(&param), 0);
  EXPECT_EQ(facade.pushSampleBuffer(Sample(176, 144, platform::kPixelFormat_420YpCbCr8Planar), 0), 0);
  ASSERT_TRUE(owner->waitFor([&] {
    // Looks for a success anywhere in the list, because the refusal above already takes the first
    // place.
    return std::count(owner->errors_.begin(), owner->errors_.end(), 0) >= 1;
  }));
  // Third in line after the two events of the refused start.
  EXPECT_EQ(owner->events_[2], 1028);
  facade.stop();
}

}  // namespace zo_csw_video_encoder_test
}  // namespace zomirel

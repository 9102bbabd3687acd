#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "basic/utils/zog_logger.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "platform/capture/VirtualCamera.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_video_test {

using namespace testkit;
using platform::capture::VirtualCamera;

using CaptureAndEncVideoTest = CaptureAndEncFixture;

// The planar format is what the software encoder takes; the two-plane format is used where a
// conversion is expected.
constexpr uint32_t kI420 = platform::kPixelFormat_420YpCbCr8PlanarFullRange;
constexpr uint32_t kNV12 = platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;

// ---- encoder parameters and indices ----

TEST_F(CaptureAndEncVideoTest, ARestartedEncoderContinuesTheGopAndFrameIndices) {
  struct Case {
    int64_t last;
    uint64_t first;
  };
  // The cases sit around the wrap of the index: 253 still leads to 255, 254 goes on with 1, and
  // the untouched value 0 leads to 2.
  for (const Case c : {Case{254, 1}, Case{0, 2}, Case{253, 255}}) {
    // Set through the class, as the index is shared by all modules of the process.
    ZoCCaptureAndEnc::setLastEncodedGopIndex(c.last);
    EXPECT_EQ(module_->encoderParam(false).baseGopIndex, c.first) << c.last;
    EXPECT_EQ(module_->encoderParam(true).baseGopIndex, c.first) << c.last;
  }
  // Main-stream output moves both indices; other streams leave them.
  auto packet = std::make_shared<ZoSNALPacket>();
  // Type 2 is the main stream and type 3 the small one throughout these tests.
  packet->streamType = 2;
  packet->gopIndex = 17;
  packet->frameIndex = 500;
  module_->onEncNAL(packet);
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 17);
  // The base is the last frame index plus a gap of 20: 500 gives 520.
  EXPECT_EQ(module_->encoderParam(false).baseFrameIndex, 520u);
  packet->streamType = 3;
  packet->frameIndex = 9000;
  packet->gopIndex = 3;
  module_->onEncNAL(packet);
  // Had the small stream's packet counted, the base would be 9020.
  EXPECT_EQ(module_->encoderParam(false).baseFrameIndex, 520u);
  module_->onEncodeFinished(3, 4, 7000);
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 17);
  module_->onEncodeFinished(2, 40, 900);
  EXPECT_EQ(ZoCCaptureAndEnc::lastEncodedGopIndex(), 40);
  // The small stream takes its base from the main stream's index too: 900 + 20.
  EXPECT_EQ(module_->encoderParam(true).baseFrameIndex, 920u);
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    // The two onEncNAL calls; onEncodeFinished reports indices only and forwards no packet.
    EXPECT_EQ(delegate_->packets.size(), 2u) << "every packet reaches the delegate";
  }
  // Later tests in the same process would otherwise start from index 40.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(0);
}

TEST_F(CaptureAndEncVideoTest, TheParameterRecordsOfTheMainAndSmallStreams) {
  // The fractions are there to show that the record cuts them off and does not round 640.7 up.
  module_->setVideoSize(ZoSize{640.7, 368.2});
  module_->setVideoFPS(24);
  module_->setVideoBitrate(800);
  module_->setVideoEncodeGop(3);
  module_->setQP(10, 40);
  module_->setEnableFpsLimit(true);
  module_->setEnableNalCallback(true);
  module_->setIsAnnexB(true);
  module_->enableSmallVideo(true, ZoSize{320, 180}, 150, 10);
  // The size, rate, GOP and QP are stored by tasks on the camera queue, so the records are read
  // only after those have run.
  Settle();
  const ZoSVideoEncoderParam main = module_->encoderParam(false);
  EXPECT_EQ(main.width, 640u);
  EXPECT_EQ(main.height, 368u);
  EXPECT_EQ(main.fps, 24u);
  EXPECT_EQ(main.bitrate, 800u);
  EXPECT_EQ(main.gop, 3u);
  EXPECT_EQ(main.minQP, 10u);
  EXPECT_EQ(main.maxQP, 40u);
  EXPECT_EQ(main.profile, 3);
  EXPECT_EQ(main.rateControl, 1);
  EXPECT_TRUE(main.realTime) << "the hardware type always encodes in real time";
  EXPECT_TRUE(main.annexB);
  EXPECT_TRUE(main.enableNalCallback);
  EXPECT_TRUE(main.enableEncodeCache);
  EXPECT_EQ(main.streamType, 2);
  const ZoSVideoEncoderParam small = module_->encoderParam(true);
  EXPECT_EQ(small.width, 320u);
  EXPECT_EQ(small.height, 180u);
  EXPECT_EQ(small.fps, 10u);
  EXPECT_EQ(small.bitrate, 150u);
  EXPECT_EQ(small.streamType, 3);
  EXPECT_TRUE(small.realTime);
  // The main record has this flag and the encode cache on, so these two checks show that the small
  // stream ignores the shared settings.
  EXPECT_FALSE(small.enableNalCallback);
  EXPECT_FALSE(small.enableEncodeCache);

  // Software: real time only on request.
  module_->setEnableVideoHWAcceleration(false);
  Settle();
  EXPECT_FALSE(module_->encoderParam(false).realTime);
  module_->setRealtimeMode(true);
  Settle();
  EXPECT_TRUE(module_->encoderParam(false).realTime);

  // The small stream is encoded from the same picture, always in hardware.
  module_->startPush();
  // One picture starts both encoders and fills the status values checked below.
  module_->encodeFrame(GreySample(640, 368, kI420), 40);
  ASSERT_NE(module_->smallVideoEncoder(), nullptr);
  EXPECT_EQ(module_->smallVideoEncoder()->encoderType(), 1);
  EXPECT_EQ(module_->intValueForKey(4005, 3), 1);
  // Width in the upper 16 bits, height in the lower: 320 * 65536 + 180 = 20971700.
  EXPECT_EQ(module_->intValueForKey(4003, 3), (320 << 16) | 180);
  EXPECT_EQ(module_->intValueForKey(13003, 3), 3000);
  EXPECT_DOUBLE_EQ(module_->doubleValueForKey(1001, 3), 10.0);
  EXPECT_EQ(module_->intValueForKey(4005, 2), 2);
  EXPECT_EQ(module_->intValueForKey(13003, 2), 3000);
  auto main_encoder = software_.Last();
  ASSERT_NE(main_encoder, nullptr);
  // Just one start for the one picture, which also shows that the small stream did not go to the
  // software encoder.
  ASSERT_EQ(main_encoder->starts.size(), 1u);
  EXPECT_EQ(main_encoder->starts[0].streamType, 2);
}

TEST_F(CaptureAndEncVideoTest, QosDecisionsReachTheirOwnStreamOnly) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  module_->setVideoQosWithFps(12, 2, 300, 900, ZoSize{320, 180}, 7);
  Settle();
  EXPECT_TRUE(encoder->fpsCalls.empty()) << "stream type 7 changes nothing";
  EXPECT_TRUE(encoder->qosBitrates.empty());
  EXPECT_EQ(module_->videoSize().width, 64);

  // Taken as a base because only the difference made by the next call matters.
  const int stops = encoder->stops;
  module_->setVideoQosWithFps(12, 2, 300, 900, ZoSize{320, 180}, 2);
  Settle();
  EXPECT_EQ(encoder->fpsCalls, std::vector<int32_t>{12});
  EXPECT_EQ(encoder->qosBitrates, (std::vector<std::pair<int64_t, int64_t>>{{300, 900}}));
  // The size passed through setVideoSize, which is why Settle() comes before this check.
  EXPECT_EQ(module_->videoSize().width, 320);
  EXPECT_EQ(encoder->stops, stops + 1) << "a new size restarts the encoder";

  // With screen recording the size is the screen's.
  module_->setIsScreenRecording(true);
  module_->setVideoQosWithFps(10, 2, 200, 900, ZoSize{160, 90}, 2);
  Settle();
  // Still 320, not 160: the decision's size was passed over.
  EXPECT_EQ(module_->videoSize().width, 320);
  module_->setIsScreenRecording(false);

  module_->setVideoQosWithIDRFps(7);
  EXPECT_EQ(module_->idrFps(), 7);
}

TEST_F(CaptureAndEncVideoTest, RpsNeedsTheSoftwareEncoder) {
  test::LogCapture log;
  // Starts from the software encoder, so that the refused request below visibly switches the
  // acceleration back on.
  module_->setEnableVideoHWAcceleration(false);
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  const int stops = encoder->stops;
  // Makes isRPSSupported() say no. The override has to hold until the queued task has read it, so
  // it is cleared only after Settle().
  ZoCCaptureAndEnc::SetRPSSupportedOverride(false);
  module_->setEnableRPS(true);
  Settle();
  ZoCCaptureAndEnc::SetRPSSupportedOverride(std::nullopt);
  EXPECT_FALSE(module_->enableRPS()) << "no software encoder";
  // The acceleration becomes the opposite of the resulting RPS state, and that state is off.
  EXPECT_TRUE(module_->enableVideoHWAcceleration());
  EXPECT_EQ(encoder->stops, stops + 1) << "restarted (type switch and restart)";
  // The log line shows the requested value, not the refused result.
  EXPECT_TRUE(log.Has(kZoLogInfo, "enable rps:1"));

  module_->setEnableRPS(true);
  Settle();
  EXPECT_TRUE(module_->enableRPS());
  EXPECT_FALSE(module_->enableVideoHWAcceleration());
  // The request stopped the encoder; this picture starts it again with the new record.
  module_->encodeFrame(GreySample(64, 32, kI420), 80);
  auto rps = software_.Last();
  ASSERT_NE(rps, nullptr);
  ASSERT_FALSE(rps->starts.empty());
  // The last start counts, since an encoder object can be started more than once.
  EXPECT_TRUE(rps->starts.back().enableRPS);
  module_->setRPSRefBitmap(33, 0x5, 1000);
  EXPECT_EQ(rps->bitmaps, (std::vector<std::pair<uint64_t, uint64_t>>{{33, 0x5}}));
  module_->setEnableRPS(false);
  Settle();
  module_->setRPSRefBitmap(34, 0x1, 1000);
  // Still the one entry from frame 33.
  EXPECT_EQ(rps->bitmaps.size(), 1u) << "acknowledgements count only with RPS on";
}

TEST_F(CaptureAndEncVideoTest, WithoutPushingPicturesReachOnlyThePreEncodeHookAndSnapshots) {
  std::vector<ZoCSnapshotManager::Image> images;
  module_->snapshotManager()->addSnapshotCallback([&](ZoCSnapshotManager::Image image) { images.push_back(image); },
                                                  nullptr);
  // An empty task run to its end makes sure that everything queued before it, the registration
  // included, is done before the picture comes. The second Sync waits in the same way for the
  // snapshot.
  module_->snapshotManager()->queue()->Sync([] {});
  module_->encodeFrame(GreySample(64, 32, kNV12), 40);
  module_->snapshotManager()->queue()->Sync([] {});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NE(images[0], nullptr);
  EXPECT_EQ(delegate_->preEncodedCount.count(), 1);
  // Not just idle: without pushing the encoder is not even created.
  EXPECT_EQ(module_->videoEncoder(), nullptr);

  module_->startPush();
  module_->lockOutput(true);
  Settle();
  // Pushing is on now, so the locked output alone keeps the picture from an encoder.
  module_->encodeFrame(GreySample(64, 32, kNV12), 80);
  EXPECT_EQ(delegate_->preEncodedCount.count(), 2);
  EXPECT_EQ(module_->videoEncoder(), nullptr) << "locked output";
}

TEST_F(CaptureAndEncVideoTest, TheRenderBranchHidesTheFirstFramesAndEncodesOnlyWithCustomProcessing) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  auto sample = GreySample(64, 32, kI420);
  // Takes `sample` by reference, so assigning another sample below changes what later calls
  // deliver. The frame holds only a raw pointer to it.
  auto render = [&](int64_t index, bool custom) {
    ZoSVFrame frame;
    frame.sampleBuffer = sample.get();
    frame.frameIndex = index;
    frame.isCustomData = custom;
    frame.timeStamp = 100 + static_cast<uint64_t>(index);
    module_->onRenderSampleBuferFrame(&frame);
  };
  // Indices 0 to 2 are withheld and 3 and 4 pass; index 0 passes in the next call because it is
  // custom data.
  for (int64_t i = 0; i < 5; ++i) render(i, false);
  render(0, true);
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    EXPECT_EQ(delegate_->rendered, (std::vector<std::pair<int64_t, int32_t>>{{3, 2}, {4, 2}, {0, 2}}));
  }
  // The one picture is the one PushOnSoftware sent; none of the six deliveries was added.
  EXPECT_EQ(encoder->pushed.size(), 1u) << "without custom processing the encoder branch encodes";

  module_->setEnableCustomProcess(true);
  render(7, false);
  ASSERT_EQ(encoder->pushed.size(), 2u);
  // The frame's own timestamp, 100 + 7, reaches the encoder.
  EXPECT_EQ(encoder->stamps.back(), 107u);
  EXPECT_EQ(encoder->pushed.back()->GetImageBuffer(), sample->GetImageBuffer()) << "the same picture, no copy";

  // An NV12 render branch becomes I420 for the software encoder.
  module_->setCustomRenderFormat(1);
  sample = GreySample(64, 32, kNV12);
  render(8, false);
  ASSERT_EQ(encoder->pushed.size(), 3u);
  // The delivered sample was NV12, so the conversion must have happened on the way.
  EXPECT_EQ(encoder->pushed.back()->GetImageBuffer()->format(), kI420);
}

// The module with a real pre-processor on the software rasteriser.
class CaptureAndEncPreprocessorTest : public CaptureAndEncFixture {
 protected:
  void SetUp() override {
    std::string why;
    // Machines without off-screen OpenGL skip these tests before the module is set up.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    CaptureAndEncFixture::SetUp();
  }
  // A camera frame, handed over on the camera queue as the capturer does.
  void Camera(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t index) {
    ZoSVFrame frame;
    frame.sampleBuffer = sample.get();
    frame.frameIndex = index;
    frame.timeStamp = 1000 + static_cast<uint64_t>(index);
    // Waits for the call to end, because the frame is a local that points at the sample without
    // owning it.
    module_->RunOnCameraQueueAndWait([&] { module_->onCameraCaptureFrame(frame); });
  }
  // Every luma sample of the picture within 2 of `want`.
  static bool LumaIs(const std::shared_ptr<platform::SampleBuffer>& sample, int want) {
    // The image is locked read-only, and rows are stepped by the plane's stride, as the buffer may
    // be padded.
    platform::PixelBuffer& image = *sample->GetImageBuffer();
    image.Lock(platform::kPixelBufferLock_ReadOnly);
    bool all = true;
    for (int y = 0; y < image.height(); ++y) {
      const uint8_t* row = image.BaseAddressOfPlane(0) + image.BytesPerRowOfPlane(0) * static_cast<size_t>(y);
      for (int x = 0; x < image.width(); ++x) all = all && std::abs(row[x] - want) <= 2;
    }
    image.Unlock(platform::kPixelBufferLock_ReadOnly);
    return all;
  }
};

TEST_F(CaptureAndEncPreprocessorTest, CameraPicturesGoInPlaceAndLeaveByTheBranchThatEncodes) {
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  module_->_startVideoPreprocessor();
  // Rows padded past the picture with dark bytes: read as part of the
  // picture, they would shift every row and show.
  auto image = platform::PixelBuffer::CreateExtended(64, 32, kNV12, 16);
  ASSERT_NE(image, nullptr);
  image->Lock(0);
  for (size_t p = 0; p < image->PlaneCount(); ++p) {
    // Fills each plane with its padding first; only the 64 visible bytes of a row are then
    // overwritten.
    std::memset(image->BaseAddressOfPlane(p), 0, image->BytesPerRowOfPlane(p) * image->HeightOfPlane(p));
    for (int y = 0; y < image->HeightOfPlane(p); ++y) {
      // 64 bytes fit both planes: 64 luma samples, or 32 pairs of chroma samples at half width.
      // Chroma 128 is neutral, so the picture is plain grey at luma 180.
      std::memset(image->BaseAddressOfPlane(p) + image->BytesPerRowOfPlane(p) * static_cast<size_t>(y),
                  p == 0 ? 180 : 128, 64);
    }
  }
  image->Unlock(0);
  auto sample = platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});

  Camera(sample, 5);
  // One picture from PushOnSoftware and one from this camera frame.
  ASSERT_EQ(encoder->pushed.size(), 2u) << "the encoder branch encodes";
  EXPECT_EQ(encoder->pushed.back()->GetImageBuffer()->format(), kI420) << "the software encoder's format";
  EXPECT_EQ(encoder->pushed.back()->GetImageBuffer()->width(), 64);
  EXPECT_TRUE(LumaIs(encoder->pushed.back(), 180));
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    EXPECT_TRUE(delegate_->rendered.empty()) << "no render branch without a render format";
  }
  // The pre-processor keeps the frame's record, but not the camera's
  // buffer, which is the capturer's only during the call.
  std::shared_ptr<ZoSVFrame> kept;
  // Read on the pre-processor's own queue, where the current frame is handled, so the copy of the
  // pointer does not race with it.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue(
      [&] { kept = module_->videoPreproccessor()->vFrame(); });
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->frameIndex, 5);
  EXPECT_EQ(kept->sampleBuffer, nullptr);

  // Custom processing: no encoder branch; the render branch, in the render
  // format, carries the picture to encode.
  module_->setCustomRenderFormat(2);
  module_->setEnableCustomProcess(true);
  Camera(sample, 6);
  // A count of 4 would mean that both branches had encoded the same frame.
  ASSERT_EQ(encoder->pushed.size(), 3u) << "encoded once, from the render branch";
  EXPECT_TRUE(LumaIs(encoder->pushed.back(), 180));
  std::lock_guard<std::mutex> lock(delegate_->mutex);
  // Frame 5 is absent, as it came before a render format was set.
  EXPECT_EQ(delegate_->rendered, (std::vector<std::pair<int64_t, int32_t>>{{6, 2}}));
}

TEST_F(CaptureAndEncVideoTest, ApplicationBgraPicturesBecomeNv12OnlyForCustomProcessing) {
  auto bgra = platform::PixelBuffer::Create(32, 16, platform::kPixelFormat_32BGRA);
  // The same object, not merely an equal one: nothing is converted or copied.
  EXPECT_EQ(module_->createPixelBufferForEncodeFromBGRABuffer(bgra), bgra);
  module_->setEnableCustomProcess(true);
  auto converted = module_->createPixelBufferForEncodeFromBGRABuffer(bgra);
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->format(), kNV12);
  EXPECT_EQ(converted->width(), 32);
}

TEST_F(CaptureAndEncVideoTest, KeyFramesAreAskedOnlyOfRunningEncoders) {
  module_->restartIDR(2);
  // Asking for a key frame must not create an encoder as a side effect.
  EXPECT_EQ(module_->videoEncoder(), nullptr);
  auto encoder = PushOnSoftware();
  ASSERT_NE(encoder, nullptr);
  // Only stops the encoder, which leaves an existing but idle one for the next check.
  module_->restartEncoder();
  Settle();
  module_->restartIDR(2);
  EXPECT_EQ(encoder->idrRestarts, 0) << "stopped";
  module_->encodeFrame(GreySample(64, 32, kI420), 80);
  // Type 2 reaches the running encoder, type 3 finds no small encoder, and 7 names no stream, so
  // exactly one request gets through.
  for (uint32_t type : {2u, 3u, 7u}) module_->restartIDR(type);
  EXPECT_EQ(encoder->idrRestarts, 1);
}

TEST_F(CaptureAndEncVideoTest, EncoderFailuresAreLoggedAndDropped) {
  test::LogCapture log;
  // The packet is a valid object, so it is the error code alone that keeps it from the delegate.
  module_->onEncodeNAL(std::make_shared<ZoSNALPacket>(), 5);
  EXPECT_TRUE(log.Has(kZoLogError, "onEncodeNAL error width code 5"));
  std::lock_guard<std::mutex> lock(delegate_->mutex);
  EXPECT_TRUE(delegate_->packets.empty());
}

// ---- the clock overlay ----

struct Plane {
  // Rows padded past the width, as pixel buffers pad them.
  Plane(int w, int h, uint8_t fill)
      : width(w), height(h), stride(static_cast<size_t>(w) + 8), bytes(stride * h, fill) {}
  // Steps by the stride, so the padding bytes are never taken for pixels.
  uint8_t at(int x, int y) const { return bytes[stride * static_cast<size_t>(y) + static_cast<size_t>(x)]; }
  int width, height;
  size_t stride;
  std::vector<uint8_t> bytes;
};

TEST(ZoCCaptureAndEncClock, TheStripCarriesTheValueRightmostBitLast) {
  struct Case {
    int64_t value;
    std::vector<int> lit;  // cells, 0 leftmost
  };
  // 8639999 is the last hundredth of a day and the largest value drawn. Its `lit` list is empty
  // because the test reads that value back from the cells instead.
  const Case cases[] = {{0, {}}, {1, {23}}, {5, {21, 23}}, {8639999, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Plane plane(240, 20, 77);
    ZoCCaptureAndEnc::writeBinClock(c.value, plane.bytes.data(), plane.width, plane.height, plane.stride);
    std::vector<int> lit;
    for (int cell = 0; cell < 24; ++cell) {
      // 240 pixels over 24 cells make 10 each, and + 5 looks at the middle of a cell.
      const uint8_t v = plane.at(cell * 10 + 5, 0);
      ASSERT_TRUE(v == 0 || v == 255) << "cell " << cell;
      if (v == 255) lit.push_back(cell);
    }
    if (c.value == 8639999) {
      int64_t read = 0;
      // The leftmost cell holds the highest bit, so shifting left from cell to cell rebuilds the
      // number.
      for (int cell = 0; cell < 24; ++cell) read = (read << 1) | (plane.at(cell * 10, 0) == 255 ? 1 : 0);
      EXPECT_EQ(read, c.value);
    } else {
      EXPECT_EQ(lit, c.lit);
    }
    for (int y = 1; y < 10; ++y) {
      // Compares the full stride, since the padding is cleared and copied along with the pixels.
      ASSERT_EQ(std::memcmp(&plane.bytes[plane.stride * y], plane.bytes.data(), plane.stride), 0) << "row " << y;
    }
    EXPECT_EQ(plane.at(0, 10), 77) << "10 rows only";
  }
}

TEST(ZoCCaptureAndEncClock, SmallPlanesGetLessOfTheOverlay) {
  test::LogCapture log;
  // One row short of the strip's 10.
  Plane tiny(240, 9, 77);
  ZoCCaptureAndEnc::writeBinClock(1, tiny.bytes.data(), tiny.width, tiny.height, tiny.stride);
  EXPECT_TRUE(log.Has(kZoLogError, "Buffer is too small to draw a clock."));
  EXPECT_TRUE(std::all_of(tiny.bytes.begin(), tiny.bytes.end(), [](uint8_t b) { return b == 77; }));

  // 20 rows end where the text box would begin, and 35 are one fewer than the least height for
  // text.
  for (int rows : {20, 35}) {
    Plane plane(240, rows, 77);
    ZoCCaptureAndEnc::drawClockOverlay(10, plane.bytes.data(), plane.width, plane.height, plane.stride);
    // 10 ms is the value 1, which lights only the last cell, columns 230 to 239.
    EXPECT_EQ(plane.at(239, 0), 255) << rows << " rows: the strip";
    for (int y = 10; y < rows; ++y) ASSERT_EQ(plane.at(3, y), 77) << rows << " rows: no text, row " << y;
  }

  // The least height that gets the text.
  Plane plane(240, 36, 77);
  ZoCCaptureAndEnc::drawClockOverlay(0, plane.bytes.data(), plane.width, plane.height, plane.stride);
  int black = 0, white = 0;
  for (int y = 20; y < 35; ++y) {
    for (int x = 0; x < 85; ++x) {
      black += plane.at(x, y) == 0;
      white += plane.at(x, y) == 255;
    }
  }
  EXPECT_GT(black, 50) << "the text";
  // The box has 85 x 15 = 1275 pixels, so both limits leave room for changes to the glyphs while
  // still telling text from an empty or a solid box.
  EXPECT_GT(white, 600) << "its white box";
  EXPECT_EQ(plane.at(85, 25), 77) << "the box is 85 wide";
  EXPECT_EQ(plane.at(0, 35), 77) << "rows 20 to 34";
}

TEST(ZoCCaptureAndEncClock, TheTextShowsUtcPlusEightHours) {
  // A single digit for the seconds: they are not padded, unlike hours and minutes.
  EXPECT_EQ(ZoCCaptureAndEnc::clockText(0), "08:00:0.000");
  // 23 + 8 = 31 wraps to 07, while minutes and seconds keep their UTC values.
  EXPECT_EQ(ZoCCaptureAndEnc::clockText(8639999), "07:59:59.990");
  EXPECT_EQ(ZoCCaptureAndEnc::clockText(4567890), "20:41:18.900");
}

// ---- end to end: camera, pre-processor, encoder, delegate, libavcodec ----

class LumaDecoder {
 public:
  LumaDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    // Asks for pictures without delay, since Feed never flushes the decoder at the end and
    // held-back pictures would be lost.
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
  }
  ~LumaDecoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // Luma planes of the pictures decoded so far, packed.
  void Feed(const std::vector<uint8_t>& annexB) {
    // av_new_packet also reserves the zeroed padding that decoders read past the data, which a
    // plain pointer into the vector would not have.
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(annexB.size()));
    std::memcpy(packet->data, annexB.data(), annexB.size());
    // Counted instead of asserted, so that decoding goes on and Report judges the total.
    if (avcodec_send_packet(context_, packet) < 0) ++errors;
    av_packet_free(&packet);
    // One packet can give no picture or several, so the decoder is emptied until it has nothing
    // more.
    while (avcodec_receive_frame(context_, frame_) == 0) {
      width = frame_->width;
      height = frame_->height;
      std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
      for (int y = 0; y < height; ++y) {
        // Copies row by row because linesize can exceed the width; the comparisons expect packed
        // rows.
        std::memcpy(&luma[static_cast<size_t>(y) * width], frame_->data[0] + y * frame_->linesize[0],
                    static_cast<size_t>(width));
      }
      pictures.push_back(std::move(luma));
      av_frame_unref(frame_);
    }
  }
  std::vector<std::vector<uint8_t>> pictures;
  int width = 0;
  int height = 0;
  int errors = 0;

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Luma PSNR of packed `luma` against plane 0 of `image`, of the same size.
double LumaPsnr(const std::vector<uint8_t>& luma, platform::PixelBuffer& image) {
  // Sums the squared differences over all luma samples and relates their mean to the peak 255. A
  // mean of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
  const int width = image.width();
  image.Lock(platform::kPixelBufferLock_ReadOnly);
  double sse = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* want = image.BaseAddressOfPlane(0) + image.BytesPerRowOfPlane(0) * y;
    for (int x = 0; x < width; ++x) {
      const double d = double(luma[static_cast<size_t>(y) * width + x]) - want[x];
      sse += d * d;
    }
  }
  image.Unlock(platform::kPixelBufferLock_ReadOnly);
  // Equal pictures have no error to divide by, so they get 99, the same figure Report starts its
  // minimum from.
  return sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * width * image.height() / sse);
}

// The pattern frame whose counter cells the decoded luma carries, and the
// PSNR of the luma against it.
// The pattern's frame counter in a luma plane that went through lossy
// stages: each cell read as on or off by its middle pixel.
uint32_t CounterOf(const uint8_t* luma, size_t stride, int width) {
  // Reads the leftmost cell as the highest bit. The middle row and middle column keep clear of the
  // cell edges, where scaling and compression blur most, and 127 splits on from off.
  const int cell = width / VirtualCamera::kCounterCells;
  const uint8_t* row = luma + static_cast<size_t>(VirtualCamera::kCounterRows / 2) * stride;
  uint32_t counter = 0;
  for (int c = 0; c < VirtualCamera::kCounterCells; ++c) counter = (counter << 1) | (row[c * cell + cell / 2] > 127);
  return counter;
}

double PsnrAgainstPattern(const std::vector<uint8_t>& luma, int width, int height) {
  // The picture itself says which pattern frame it should be, so no frame numbers have to be
  // carried through the encoder. A misread counter draws another reference and shows as a low
  // PSNR.
  const uint32_t counter = CounterOf(luma.data(), static_cast<size_t>(width), width);
  auto reference = platform::PixelBuffer::Create(width, height, kNV12);
  reference->Lock(0);
  VirtualCamera::Draw(*reference, counter);
  reference->Unlock(0);
  return LumaPsnr(luma, *reference);
}

// Runs the virtual camera through the pre-processor and a real encoder. Run() feeds the frames and
// Report() judges what the decoder made of the output. ASSERT_ in these helpers ends only the
// helper, so the tests check the outcome again themselves.
class CaptureAndEncEndToEndTest : public CaptureAndEncFixture {
 protected:
  static constexpr int kFrames = 8;
  static constexpr std::chrono::seconds kFrameWait{60};

  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    // The fixture's own set-up comes first, since it makes the module that is configured here.
    CaptureAndEncFixture::SetUp();
    // The real encoders, not the recording stand-in.
    ZoCVideoEncoder::RegisterEncoderType(2, nullptr);
    module_->setVideoResolution(0);
    module_->setVideoSize(ZoSize{640, 480});
    module_->setVideoFPS(15);
    module_->setVideoBitrate(1500);
    module_->setVideoEncodeGop(2);
    module_->setIsAnnexB(true);
  }

  // Camera frames, one per frame interval of the clock, through a pushing
  // module: each waits until the encode step saw it and, given `encoded`,
  // until the encoder put out its picture. A real-time encoder keeps only
  // the newest of the pictures that wait for it, so a camera that outruns
  // it loses pictures by design; the camera here runs on the test's clock,
  // as fast as the stages before the encoder let it, and is paced so.
  void Run(const test::EventCounter* encoded = nullptr) {
    // Lets the settings queued in SetUp take effect before the first picture starts the encoder.
    Settle();
    // Pushing first: the stream gives its first frame once open, on a queue
    // of its own, and a frame that comes before the push is not encoded.
    // The clock moves after.
    module_->startPush();
    module_->startVideoCapture();
    // The first frame also compiles the GPU stages and opens the encoder,
    // which on a software renderer in a loaded sanitizer build takes seconds.
    ASSERT_TRUE(delegate_->preEncodedCount.WaitFor(1, kFrameWait))
        << "the camera's first frame did not reach the encoder";
    if (encoded != nullptr) ASSERT_TRUE(encoded->WaitFor(1, kFrameWait)) << "the first frame was not encoded";
    for (int i = 1; i < kFrames; ++i) {
      // The target is read before the clock moves. Read afterwards, it could already include the
      // new frame, and the wait would be for one that never comes.
      const int64_t want = delegate_->preEncodedCount.count() + 1;
      const int64_t wantEncoded = encoded != nullptr ? encoded->count() + 1 : 0;
      // At 15 frames a second an interval is 66.7 ms, so 67 ms releases the next frame.
      clock_.AdvanceMs(67);
      camera_->Settle();
      ASSERT_TRUE(delegate_->preEncodedCount.WaitFor(want, kFrameWait))
          << "frame " << i << " did not reach the encoder";
      if (encoded != nullptr) {
        ASSERT_TRUE(encoded->WaitFor(wantEncoded, kFrameWait)) << "frame " << i << " was not encoded";
      }
    }
  }
  void Report(const char* name, const LumaDecoder& decoder) {
    // With no pictures the minima below would keep their start value of 99 and look perfect.
    ASSERT_FALSE(decoder.pictures.empty());
    EXPECT_EQ(decoder.width, 640);
    EXPECT_EQ(decoder.height, 480);
    EXPECT_EQ(decoder.errors, 0);
    // The pattern's saturated colours leave RGB's gamut in the GPU stages,
    // so its luma comes back changed before any encoding: the encoder is
    // judged against the picture it was given (found by its counter), the
    // whole path against the pattern.
    double worstPattern = 99;
    double worstEncoder = 99;
    size_t matched = 0;
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    for (size_t i = 0; i < decoder.pictures.size(); ++i) {
      const std::vector<uint8_t>& luma = decoder.pictures[i];
      worstPattern = std::min(worstPattern, PsnrAgainstPattern(luma, 640, 480));
      // Decoded pictures are packed, so the stride equals the width of 640; the given images are
      // read with their own stride.
      const uint32_t counter = CounterOf(luma.data(), 640, 640);
      for (const auto& given : delegate_->preEncoded) {
        platform::PixelBuffer& image = *given->GetImageBuffer();
        image.Lock(platform::kPixelBufferLock_ReadOnly);
        const bool same = CounterOf(image.BaseAddressOfPlane(0), image.BytesPerRowOfPlane(0), 640) == counter;
        image.Unlock(platform::kPixelBufferLock_ReadOnly);
        // Pictures are matched by counter, not by position, because the encoder may have skipped
        // some of those it was given.
        if (!same) continue;
        ++matched;
        worstEncoder = std::min(worstEncoder, LumaPsnr(luma, image));
        break;
      }
    }
    std::printf("[ PSNR     ] %s: %zu pictures decoded; lowest luma PSNR against the pattern %.2f dB, "
                "against the encoder's input %.2f dB\n",
                name, decoder.pictures.size(), worstPattern, worstEncoder);
    EXPECT_EQ(matched, decoder.pictures.size()) << "every picture is one the encoder was given";
    // The limit for the whole path is lower, as it includes the colour loss before encoding.
    EXPECT_GT(worstPattern, 20.0);
    EXPECT_GT(worstEncoder, 30.0);
  }
};

TEST_F(CaptureAndEncEndToEndTest, SoftwareEncoderWithRpsToTheUpStream) {
  // Stands in for the receiving side before the module starts, so the first encoded frame is
  // counted too.
  testkit::UpStreamStandIn upStream;
  // Also selects the software encoder, as the two checks below confirm.
  module_->setEnableRPS(true);
  Settle();
  ASSERT_TRUE(module_->enableRPS());
  ASSERT_FALSE(module_->enableVideoHWAcceleration());
  // Paced by the frames that arrive upstream, so none is replaced by a newer one and all 8 can be
  // expected below.
  Run(&upStream.count());
  ASSERT_TRUE(upStream.count().WaitFor(kFrames, std::chrono::seconds(60))) << "encoded frames reach the room core's sink";
  module_->stop();
  Settle();
  // The encoder object survives the stop and can still be asked for its type.
  EXPECT_EQ(module_->videoEncoder()->encoderType(), 2);
  LumaDecoder decoder;
  for (const ZoSVideoFrame& frame : upStream.Frames()) {
    EXPECT_EQ(frame.frameKind, 13u) << "High profile in RPS mode";
    decoder.Feed(std::vector<uint8_t>(frame.data.cdata(), frame.data.cdata() + frame.data.size()));
  }
  Report("software encoder with RPS", decoder);
}

TEST_F(CaptureAndEncEndToEndTest, HardwareStandInToTheDelegate) {
  // Puts the index at the wrap, so this run also shows that a real encoder continues correctly
  // from there.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(254);
  // Without a counter the camera does not wait for the encoder, which may then drop pictures; that
  // is why only 3 of the 8 are required.
  Run();
  ASSERT_TRUE(delegate_->encoded.WaitFor(3, std::chrono::seconds(60))) << "encoded frames reach the delegate";
  module_->stop();
  Settle();
  EXPECT_EQ(module_->videoEncoder()->encoderType(), 1);
  LumaDecoder decoder;
  {
    // The packets are shared with the delegate's callbacks. The block releases the lock before
    // Report, which takes the same mutex.
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    // The encoder counts its first key frame one past the base it was given,
    // which follows the last index 254 with 1.
    EXPECT_EQ(delegate_->packets.front()->gopIndex, 2u);
    EXPECT_EQ(delegate_->packets.front()->streamType, 2u);
    for (const auto& packet : delegate_->packets) decoder.Feed(packet->nalData);
  }
  Report("hardware stand-in", decoder);
  // The index is shared by later modules, so it goes back to its start value.
  ZoCCaptureAndEnc::setLastEncodedGopIndex(0);
}

}  // namespace zo_c_capture_and_enc_video_test
}  // namespace zomirel::api

/*
 * Feeds hand-made YUV and BGRA frames to the input and checks what reaches a recording target:
 * pixels, size, rotation and time. Frames enter either as sample buffers through
 * processSampleBuffer or as raw bytes through processBytes, and the data type and target are set
 * before the first one. The pixel checks read back the framebuffer the target was handed and
 * compare it with the same conversion done here in C++. The remaining tests cover rejected
 * layouts, the time stamps of byte frames and a frame that arrives while another is in progress.
 */
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/GL.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_yuv2_rgb_input_test {

using platform::PixelBuffer;
using platform::SampleBuffer;
using test::RecordingTarget;

// Rounds before clamping because the conversion can leave 0..1: y 1.0 with v 0.25 gives a red of
// 1.35, which becomes 344 and then 255.
int Clamp255(double value) { return std::clamp(static_cast<int>(std::lround(value * 255.0)), 0, 255); }

// The input's conversion of one pixel.
std::array<int, 3> Rgb(double y, double u, double v) {
  // Expects u and v already centred on zero and any luma offset already taken off; the callers do
  // both. With u and v at 0 all three channels equal y.
  return {Clamp255(y + 1.4 * v), Clamp255(y - 0.343 * u - 0.711 * v), Clamp255(y + 1.765 * u)};
}

class ZoCYUV2RGBInputTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The skip returns from SetUp and keeps the test body from running, so no test meets a null
    // target_.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    target_ = std::make_shared<RecordingTarget>();
  }

  static std::vector<uint8_t> Pixels(const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
    return test::ReadFramebufferRgba(framebuffer);
  }

  static std::shared_ptr<SampleBuffer> Sample(std::shared_ptr<PixelBuffer> pixels, int64_t pts = 1001) {
    platform::SampleTimingInfo timing;
    // Ticks are 1/30000 s, so the default 1001 is about 33.4 ms, one frame at 29.97 frames a
    // second.
    timing.presentation_time = platform::MediaTime::Make(pts, 30000);
    return SampleBuffer::CreateForImageBuffer(std::move(pixels), timing);
  }

  std::shared_ptr<RecordingTarget> target_;
};

TEST_F(ZoCYUV2RGBInputTest, PaddedNV12IsConvertedInPlaceWithRotationZeroAndItsTime) {
  const int w = 1280;
  const int h = 720;
  std::shared_ptr<PixelBuffer> pixels =
      PixelBuffer::CreateExtended(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 64);
  ASSERT_NE(nullptr, pixels);
  // 1280 picture bytes plus 64 of padding. Without this padding the test could not tell whether
  // the stride is honoured.
  ASSERT_EQ(1344u, pixels->BytesPerRowOfPlane(0));
  ASSERT_EQ(0, pixels->Lock(0));
  // Padding is filled with what would show as a bright stripe if read.
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
    std::memset(row, 255, pixels->BytesPerRowOfPlane(0));
    // Luma runs diagonally from 30 to 209, so a picture shifted by a row or a column gives
    // different values.
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(30 + (x + y) % 180);
  }
  // The chroma plane has half the rows, with u and v interleaved as byte pairs. Its padding is 0,
  // which would show as strong green if it were sampled.
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1);
    std::memset(row, 0, pixels->BytesPerRowOfPlane(1));
    for (int x = 0; x < w / 2; ++x) {
      row[2 * x] = 100;
      row[2 * x + 1] = 160;
    }
  }
  pixels->Unlock(0);
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeNV12);
  input->addTarget(target_);
  input->processSampleBuffer(Sample(pixels).get());

  // An assertion, not an expectation, because back() on an empty list below would be undefined.
  ASSERT_EQ(1, target_->frames);
  EXPECT_EQ(1280, target_->sizes.back().width);
  EXPECT_EQ(720, target_->sizes.back().height);
  EXPECT_EQ(kZoCNoRotation, target_->rotations.back());
  EXPECT_EQ(1001, target_->last_time.value);
  EXPECT_EQ(30000, target_->last_time.timescale);
  const std::vector<uint8_t> rgba = Pixels(target_->framebuffer);
  ASSERT_EQ(static_cast<size_t>(w) * h * 4, rgba.size());
  int worst = 0;
  for (int y = 0; y < h; y += 7) {
    for (int x = 0; x < w; x += 5) {
      // Full-range luma has no offset taken off here. At x 0, y 0 the luma byte is 30, which gives
      // green 16 and a blue below zero that clamps to 0.
      const auto expected = Rgb((30 + (x + y) % 180) / 255.0, 100 / 255.0 - 0.5, 160 / 255.0 - 0.5);
      const size_t i = (static_cast<size_t>(y) * w + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(expected[c] - rgba[i + c]));
    }
  }
  // Two levels of slack absorb the different rounding of the shader and of Rgb.
  EXPECT_LE(worst, 2);
}

TEST_F(ZoCYUV2RGBInputTest, BgraGoesStraightToTheFramebufferWithoutADraw) {
  std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(6, 4, platform::kPixelFormat_32BGRA);
  ASSERT_EQ(0, pixels->Lock(0));
  for (int y = 0; y < 4; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
    for (int x = 0; x < 6; ++x) {
      // Blue encodes the column and green the row, so one pixel is enough to expose swapped axes
      // or a wrong stride.
      const uint8_t bgra[4] = {static_cast<uint8_t>(10 * x), static_cast<uint8_t>(40 * y), 200, 255};
      std::memcpy(row + 4 * x, bgra, 4);
    }
  }
  pixels->Unlock(0);
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeBGRA);
  input->addTarget(target_);
  input->processSampleBuffer(Sample(pixels).get());
  EXPECT_EQ(0, input->conversionDraws());
  ASSERT_EQ(1, target_->frames);
  const std::vector<uint8_t> rgba = Pixels(target_->framebuffer);
  ASSERT_EQ(6u * 4 * 4, rgba.size());
  // Column 5 of row 2. Read back as RGBA, it shows red 200 first, then green 40 * 2 = 80 and blue
  // 10 * 5 = 50, the reverse of the source's byte order.
  const size_t i = (2 * 6 + 5) * 4;
  EXPECT_EQ(200, rgba[i]);
  EXPECT_EQ(80, rgba[i + 1]);
  EXPECT_EQ(50, rgba[i + 2]);
}

TEST_F(ZoCYUV2RGBInputTest, MismatchedLayoutUnknownTypesAndShortFramesDrawNothing) {
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->addTarget(target_);
  std::shared_ptr<PixelBuffer> nv12 = PixelBuffer::Create(16, 8, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // The buffer has two planes but the input is told to expect three-plane I420.
  input->setDataType(kZoCDataTypeI420);
  input->processSampleBuffer(Sample(nv12).get());
  input->setDataType(7);
  input->processSampleBuffer(Sample(nv12).get());
  // Exactly the 192 bytes of a 16x8 frame, so one byte fewer is too short, and 16x10 would need
  // 240.
  const std::vector<uint8_t> bytes(16 * 8 * 3 / 2, 128);
  EXPECT_FALSE(input->processBytes(bytes.data(), bytes.size(), ZoSize{16, 8}));
  input->setDataType(kZoCDataTypeI420);
  EXPECT_FALSE(input->processBytes(bytes.data(), bytes.size(), ZoSize{0, 8}));
  EXPECT_FALSE(input->processBytes(bytes.data(), bytes.size() - 1, ZoSize{16, 8}));
  EXPECT_FALSE(input->processBytes(bytes.data(), bytes.size(), ZoSize{16, 10}));
  EXPECT_EQ(0, input->conversionDraws());
  EXPECT_EQ(0, target_->frames);
  // The same input then takes a good frame, which shows that the refusals did not leave it marked
  // busy.
  EXPECT_TRUE(input->processBytes(bytes.data(), bytes.size(), ZoSize{16, 8}));
  EXPECT_EQ(1, target_->frames);
}

TEST_F(ZoCYUV2RGBInputTest, NarrowI420BytesAreRestridedAndShowOnlyTheirColumns) {
  struct Case {
    int w, h;
    bool restrided;
  };
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeI420);
  input->addTarget(target_);
  // 540 is padded to 544 and 640 is already a multiple of 8. 9x5 is padded to 16 and has both
  // sides odd.
  for (const Case& c : {Case{540, 360, true}, Case{640, 360, false}, Case{9, 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const size_t luma = static_cast<size_t>(c.w) * c.h;
    // Odd sides round down: 9x5 has 45 luma bytes and two chroma planes of 4 * 2 = 8, 61 bytes in
    // all.
    const size_t chroma = static_cast<size_t>(c.w / 2) * (c.h / 2);
    // Exactly the frame's bytes: a read past them is an error under ASan.
    std::vector<uint8_t> frame(luma + 2 * chroma);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) frame[static_cast<size_t>(y) * c.w + x] = static_cast<uint8_t>(40 + (x * 150) / c.w);
    }
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(luma), frame.begin() + static_cast<std::ptrdiff_t>(luma + chroma), 60);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(luma + chroma), frame.end(), 200);
    std::shared_ptr<ZoCFramebuffer> seen;
    // Set again on each pass because it captures that pass's own `seen` by reference.
    target_->on_frame = [&] { seen = target_->framebuffer; };
    ASSERT_TRUE(input->processBytes(frame.data(), frame.size(), ZoSize{double(c.w), double(c.h)}));
    if (c.restrided) {
      const int padded = (c.w + 7) / 8 * 8;
      // For 9x5 this means a stride of 16, a buffer of 16 * 5 * 3 / 2 = 120 bytes and a right edge
      // at 9 / 16 = 0.5625.
      EXPECT_EQ(padded, input->strideWidth());
      EXPECT_EQ(padded * c.h * 3 / 2, input->bufLen());
      EXPECT_FLOAT_EQ(static_cast<float>(c.w) / padded, input->stridedTexCoord());
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(c.w, seen->size().width);
    const std::vector<uint8_t> rgba = Pixels(seen);
    // The last column shows the frame's own last column, not the padding.
    const int y = c.h / 2;
    for (int x : {0, c.w - 1}) {
      // I420 luma is converted as video range, so 16/255 comes off first, unlike in the NV12 test
      // above.
      const auto expected = Rgb((40 + (x * 150) / c.w) / 255.0 - 16.0 / 255.0, 60 / 255.0 - 0.5, 200 / 255.0 - 0.5);
      const size_t i = (static_cast<size_t>(y) * c.w + x) * 4;
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(expected[ch], rgba[i + ch], 3) << "x " << x << " channel " << ch;
    }
  }
}

TEST_F(ZoCYUV2RGBInputTest, ByteFramesCountTimeFromZeroAtSixHundredths) {
  test::FakeClock clock;
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeNV12);
  input->addTarget(target_);
  const std::vector<uint8_t> frame(32 * 16 * 3 / 2, 90);
  ASSERT_TRUE(input->processBytes(frame.data(), frame.size(), ZoSize{32, 16}));
  // 40 ms at 600 ticks a second is 24 ticks. The fake clock makes the second stamp exact.
  clock.AdvanceMs(40);
  ASSERT_TRUE(input->processBytes(frame.data(), frame.size(), ZoSize{32, 16}));
  ASSERT_EQ(2u, target_->times.size());
  EXPECT_EQ(0, target_->times[0].value);
  EXPECT_EQ(600, target_->times[0].timescale);
  EXPECT_TRUE(target_->times[0].IsValid());
  EXPECT_EQ(24, target_->times[1].value);
  EXPECT_EQ(600, target_->times[1].timescale);
}

TEST_F(ZoCYUV2RGBInputTest, AFrameArrivingDuringAnotherIsDropped) {
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeNV12);
  input->addTarget(target_);
  const std::vector<uint8_t> frame(32 * 16 * 3 / 2, 90);
  platform::DispatchSemaphore inside(0);
  platform::DispatchSemaphore release(0);
  // Runs inside the first processBytes call and holds it there until released. The waits are
  // bounded, so a failure cannot hang the test for good.
  target_->on_frame = [&] {
    inside.Signal();
    release.Wait(5000);
  };
  bool first_taken = false;
  // first_taken is written on this thread and read only after join, so a plain bool is enough.
  std::thread first([&] { first_taken = input->processBytes(frame.data(), frame.size(), ZoSize{32, 16}); });
  ASSERT_TRUE(inside.Wait(5000));
  // The first frame is still being handed on: this one finds it busy.
  EXPECT_FALSE(input->processBytes(frame.data(), frame.size(), ZoSize{32, 16}));
  release.Signal();
  first.join();
  EXPECT_TRUE(first_taken);
  // Still one after the first frame has finished: the second was dropped, not queued for later.
  EXPECT_EQ(1, target_->frames);
}

}  // namespace zo_c_yuv2_rgb_input_test
}  // namespace zomirel

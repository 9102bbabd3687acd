/*
 * Sends real frames through the stages the factory makes, on off-screen OpenGL, and compares what
 * comes out with values worked out on the CPU. A test sets the delegate's hook, draws a frame into
 * the stage's input, and the hook receives a source and a destination record; the stage's output
 * is then read back. The fixture owns the delegate, since the stages are given only a weak pointer
 * to it. Without OpenGL the tests are skipped.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCCustomProcessRgbaFilter.h"
#include "beauty/beauty/Custom/ZoCCustomProcessTextureFilter.h"
#include "beauty/beauty/Custom/ZoCCustomProcessYuvFilter.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/testing/CpuImage.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "beauty/beauty/ZoCImage/testing/YuvReference.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_custom_process_factory_test {

using platform::PixelBuffer;
using Hook = std::function<void(ZoSVFrame* source, ZoSVFrame* destination, int64_t format)>;

// Stands in for the application's delegate. The tests read what the hook wrote as soon as
// DrawFrame returns, without a lock, so the callback has to be finished by then.
class HookDelegate : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToCustomProcessFrame() const override { return responds; }
  void onCustomProcessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t format) override {
    // Counted even when no hook is set, so a test can prove that no call was made at all.
    ++calls;
    if (hook) hook(source, destination, format);
  }
  // Some tests change this between frames of one living stage, so the stage has to ask again and
  // not keep the answer from its creation.
  bool responds = true;
  Hook hook;
  // Runs on across frames and stages; tests that loop over cases set it back to 0 themselves.
  int calls = 0;
};

// Every plane of `from` into `to`, with `luma` applied to the first plane's
// bytes.
void CopyPlanes(PixelBuffer* from, PixelBuffer* to, const std::function<uint8_t(uint8_t)>& luma) {
  // Base addresses may be used only while the buffer is locked, and the unlock flags below must
  // match those of the lock.
  from->Lock(platform::kPixelBufferLock_ReadOnly);
  to->Lock(0);
  for (size_t plane = 0; plane < from->PlaneCount(); ++plane) {
    // Bytes of picture data in a row: one per sample in planar formats, four in BGRA, and two per
    // sample in NV12's interleaved chroma. A 64 wide NV12 picture has 32 chroma samples, so 64
    // bytes, where I420's U plane has 32.
    const int bytes = from->WidthOfPlane(plane) * (from->IsPlanar() ? 1 : 4) * (plane == 1 && from->PlaneCount() == 2 ? 2 : 1);
    for (int y = 0; y < from->HeightOfPlane(plane); ++y) {
      // The two buffers may pad their rows differently, so each pointer advances by its own
      // stride.
      const uint8_t* in = from->BaseAddressOfPlane(plane) + y * from->BytesPerRowOfPlane(plane);
      uint8_t* out = to->BaseAddressOfPlane(plane) + y * to->BytesPerRowOfPlane(plane);
      for (int x = 0; x < bytes; ++x) out[x] = plane == 0 ? luma(in[x]) : in[x];
    }
  }
  to->Unlock(0);
  from->Unlock(platform::kPixelBufferLock_ReadOnly);
}

// Flat 8x8 blocks of assorted colours, so 4:2:0 chroma loses nothing.
std::vector<uint8_t> Blocks(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Numbers the blocks so that neighbours differ. Pixel (8, 0) has b = 5 and becomes 135, 65,
      // 85. The remainders keep red in 40..209, green in 60..209 and blue in 50..209, away from
      // the ends where conversion would clip.
      const int b = (x / 8) * 5 + (y / 8) * 3;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(40 + (b * 53) % 170);
      p[1] = static_cast<uint8_t>(60 + (b * 31) % 150);
      p[2] = static_cast<uint8_t>(50 + (b * 71) % 160);
      p[3] = 255;
    }
  }
  return rgba;
}

// Full-range BT.601 there and back, with the luma turned over on the way
// and `offset` taken off it.
std::vector<uint8_t> LumaInverted(const std::vector<uint8_t>& rgba, double offset) {
  std::vector<uint8_t> out(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const double r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
    // Only the luma is turned over; u and v, centred on 0 here, keep their values as the hook
    // leaves the chroma planes alone. A grey of 40 has no chroma and becomes 215, or 199 with an
    // offset of 16.
    const double y = 255 - (0.299 * r + 0.587 * g + 0.114 * b) - offset;
    const double u = -0.1687 * r - 0.3313 * g + 0.5 * b;
    const double v = 0.5 * r - 0.4187 * g - 0.0813 * b;
    const double values[3] = {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
    // A turned-over luma with strong chroma can leave 0..255. Without the clamp the cast would
    // wrap, making 260 a 4.
    for (int k = 0; k < 3; ++k) out[i + k] = static_cast<uint8_t>(std::clamp(std::lround(values[k]), 0L, 255L));
    out[i + 3] = 255;
  }
  return out;
}

// The largest colour difference away from the blocks' outermost rows and
// columns, where the input's chroma upsampling blends in the neighbouring
// block.
int InteriorDifference(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, int w) {
  // Buffers of different length score 256, more than two bytes can ever differ, so no tolerance
  // lets them pass.
  int worst = want.size() == got.size() ? 0 : 256;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    const auto pixel = static_cast<int>(i / 4);
    const int x = pixel % w % 8;
    const int y = pixel / w % 8;
    // Alpha is left out too. What remains is the inner 6x6 of each 8x8 block.
    if (i % 4 == 3 || x == 0 || x == 7 || y == 0 || y == 7) continue;
    worst = std::max(worst, std::abs(want[i] - got[i]));
  }
  return worst;
}

// The planes of a 4:2:0 pixel buffer without row padding: Y, then NV12's
// interleaved chroma rows or I420's U and V planes.
std::vector<uint8_t> GaplessPlanes(PixelBuffer* pixels) {
  std::vector<uint8_t> out;
  pixels->Lock(platform::kPixelBufferLock_ReadOnly);
  for (size_t plane = 0; plane < pixels->PlaneCount(); ++plane) {
    const auto rowBytes = static_cast<size_t>(pixels->WidthOfPlane(plane)) * (plane == 1 && pixels->PlaneCount() == 2 ? 2 : 1);
    for (int y = 0; y < pixels->HeightOfPlane(plane); ++y) {
      const uint8_t* row = pixels->BaseAddressOfPlane(plane) + y * pixels->BytesPerRowOfPlane(plane);
      // Copies only the picture bytes and leaves the row padding behind. A 6x6 NV12 picture gives
      // 36 bytes of Y and 3 rows of 6 chroma bytes, 54 in all.
      out.insert(out.end(), row, row + rowBytes);
    }
  }
  pixels->Unlock(platform::kPixelBufferLock_ReadOnly);
  return out;
}

// Gapless planes of a w x h picture split into Y, U and V.
test::YuvPlanes SplitPlanes(const std::vector<uint8_t>& gapless, int w, int h, bool i420) {
  test::YuvPlanes p{w, h, {}, {}, {}};
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
  // Too little data returns empty planes instead of reading past the end.
  if (gapless.size() < luma + 2 * chroma) return p;
  p.y.assign(gapless.begin(), gapless.begin() + static_cast<std::ptrdiff_t>(luma));
  for (size_t i = 0; i < chroma; ++i) {
    // For 6x6, luma is 36 bytes and each chroma plane 9. I420 has U from byte 36 and V from byte
    // 45; NV12 alternates them, U at 36 and V at 37.
    p.u.push_back(i420 ? gapless[luma + i] : gapless[luma + 2 * i]);
    p.v.push_back(i420 ? gapless[luma + chroma + i] : gapless[luma + 2 * i + 1]);
  }
  return p;
}

class ZoCCustomProcessFactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping in SetUp keeps the test body from running, so `delegate_` may stay null in that
    // case.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    delegate_ = std::make_shared<HookDelegate>();
  }

  std::shared_ptr<ZoCCustomProcessable> Make(int64_t format) {
    return ZoCCustomProcessFactory::createFilterWithFormat(format, delegate_, ZoCContext::sharedContextQueue());
  }

  // Holds the delegate alive; with the weak pointer alone it would be gone before the first frame.
  std::shared_ptr<HookDelegate> delegate_;
};

TEST_F(ZoCCustomProcessFactoryTest, FormatChoosesTheStage) {
  // Values on both sides of the valid range 1 to 4, with 0 and a negative one among them.
  for (int64_t format : {-1, 0, 5, 99}) EXPECT_EQ(nullptr, Make(format)) << format;
  for (int64_t format : {1, 2}) {
    // The cast to the concrete class shows which stage was made; it also gives null, and so fails,
    // when the factory returns null.
    auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(Make(format));
    ASSERT_NE(nullptr, yuv) << format;
    EXPECT_EQ(format, yuv->format());
    // Packing before the hook and unpacking after it must agree on one layout, or the planes would
    // be read back wrongly.
    EXPECT_EQ(format, yuv->preProcessFilter()->dataType());
    EXPECT_EQ(format, yuv->postProcessFilter()->dataType());
    EXPECT_EQ(std::static_pointer_cast<ZoCOutput>(yuv->postProcessFilter()), yuv->terminalFilter());
    EXPECT_EQ(delegate_, yuv->delegate());
    EXPECT_EQ(ZoCContext::sharedContextQueue(), yuv->delegateQueue());
  }
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<ZoCCustomProcessRgbaFilter>(Make(3)));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<ZoCCustomProcessTextureFilter>(Make(4)));
}

TEST_F(ZoCCustomProcessFactoryTest, YuvHookSeesThePackedFrameAndItsResultGoesOn) {
  // 64x32 holds 8x4 whole blocks, so no block is cut off at the edge.
  const int w = 64;
  const int h = 32;
  const std::vector<uint8_t> frame = Blocks(w, h);
  struct Case {
    int64_t format;
    uint32_t pixelFormat;
    double lumaOffset;  // I420 entering the input loses 16 levels of luma
  };
  for (const Case& c : {Case{1, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 0},
                        Case{2, platform::kPixelFormat_420YpCbCr8PlanarFullRange, 16}}) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(Make(c.format));
    auto target = std::make_shared<test::RecordingTarget>();
    yuv->output()->addTarget(target);
    // 0 is no valid format, so a hook that never ran fails the comparison after the draw.
    int64_t seenFormat = 0;
    delegate_->hook = [&](ZoSVFrame* source, ZoSVFrame* destination, int64_t format) {
      seenFormat = format;
      // A fatal assertion inside the lambda ends only the hook; the test goes on after DrawFrame.
      ASSERT_NE(nullptr, source->sampleBuffer);
      ASSERT_NE(nullptr, destination->sampleBuffer);
      PixelBuffer* in = source->sampleBuffer->GetImageBuffer().get();
      EXPECT_EQ(c.pixelFormat, in->format());
      EXPECT_EQ(w, in->width());
      // Turning over the luma makes result and source differ, so a stage that passed on its source
      // by mistake would be noticed.
      CopyPlanes(in, destination->sampleBuffer->GetImageBuffer().get(), [](uint8_t y) { return 255 - y; });
    };
    test::DrawFrame(yuv->input(), yuv->postProcessFilter(), w, h, frame);
    const std::vector<uint8_t> out = test::ReadOutputRgba(yuv->postProcessFilter());
    EXPECT_EQ(c.format, seenFormat);
    EXPECT_EQ(1, target->frames);
    // Four levels allow for the rounding of 8-bit values converted to YUV and back.
    EXPECT_LE(InteriorDifference(LumaInverted(frame, c.lumaOffset), out, w), 4);
  }
}

TEST_F(ZoCCustomProcessFactoryTest, YuvSizesOffThePackingMultiplesArriveWholeAndReturnWhole) {
  struct Case {
    int w;
    int h;
    int64_t format;
  };
  // All sides are even, as 4:2:0 needs, but 6 and 14 are not multiples of 4, nor 20 and 36 of 8.
  // Packing that handles several pixels at once must therefore neither drop nor invent columns.
  for (const Case& c : {Case{6, 6, 1}, Case{14, 10, 1}, Case{20, 10, 2}, Case{36, 18, 2}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " format " << c.format);
    const bool i420 = c.format == 2;
    auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(Make(c.format));
    const std::vector<uint8_t> frame = test::PatternRgba(c.w, c.h, 31);
    std::vector<uint8_t> seen;
    delegate_->hook = [&](ZoSVFrame* source, ZoSVFrame* destination, int64_t) {
      PixelBuffer* in = source->sampleBuffer->GetImageBuffer().get();
      EXPECT_EQ(c.w, in->width());
      EXPECT_EQ(c.h, in->height());
      seen = GaplessPlanes(in);
      // An unchanged copy, so that what comes out measures the stage's own conversions alone.
      CopyPlanes(in, destination->sampleBuffer->GetImageBuffer().get(), [](uint8_t y) { return y; });
    };
    int outW = 0;
    int outH = 0;
    test::DrawFrame(yuv->input(), yuv->postProcessFilter(), c.w, c.h, frame);
    const std::vector<uint8_t> out = test::ReadOutputRgba(yuv->postProcessFilter(), &outW, &outH);
    // Fatal, because the checks below use `seen`, which stays empty when the hook did not run.
    ASSERT_EQ(1, delegate_->calls);
    delegate_->calls = 0;

    std::vector<test::Rgb> rgb;
    for (size_t i = 0; i < frame.size(); i += 4) rgb.push_back({frame[i], frame[i + 1], frame[i + 2]});
    // The expected planes are computed on the CPU from the same frame, so padding or a shifted row
    // in the hook's buffer shows as a difference.
    const std::vector<uint8_t> packed = test::PackedYuvOf(rgb, c.w, c.h, i420);
    EXPECT_EQ(packed.size(), seen.size());
    EXPECT_TRUE(test::BytesWithin(packed, seen)) << "the planes the hook received";

    // The result goes on at the picture's size, as the input converts it.
    EXPECT_EQ(c.w, outW);
    EXPECT_EQ(c.h, outH);
    std::vector<uint8_t> want;
    // Starts from the planes the hook really received, not from `packed`, so rounding while
    // packing is not counted a second time in the round trip.
    for (const test::Rgb& pixel : test::InputRgbOf(SplitPlanes(seen, c.w, c.h, i420), i420)) {
      want.insert(want.end(), {uint8_t(pixel[0]), uint8_t(pixel[1]), uint8_t(pixel[2]), 255});
    }
    size_t at = 0;
    EXPECT_LE(test::MaxDifference(want, out, false, &at), 2) << "round trip, byte " << at;
  }
}

TEST_F(ZoCCustomProcessFactoryTest, YuvStageWithoutAHookPassesNothing) {
  // This stage stops the frame when nobody answers, whereas the BGRA and texture stages pass it on
  // unchanged.
  delegate_->responds = false;
  auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(Make(1));
  auto target = std::make_shared<test::RecordingTarget>();
  yuv->output()->addTarget(target);
  test::DrawFrame(yuv->input(), yuv->postProcessFilter(), 32, 16, Blocks(32, 16));
  EXPECT_EQ(0, target->frames);
  EXPECT_EQ(0, delegate_->calls);
  // Nor without any delegate at all.
  auto orphan = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(
      ZoCCustomProcessFactory::createFilterWithFormat(1, {}, nullptr));
  // The same target serves both stages, so its count must still be 0 after the second draw.
  orphan->output()->addTarget(target);
  test::DrawFrame(orphan->input(), orphan->postProcessFilter(), 32, 16, Blocks(32, 16));
  EXPECT_EQ(0, target->frames);
}

TEST_F(ZoCCustomProcessFactoryTest, YuvBuffersLastWhileTheSizeStaysAndTheResultBufferKeepsItsContents) {
  auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(Make(1));
  // Captured by reference, so the hook can be silenced between frames without replacing it.
  bool write = true;
  delegate_->hook = [&](ZoSVFrame* source, ZoSVFrame* destination, int64_t) {
    if (write) {
      CopyPlanes(source->sampleBuffer->GetImageBuffer().get(), destination->sampleBuffer->GetImageBuffer().get(),
                 [](uint8_t y) { return y; });
    }
  };
  const std::vector<uint8_t> red(64 * 32 * 4, 0);
  std::vector<uint8_t> redFrame = red;
  std::vector<uint8_t> blueFrame = red;
  for (size_t i = 0; i < red.size(); i += 4) {
    redFrame[i] = 220;
    blueFrame[i + 2] = 220;
    redFrame[i + 3] = blueFrame[i + 3] = 255;
  }
  test::DrawFrame(yuv->input(), yuv->postProcessFilter(), 64, 32, redFrame);
  // These copies keep the old buffers alive. A new buffer can therefore not reuse their address,
  // and the comparisons after the size change mean something.
  const auto pre = yuv->preProcessBuffer();
  const auto post = yuv->postProcessBuffer();
  ASSERT_NE(nullptr, pre);
  ASSERT_NE(nullptr, post);
  // A hook that writes nothing: the result buffer still holds the red frame.
  write = false;
  const std::vector<uint8_t> out = test::DrawFrame(yuv->input(), yuv->postProcessFilter(), 64, 32, blueFrame);
  EXPECT_EQ(pre, yuv->preProcessBuffer());
  EXPECT_EQ(post, yuv->postProcessBuffer());
  // A blue frame went in, yet red 220 comes out: the result buffer is neither cleared nor filled
  // from the source between frames.
  EXPECT_NEAR(220, out[0], 4);
  EXPECT_NEAR(0, out[2], 4);
  // A new size: both buffers made again at it.
  write = true;
  // The frame holds more bytes than 32x16 needs. It is one flat colour, so the extra ones do not
  // matter.
  test::DrawFrame(yuv->input(), yuv->postProcessFilter(), 32, 16, blueFrame);
  ASSERT_NE(nullptr, yuv->preProcessBuffer());
  EXPECT_NE(pre, yuv->preProcessBuffer());
  EXPECT_NE(post, yuv->postProcessBuffer());
  EXPECT_EQ(32, yuv->preProcessBuffer()->GetImageBuffer()->width());
  EXPECT_EQ(16, yuv->postProcessBuffer()->GetImageBuffer()->height());
  // Odd sides make no 4:2:0 buffers: the hook is not called with empty
  // records.
  int calls = 0;
  delegate_->hook = [&](ZoSVFrame*, ZoSVFrame*, int64_t) { ++calls; };
  test::DrawFrame(yuv->input(), yuv->postProcessFilter(), 33, 17, std::vector<uint8_t>(33 * 17 * 4, 90));
  EXPECT_EQ(0, calls);
  // The buffers of the previous size are given up as well; keeping them would offer the hook a
  // picture of the wrong size.
  EXPECT_EQ(nullptr, yuv->preProcessBuffer());
}

TEST_F(ZoCCustomProcessFactoryTest, RgbaHookGetsTheFramesPixelsAndItsResultIsUploaded) {
  const int w = 12;
  const int h = 8;
  const std::vector<uint8_t> frame = test::PatternRgba(w, h, 23);
  auto rgba = std::dynamic_pointer_cast<ZoCCustomProcessRgbaFilter>(Make(3));
  auto vFrame = std::make_shared<ZoSVFrame>();
  vFrame->timeStamp = 1234;
  vFrame->frameIndex = 7;
  // Set once for all three cases: the stage must keep the record across frames, as the hook checks
  // its index and time stamp whenever it is called.
  rgba->setVFrame(vFrame);
  struct Case {
    const char* name;
    bool responds;
    bool invert;
    bool leaveBlending;
  };
  // The second hook writes nothing and the frame still arrives, because the destination begins as
  // a copy of the source. The third case takes the path around the hook.
  for (const Case& c : {Case{"inverting hook", true, true, false}, Case{"hook that writes nothing", true, false, true},
                        Case{"no hook", false, false, false}}) {
    SCOPED_TRACE(c.name);
    delegate_->responds = c.responds;
    delegate_->calls = 0;
    delegate_->hook = [&](ZoSVFrame* source, ZoSVFrame* destination, int64_t format) {
      EXPECT_EQ(3, format);
      EXPECT_EQ(7, source->frameIndex);
      ASSERT_NE(nullptr, source->sampleBuffer);
      EXPECT_EQ(1234, source->sampleBuffer->GetPresentationTimeStamp().value);
      // The frame's time stamp goes in unscaled as the value, here 1234, over a timescale of 600.
      EXPECT_EQ(600, source->sampleBuffer->GetPresentationTimeStamp().timescale);
      PixelBuffer* in = source->sampleBuffer->GetImageBuffer().get();
      PixelBuffer* out = destination->sampleBuffer->GetImageBuffer().get();
      EXPECT_EQ(platform::kPixelFormat_32BGRA, in->format());
      in->Lock(platform::kPixelBufferLock_ReadOnly);
      out->Lock(0);
      for (int y = 0; y < h; ++y) {
        const uint8_t* from = in->BaseAddressOfPlane(0) + y * in->BytesPerRowOfPlane(0);
        uint8_t* to = out->BaseAddressOfPlane(0) + y * out->BytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x) {
          // The drawn frame is RGBA and the buffer BGRA, so byte 0 of the buffer is compared with
          // byte 2 of the frame.
          const uint8_t* want = &frame[(static_cast<size_t>(y) * w + x) * 4];
          EXPECT_EQ(want[2], from[4 * x]) << "blue first";
          EXPECT_EQ(want[0], from[4 * x + 2]);
          // Has to come before the inversion on the next line, which overwrites the copied pixel;
          // k stops at 3 so that alpha survives.
          EXPECT_EQ(0, std::memcmp(from + 4 * x, to + 4 * x, 4)) << "the result starts as a copy";
          for (int k = 0; k < 3 && c.invert; ++k) to[4 * x + k] = static_cast<uint8_t>(255 - to[4 * x + k]);
        }
      }
      out->Unlock(0);
      in->Unlock(platform::kPixelBufferLock_ReadOnly);
      // Simulates a hook that leaves OpenGL state changed; the check after the draw expects the
      // stage to have switched blending off again.
      if (c.leaveBlending) glEnable(GL_BLEND);
    };
    const std::vector<uint8_t> out = test::DrawFrame(rgba->input(), rgba, w, h, frame);
    EXPECT_EQ(c.responds ? 1 : 0, delegate_->calls);
    std::vector<uint8_t> want = frame;
    // With `invert` false the loop does not run at all and the expected picture stays the input
    // frame.
    for (size_t i = 0; i < want.size() && c.invert; ++i) {
      if (i % 4 != 3) want[i] = static_cast<uint8_t>(255 - want[i]);
    }
    // No tolerance: BGRA only reorders bytes, so there is no rounding to allow for.
    EXPECT_EQ(0, test::MaxDifference(want, out));
    // Starts as true, so the check also fails if the query on the queue never ran.
    bool blending = true;
    run_sync_on_video_processing_queue([&] { blending = glIsEnabled(GL_BLEND) == GL_TRUE; });
    EXPECT_FALSE(blending);
  }
}

TEST_F(ZoCCustomProcessFactoryTest, TextureHookDrawsIntoTheOfferedTextureOrNamesItsOwn) {
  const int w = 8;
  const int h = 4;
  const std::vector<uint8_t> frame = test::PatternRgba(w, h, 29);
  auto stage = std::dynamic_pointer_cast<ZoCCustomProcessTextureFilter>(Make(4));
  // A filter after the stage draws from whatever texture it is handed, so reading its output shows
  // which texture was passed on.
  std::shared_ptr<ZoCFilter> next = ZoCFilter::init();
  stage->addTarget(next);
  GLuint own = 0;
  const std::vector<uint8_t> green = [&] {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = 10;
      pixels[i + 1] = 200;
      pixels[i + 2] = 30;
      pixels[i + 3] = 255;
    }
    return pixels;
  }();
  // OpenGL objects belong to a context, so the texture is made, and at the end deleted, on the
  // queue where that context is used.
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glGenTextures(1, &own);
    glBindTexture(GL_TEXTURE_2D, own);
    // The default minifying filter expects mipmaps. With only level 0 filled, the texture would be
    // incomplete and could not be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, green.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  // The three outcomes for one frame: the hook names another texture, draws into the offered one,
  // or is not there.
  enum class Act { kNameOwn, kDrawIntoOffered, kNoHook };
  Act act = Act::kNameOwn;
  int32_t offered = 0;
  delegate_->hook = [&](ZoSVFrame* source, ZoSVFrame* destination, int64_t format) {
    EXPECT_EQ(4, format);
    EXPECT_EQ(w, source->textureSize.width);
    EXPECT_NE(0, source->texture);
    // Taken before the hook overwrites the field. The second frame proves that a texture named in
    // the first does not become the one offered next.
    offered = destination->texture;
    EXPECT_EQ(static_cast<int32_t>(stage->outputTextureId()), offered) << "its own texture offered every frame";
    if (act == Act::kNameOwn) {
      destination->texture = static_cast<int32_t>(own);
    } else {
      // The source turned over into the offered texture.
      std::vector<uint8_t> pixels = frame;
      for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % 4 != 3) pixels[i] = static_cast<uint8_t>(255 - pixels[i]);
      }
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(destination->texture));
      // Replaces the pixels in the existing storage, so the texture keeps its id and size and the
      // stage needs no word of the change.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      glBindTexture(GL_TEXTURE_2D, 0);
    }
  };
  // Solid green can come only from the hook's own texture, as neither the input frame nor the
  // offered texture holds it.
  EXPECT_EQ(green, test::DrawFrame(stage->input(), next, w, h, frame));
  act = Act::kDrawIntoOffered;
  std::vector<uint8_t> inverted = frame;
  for (size_t i = 0; i < inverted.size(); ++i) {
    if (i % 4 != 3) inverted[i] = static_cast<uint8_t>(255 - inverted[i]);
  }
  EXPECT_EQ(inverted, test::DrawFrame(stage->input(), next, w, h, frame));
  act = Act::kNoHook;
  delegate_->responds = false;
  // Without a hook the input goes on exactly, not the inverted picture left in the offered texture
  // by the frame before.
  EXPECT_EQ(frame, test::DrawFrame(stage->input(), next, w, h, frame));
  // The framebuffer keeps its own texture, never the hook's.
  std::shared_ptr<ZoCFramebuffer> output;
  run_sync_on_video_processing_queue([&] { output = stage->framebufferForOutput(); });
  // Naming another texture affects that one frame only. If the framebuffer took over the hook's
  // texture, it would be left with a deleted one after the next line.
  EXPECT_EQ(stage->outputTextureId(), output->texture());
  run_sync_on_video_processing_queue([&] { glDeleteTextures(1, &own); });
}

}  // namespace zo_c_custom_process_factory_test
}  // namespace zomirel

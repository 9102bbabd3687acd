/*
 * Feeds the pixel, image and encoding helpers small inputs with known bytes and compares the
 * results with values worked out independently. Numbered and SolidBgra build source buffers, and
 * Sample reads single bytes back, so layout errors show up at exact positions. Colour results are
 * held against a reference matrix with a tolerance of two, while copies, splits and turns must
 * match exactly. Encoded frames are judged by decoding them with libavcodec, after length-prefixed
 * data has been rewritten to Annex-B. HeldEncoder takes the encoder's place where timing and
 * failures matter; its answer has to be set before the encoding starts, because it is delivered
 * during the push.
 */
#include "api/common/ZoCPusherUtil.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <thread>

#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"
#include "api/common/QumoUtil.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace zo_c_pusher_util_test {

TEST(ZoCPusherUtilTableTest, ResolutionPairsTurnByOrientation) {
  // Orientations 1 and 3 ask for the portrait code and the others used here, 0, 2 and 4, for the
  // landscape one. Pairs such as 30/31, 0/3 and 13/16 appear in both directions, so a table entry
  // that maps only one way fails.
  struct Case {
    int32_t code;
    int32_t orientation;
    int32_t expected;
  };
  const Case cases[] = {
      {30, 0, 31}, {31, 1, 30}, {3, 3, 0},  {16, 1, 13}, {0, 2, 3},   {13, 0, 16},
      {7, 0, 9},   {10, 3, 8},  {15, 1, 12}, {11, 4, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zof_get_resolution(c.code, c.orientation), c.expected) << c.code << "/" << c.orientation;
  }
}

TEST(ZoCPusherUtilTableTest, CodesWithoutAPairStayAndSaySo) {
  test::LogCapture log;
  // Code 6 comes back as it went in and leaves one debug line. Codes 0 and 31 below do have
  // partners, 3 and 30, but already lie the way the orientation asks, so they must not be flipped.
  EXPECT_EQ(zof_get_resolution(6, 0), 6);
  EXPECT_EQ(log.CountPrefix(kZoLogDebug, "resolution 6 needs no change"), 1);
  // Already portrait for a portrait orientation.
  EXPECT_EQ(zof_get_resolution(0, 1), 0);
  EXPECT_EQ(zof_get_resolution(31, 0), 31);
}

TEST(ZoCPusherUtilTableTest, SizesComeFromTheTableAndUnknownCodesLeaveTheOutputs) {
  int32_t width = 0;
  int32_t height = 0;
  // One square, one landscape and one portrait code. The same two variables are reused, so each
  // call has to overwrite both results of the call before it.
  zof_get_size(19, &width, &height);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 160);
  zof_get_size(31, &width, &height);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1088);
  zof_get_size(11, &width, &height);
  EXPECT_EQ(width, 240);
  EXPECT_EQ(height, 320);
  test::LogCapture log;
  // The codes lie inside gaps of the table as well as past its two ends. Width and height start
  // from different odd values, so zeroing, swapping or writing just one of them is noticed. Each
  // of the five calls must log once, which gives the count of 5 below.
  for (int32_t code : {20, 25, 29, 32, -1}) {
    width = -7;
    height = -9;
    zof_get_size(code, &width, &height);
    EXPECT_EQ(width, -7) << code;
    EXPECT_EQ(height, -9) << code;
  }
  EXPECT_EQ(log.CountPrefix(kZoLogError, "invalid resolution"), 5);
}

TEST(ZoCPusherUtilTableTest, RotationCodesGiveImageOrientations) {
  // The expected orientations are plain numbers rather than the enum's names, so renumbering the
  // enum fails here. 7 and -1 stand for codes outside 0..3 on either side, and both must fall back
  // to 1, up.
  const std::pair<int32_t, int32_t> cases[] = {{0, 8}, {1, 1}, {2, 6}, {3, 3}, {7, 1}, {-1, 1}};
  for (const auto& [rotation, orientation] : cases) {
    EXPECT_EQ(ZoCPusherUtil::getImageOrientationFromRotation(rotation), orientation) << rotation;
  }
}


using platform::PixelBuffer;
using platform::SampleBuffer;

// A buffer whose every sample names its plane, row and column.
std::shared_ptr<PixelBuffer> Numbered(int width, int height, uint32_t format) {
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::CreateAnySize(width, height, format);
  if (!buffer) return nullptr;
  buffer->Lock(0);
  for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
    for (int y = 0; y < buffer->HeightOfPlane(p); ++y) {
      uint8_t* row = buffer->BaseAddressOfPlane(p) + y * buffer->BytesPerRowOfPlane(p);
      // The fill runs over the whole stride, padding included, and wraps at 256. Plane 1, row 0,
      // byte 3 holds 103, and plane 0, row 2, byte 4 holds 36. In a small buffer the planes
      // therefore have separate ranges and a sample taken from the wrong plane is noticed; in
      // large ones values repeat.
      for (size_t x = 0; x < buffer->BytesPerRowOfPlane(p); ++x) row[x] = static_cast<uint8_t>(p * 100 + y * 16 + x);
    }
  }
  buffer->Unlock(0);
  return buffer;
}

// Here x counts bytes, not pixels. Callers scale it themselves: 2 * x and 2 * x + 1 for an
// interleaved Cb/Cr pair, 4 * x plus the channel for 32-bit pixels.
uint8_t Sample(PixelBuffer* buffer, size_t plane, int x, int y) {
  buffer->Lock(platform::kPixelBufferLock_ReadOnly);
  const uint8_t value = buffer->BaseAddressOfPlane(plane)[y * buffer->BytesPerRowOfPlane(plane) + x];
  buffer->Unlock(platform::kPixelBufferLock_ReadOnly);
  return value;
}

TEST(ZoCPusherUtilConvertTest, Nv12FiveByThreeSplitsTwoByOneChromaSamples) {
  // With odd sides the chroma count rounds down: 5 / 2 by 3 / 2 is 2 x 1 samples. The source's
  // chroma row starts 100, 101, 102, 103, so Cb must become 100, 102 and Cr 101, 103.
  std::shared_ptr<PixelBuffer> nv12 = Numbered(5, 3, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  std::shared_ptr<PixelBuffer> i420 = ZoCPusherUtil::nv12ToI420PixelBuffer(nv12.get());
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->format(), platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  EXPECT_EQ(i420->width(), 5);
  EXPECT_EQ(i420->height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Sample(i420.get(), 0, x, y), Sample(nv12.get(), 0, x, y));
  }
  // Cb from the even bytes, Cr from the odd ones, two columns of one row.
  for (int x = 0; x < 2; ++x) {
    EXPECT_EQ(Sample(i420.get(), 1, x, 0), Sample(nv12.get(), 1, 2 * x, 0));
    EXPECT_EQ(Sample(i420.get(), 2, x, 0), Sample(nv12.get(), 1, 2 * x + 1, 0));
  }
  // Column 2 and row 1 lie outside the 2 x 1 converted samples. They must read zero, which shows
  // that the split neither rounds up nor runs on into the next samples.
  EXPECT_EQ(Sample(i420.get(), 1, 2, 0), 0);
  EXPECT_EQ(Sample(i420.get(), 2, 0, 1), 0);
}

TEST(ZoCPusherUtilConvertTest, Nv12ToI420AndBackIsLosslessAndKeepsTheSampleTimes) {
  std::shared_ptr<PixelBuffer> nv12 = Numbered(96, 40, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // Duration, presentation time and decode time all differ, in value or in timescale, so a
  // conversion that drops one or swaps two of them is caught by the three checks below.
  platform::SampleTimingInfo timing{platform::MediaTime::Make(1, 30), platform::MediaTime::Make(900, 1000),
                                    platform::MediaTime::Make(880, 1000)};
  std::shared_ptr<SampleBuffer> i420Sample =
      ZoCPusherUtil::nv12ToI420sampleBuffer(SampleBuffer::CreateForImageBuffer(nv12, timing));
  ASSERT_NE(i420Sample, nullptr);
  EXPECT_EQ(i420Sample->GetPresentationTimeStamp().value, 900);
  EXPECT_EQ(i420Sample->GetDecodeTimeStamp().value, 880);
  EXPECT_EQ(i420Sample->GetDuration().timescale, 30);
  std::shared_ptr<PixelBuffer> back = PixelBuffer::Create(96, 40, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ZoCVideoUtils::copyI420BufferToNv12(i420Sample->GetImageBuffer().get(), back.get());
  for (size_t p = 0; p < 2; ++p) {
    for (int y = 0; y < nv12->HeightOfPlane(p); ++y) {
      // Both planes are compared over 96 bytes: a luma row has 96 samples, and a chroma row has 48
      // Cb/Cr pairs of two bytes each. Bytes past the visible width are not compared, since
      // nothing requires padding to survive the round trip.
      for (int x = 0; x < (p == 0 ? 96 : 96); ++x) ASSERT_EQ(Sample(back.get(), p, x, y), Sample(nv12.get(), p, x, y));
    }
  }
}

TEST(ZoCPusherUtilConvertTest, OtherFormatsConvertNothing) {
  std::shared_ptr<PixelBuffer> i420 = Numbered(16, 16, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  std::shared_ptr<PixelBuffer> argb = Numbered(16, 16, platform::kPixelFormat_32ARGB);
  std::shared_ptr<PixelBuffer> nv12 = Numbered(16, 16, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // Each converter accepts a single source layout. ARGB has four bytes a pixel just like BGRA but
  // in another order, so the BGRA converters must go by the format code and not by the pixel size.
  EXPECT_EQ(ZoCPusherUtil::nv12ToI420PixelBuffer(i420.get()), nullptr);
  EXPECT_EQ(ZoCPusherUtil::nv12ToI420PixelBuffer(nullptr), nullptr);
  EXPECT_EQ(ZoCPusherUtil::newNV12ToBGRAPixelBuffer(argb.get()), nullptr);
  EXPECT_EQ(ZoCPusherUtil::newBGRAToNV12PixelBuffer(argb.get()), nullptr);
  EXPECT_EQ(ZoCPusherUtil::newBGRAToI420PixelBuffer(nv12.get()), nullptr);
  EXPECT_EQ(ZoCPusherUtil::nv12ToI420sampleBuffer(nullptr), nullptr);
}

struct Rgb {
  int r, g, b;
};

// The full-range BT.601 matrix of the push path, single precision.
void ReferenceYCbCr(Rgb c, double* y, double* cb, double* cr) {
  *y = 0.2989f * c.r + 0.5866f * c.g + 0.1144f * c.b;
  *cb = -0.1688f * c.r - 0.3312f * c.g + 0.5f * c.b + 128;
  *cr = 0.5f * c.r - 0.4183f * c.g - 0.0816f * c.b + 128;
}

std::shared_ptr<PixelBuffer> SolidBgra(Rgb c, int width, int height) {
  std::shared_ptr<PixelBuffer> bgra = PixelBuffer::Create(width, height, platform::kPixelFormat_32BGRA);
  bgra->Lock(0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bgra->BaseAddressOfPlane(0) + y * bgra->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) {
      // The bytes lie in memory as blue, green, red, alpha. Rows are reached through the buffer's
      // own stride, which may be wider than 4 * width.
      row[4 * x] = static_cast<uint8_t>(c.b);
      row[4 * x + 1] = static_cast<uint8_t>(c.g);
      row[4 * x + 2] = static_cast<uint8_t>(c.r);
      row[4 * x + 3] = 255;
    }
  }
  bgra->Unlock(0);
  return bgra;
}

// Black, white and grey have neutral chroma, near 128. The pure primaries push Cb and Cr towards
// the ends of their range, where clamping matters, and the last two colours mix all three channels
// so that exchanged coefficients show.
const Rgb kColours[] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                        {0, 0, 255},   {128, 128, 128}, {200, 120, 40}, {17, 230, 190}};

TEST(ZoCPusherUtilConvertTest, BgraToYuvFollowsTheFullRangeMatrixWithinTwo) {
  for (const Rgb& c : kColours) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    double y = 0, cb = 0, cr = 0;
    ReferenceYCbCr(c, &y, &cb, &cr);
    std::shared_ptr<PixelBuffer> bgra = SolidBgra(c, 6, 4);
    std::shared_ptr<PixelBuffer> nv12 = ZoCPusherUtil::newBGRAToNV12PixelBuffer(bgra.get());
    std::shared_ptr<PixelBuffer> i420 = ZoCPusherUtil::newBGRAToI420PixelBuffer(bgra.get());
    ASSERT_NE(nv12, nullptr);
    ASSERT_NE(i420, nullptr);
    EXPECT_EQ(nv12->format(), platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(i420->format(), platform::kPixelFormat_420YpCbCr8PlanarFullRange);
    // The last sample of each plane is read, so a conversion that stops a row or column early
    // fails. For 6 x 4 pixels the chroma is 3 x 2: bytes 4 and 5 of NV12 row 1 are the same Cb and
    // Cr that I420 keeps in column 2, row 1 of its two chroma planes.
    EXPECT_NEAR(Sample(nv12.get(), 0, 5, 3), y, 2);
    EXPECT_NEAR(Sample(nv12.get(), 1, 4, 1), cb, 2);
    EXPECT_NEAR(Sample(nv12.get(), 1, 5, 1), cr, 2);
    EXPECT_NEAR(Sample(i420.get(), 0, 5, 3), y, 2);
    EXPECT_NEAR(Sample(i420.get(), 1, 2, 1), cb, 2);
    EXPECT_NEAR(Sample(i420.get(), 2, 2, 1), cr, 2);
  }
}

TEST(ZoCPusherUtilConvertTest, Nv12ToBgraInvertsTheMatrixWithinTwo) {
  for (const Rgb& c : kColours) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    double yf = 0, cbf = 0, crf = 0;
    ReferenceYCbCr(c, &yf, &cbf, &crf);
    // Rounding can leave the byte range. Pure red gives Cr = 0.5 * 255 + 128 = 255.5, which rounds
    // to 256 and would wrap to 0 when stored as a byte; the clamp keeps it at 255.
    const long y = std::clamp(std::lround(yf), 0L, 255L);
    const long cb = std::clamp(std::lround(cbf), 0L, 255L);
    const long cr = std::clamp(std::lround(crf), 0L, 255L);
    std::shared_ptr<PixelBuffer> nv12 = PixelBuffer::Create(4, 2, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    nv12->Lock(0);
    // Covers both luma rows of the 4 x 2 frame, padding included. The chroma plane has a single
    // row of two pairs, filled by the loop below.
    std::memset(nv12->BaseAddressOfPlane(0), static_cast<int>(y), nv12->BytesPerRowOfPlane(0) * 2);
    for (int x = 0; x < 2; ++x) {
      nv12->BaseAddressOfPlane(1)[2 * x] = static_cast<uint8_t>(cb);
      nv12->BaseAddressOfPlane(1)[2 * x + 1] = static_cast<uint8_t>(cr);
    }
    nv12->Unlock(0);
    std::shared_ptr<PixelBuffer> bgra = ZoCPusherUtil::newNV12ToBGRAPixelBuffer(nv12.get());
    ASSERT_NE(bgra, nullptr);
    EXPECT_EQ(bgra->format(), platform::kPixelFormat_32BGRA);
    // ITU-R BT.601 inverse, full range.
    const double r = y + 1.402 * (cr - 128);
    const double g = y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128);
    const double b = y + 1.772 * (cb - 128);
    // The expected colour is derived from the rounded bytes the converter really reads, not from
    // the original colour, so the storage rounding does not use up the tolerance. Pure red is
    // stored as 76, 85, 255 and gives about 254.05, 0.10 and -0.20, the last clamped to 0. Offset
    // 4 * 3 in row 1 is the frame's last pixel.
    EXPECT_NEAR(Sample(bgra.get(), 0, 4 * 3 + 2, 1), std::clamp(r, 0.0, 255.0), 2);
    EXPECT_NEAR(Sample(bgra.get(), 0, 4 * 3 + 1, 1), std::clamp(g, 0.0, 255.0), 2);
    EXPECT_NEAR(Sample(bgra.get(), 0, 4 * 3, 1), std::clamp(b, 0.0, 255.0), 2);
    EXPECT_EQ(Sample(bgra.get(), 0, 4 * 3 + 3, 1), 255);
  }
}

// Where a sample of a W x H source lands after each turn (x, y of the
// destination from x, y of the source).
std::pair<int, int> Turned(int32_t rotation, int x, int y, int width, int height) {
  // For an 8 x 4 source the top left sample (0, 0) goes to (0, 7) with code 0, the bottom left
  // corner of the 4 x 8 result. Code 2 sends it to (3, 0), the top right corner, and code 3 to (7,
  // 3). Unknown codes leave it in place, as the code under test treats them as up.
  switch (rotation) {
    case 0:  // a quarter turn counter-clockwise
      return {y, width - 1 - x};
    case 2:  // clockwise
      return {height - 1 - y, x};
    case 3:
      return {width - 1 - x, height - 1 - y};
    default:
      return {x, y};
  }
}

TEST(ZoCPusherUtilRotateTest, EachCodeTurnsLumaAndChromaPairsTogetherAndKeepsTimes) {
  constexpr int kWidth = 8;
  constexpr int kHeight = 4;
  for (uint32_t format : {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange,
                          platform::kPixelFormat_420YpCbCr8PlanarFullRange}) {
    std::shared_ptr<PixelBuffer> source = Numbered(kWidth, kHeight, format);
    const bool planar = format == platform::kPixelFormat_420YpCbCr8PlanarFullRange;
    // The decode time is invalid on purpose: it must stay invalid after the turn and not become
    // zero or a copy of the presentation time.
    platform::SampleTimingInfo timing{platform::MediaTime::Make(1, 30), platform::MediaTime::Make(77, 1000),
                                      platform::MediaTime::Invalid()};
    auto sample = SampleBuffer::CreateForImageBuffer(source, timing);
    // 9 is outside the known codes and must behave like 1. Even for these upright codes this
    // variant makes a new sample, which the pointer comparison below checks.
    for (int32_t rotation : {0, 1, 2, 3, 9}) {
      SCOPED_TRACE(testing::Message() << "rotation " << rotation << (planar ? " I420" : " NV12"));
      std::shared_ptr<SampleBuffer> out = ZoCPusherUtil::newSampleBufferByRotate(sample, rotation);
      ASSERT_NE(out, nullptr);
      EXPECT_NE(out.get(), sample.get());
      EXPECT_EQ(out->GetPresentationTimeStamp().value, 77);
      EXPECT_FALSE(out->GetDecodeTimeStamp().IsValid());
      PixelBuffer* turned = out->GetImageBuffer().get();
      EXPECT_EQ(turned->format(), platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
      const bool quarter = rotation == 0 || rotation == 2;
      // The size is asserted before any sample is read, because the turned coordinates below would
      // fall outside a buffer whose sides had not been exchanged.
      ASSERT_EQ(turned->width(), quarter ? kHeight : kWidth);
      ASSERT_EQ(turned->height(), quarter ? kWidth : kHeight);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const auto [tx, ty] = Turned(rotation, x, y, kWidth, kHeight);
          ASSERT_EQ(Sample(turned, 0, tx, ty), Sample(source.get(), 0, x, y)) << x << "," << y;
        }
      }
      // Chroma is turned on its own 4 x 2 grid, so Turned gets the halved sides. With code 0 the
      // pair at (0, 0) lands at (0, 3), bytes 0 and 1 of row 3. A turn that treated the plane as
      // single bytes would reverse or separate Cb and Cr.
      for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
          const auto [tx, ty] = Turned(rotation, x, y, kWidth / 2, kHeight / 2);
          // Only the reading side depends on the source layout: NV12 has the pair side by side in
          // plane 1, I420 has one value in each of planes 1 and 2. The result is NV12 for both.
          const uint8_t cb = planar ? Sample(source.get(), 1, x, y) : Sample(source.get(), 1, 2 * x, y);
          const uint8_t cr = planar ? Sample(source.get(), 2, x, y) : Sample(source.get(), 1, 2 * x + 1, y);
          ASSERT_EQ(Sample(turned, 1, 2 * tx, ty), cb) << x << "," << y;
          ASSERT_EQ(Sample(turned, 1, 2 * tx + 1, ty), cr) << x << "," << y;
        }
      }
    }
  }
}

TEST(ZoCPusherUtilRotateTest, BgraSourcesComeOutTurnedAsNv12AndOtherInputsGiveNothing) {
  std::shared_ptr<PixelBuffer> bgra = SolidBgra({200, 120, 40}, 6, 2);
  auto sample = SampleBuffer::CreateForImageBuffer(bgra, {});
  std::shared_ptr<SampleBuffer> out = ZoCPusherUtil::newSampleBufferByRotate(sample, 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetImageBuffer()->width(), 2);
  EXPECT_EQ(out->GetImageBuffer()->height(), 6);
  double y = 0, cb = 0, cr = 0;
  ReferenceYCbCr({200, 120, 40}, &y, &cb, &cr);
  // A solid colour cannot show which way the picture was turned; the exchanged sides and the
  // converted luma, about 134.7 for this colour, are what is checked. (1, 5) is the last sample of
  // the 2 x 6 result.
  EXPECT_NEAR(Sample(out->GetImageBuffer().get(), 0, 1, 5), y, 2);
  EXPECT_EQ(ZoCPusherUtil::newSampleBufferByRotate(nullptr, 0), nullptr);
  auto argb = SampleBuffer::CreateForImageBuffer(Numbered(4, 4, platform::kPixelFormat_32ARGB), {});
  EXPECT_EQ(ZoCPusherUtil::newSampleBufferByRotate(argb, 0), nullptr);
  // The second variant hands an upright frame back as it is.
  EXPECT_EQ(ZoCPusherUtil::newSampleBufferByRotateNV12_vImage(sample, 1), sample);
  std::shared_ptr<SampleBuffer> left = ZoCPusherUtil::newSampleBufferByRotateNV12_vImage(sample, 0);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->GetImageBuffer()->width(), 2);
}

TEST(ZoCPusherUtilCopyTest, RawFramesFillPaddedAndTightPlanesFromTheirPackedOffsets) {
  struct Case {
    int32_t format;
    uint32_t pixelFormat;
    int width;
    int height;
  };
  const Case cases[] = {
      {1, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 128, 4},  // tight strides: one block a plane
      {1, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, 10, 6},  // padded: row by row
      {2, platform::kPixelFormat_420YpCbCr8PlanarFullRange, 10, 6},
      {2, platform::kPixelFormat_420YpCbCr8Planar, 7, 5},
      {3, platform::kPixelFormat_32BGRA, 16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::CreateAnySize(c.width, c.height, c.pixelFormat);
    std::vector<uint8_t> frame(QumoUtil::packedSize(c.pixelFormat, c.width, c.height));
    // i * 13 alone repeats every 256 bytes, so i / 256 is added to tell later blocks apart: byte 0
    // is 0, byte 256 is 1 and byte 512 is 2. A plane copied from an offset wrong by 256 would
    // otherwise pass.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + i / 256);
    // The size carries a fractional height, for example 4.7 for 4 rows. The fraction must be
    // dropped before the frame length is worked out, or the length check would refuse the frame.
    ASSERT_TRUE(ZoCPusherUtil::copyDataToSampleBuffer(frame, buffer.get(), {static_cast<double>(c.width),
                                                                             c.height + 0.7}, c.format));
    // Reading the buffer back gives the packed form again, so stride padding drops out and the
    // bytes can be compared with the input directly.
    EXPECT_EQ(QumoUtil::copyDataFromPixelBuffer(buffer), frame);
    // For 128 x 4 the chroma starts at byte 512, for 10 x 6 at byte 60. Taking the offset from the
    // buffer's stride instead of the frame's width would miss it whenever rows are padded.
    if (c.format == 1) {
      // The chroma plane starts at w x h of the frame.
      EXPECT_EQ(Sample(buffer.get(), 1, 0, 0), frame[static_cast<size_t>(c.width) * c.height]);
    }
  }
}

TEST(ZoCPusherUtilCopyTest, RawFramesOfTheWrongLengthFormatOrSizeLeaveTheBuffer) {
  std::shared_ptr<PixelBuffer> nv12 = Numbered(640, 480, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  const std::optional<std::vector<uint8_t>> before = QumoUtil::copyDataFromPixelBuffer(nv12);
  const ZoSize size{640, 480};
  // A 640 x 480 frame takes 640 * 480 * 3 / 2 = 460800 bytes, so one byte fewer and one more are
  // both refused. The third call has a length that also fits I420, and is refused because the
  // buffer is NV12.
  EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460799), nv12.get(), size, 1));
  EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460801), nv12.get(), size, 1));
  EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460800), nv12.get(), size, 2));
  for (int32_t unknown : {0, 4, -1}) {
    EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460800), nv12.get(), size, unknown));
  }
  // A frame bigger than the buffer would write past it.
  EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(642 * 482 * 3 / 2), nv12.get(),
                                                     {642, 482}, 1));
  EXPECT_FALSE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460800), nullptr, size, 1));
  EXPECT_EQ(QumoUtil::copyDataFromPixelBuffer(nv12), before);
  // The same buffer and size with the exact length succeed, which shows that the refusals above
  // came from the one argument changed in each.
  EXPECT_TRUE(ZoCPusherUtil::copyDataToSampleBuffer(std::vector<uint8_t>(460800), nv12.get(), size, 1));
}

// Annex-B access units decoded by libavcodec; the pictures' sizes.
std::vector<std::pair<int, int>> DecodedSizes(const std::vector<uint8_t>& unit) {
  std::vector<std::pair<int, int>> sizes;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (context != nullptr && avcodec_open2(context, codec, nullptr) == 0 &&
      av_new_packet(packet, static_cast<int>(unit.size())) == 0) {
    std::memcpy(packet->data, unit.data(), unit.size());
    // A refused packet is recorded as a size no picture can have, so the caller's comparison fails
    // with a visible cause. If the decoder does not open, the list stays empty, which fails the
    // callers' count of one.
    if (avcodec_send_packet(context, packet) < 0) sizes.emplace_back(-1, -1);
    // The null packet puts the decoder into draining mode. Without it a decoder that holds
    // pictures back for reordering could keep the only frame, and the loop below would find
    // nothing.
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) sizes.emplace_back(frame->width, frame->height);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return sizes;
}

// Each 32-bit length replaced by a start code.
std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& units, std::vector<uint32_t>* lengths) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at + 4 <= units.size();) {
    // The length is big-endian and does not count its own four bytes. It is recorded before the
    // bounds check, so the caller can still see the lengths read when the data turns out too
    // short.
    const uint32_t length = (uint32_t{units[at]} << 24) | (uint32_t{units[at + 1]} << 16) |
                            (uint32_t{units[at + 2]} << 8) | units[at + 3];
    lengths->push_back(length);
    at += 4;
    // A length that runs past the end empties the result rather than giving a shortened unit that
    // might still decode.
    if (at + length > units.size()) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), units.begin() + at, units.begin() + at + length);
    at += length;
  }
  return out;
}

TEST(ZoCPusherUtilBlackFrameTest, BothFormsDecodeToOneBlack64x64Picture) {
  const std::vector<uint8_t> annexB = ZoCPusherUtil::getBlackStreamBlackNalData(true);
  const std::vector<uint8_t> prefixed = ZoCPusherUtil::getBlackStreamBlackNalData(false);
  ASSERT_EQ(annexB.size(), 163u);
  ASSERT_EQ(prefixed.size(), 116u);
  EXPECT_EQ(std::vector<uint8_t>(annexB.begin(), annexB.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x27}));
  EXPECT_EQ(std::vector<uint8_t>(prefixed.begin(), prefixed.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0x10, 0x67}));
  std::vector<uint32_t> lengths;
  const std::vector<uint8_t> converted = LengthPrefixedToAnnexB(prefixed, &lengths);
  // The four units add up to 16 + 5 + 25 + 54 = 100 bytes, and four prefixes of 4 bytes bring that
  // to the 116 checked above. The first length is the 0x10 seen in the opening bytes. Start codes
  // are also 4 bytes long, so the converted data keeps its size.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{16, 5, 25, 54}));
  for (const auto* unit : {&annexB, &converted}) {
    const auto sizes = DecodedSizes(*unit);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], std::make_pair(64, 64));
  }
}


TEST(ZoCPusherUtilImageTest, ImagesBecomePremultipliedArgbOfTheirSizeInPoints) {
  // Two pixels: opaque orange, half-transparent white.
  std::shared_ptr<platform::Image> image =
      platform::Image::FromBgra(2, 1, {40, 120, 200, 255, 255, 255, 255, 128});
  std::shared_ptr<PixelBuffer> argb = ZoCPusherUtil::newCVPixelBufferRefFromUIImage(image);
  ASSERT_NE(argb, nullptr);
  EXPECT_EQ(argb->format(), platform::kPixelFormat_32ARGB);
  // The image is given as blue, green, red, alpha and comes out as alpha, red, green, blue. The
  // half-transparent white has each colour multiplied by its alpha, 255 * 128 / 255 = 128, while
  // the opaque pixel keeps its values.
  const uint8_t expected[8] = {255, 200, 120, 40, 128, 128, 128, 128};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Sample(argb.get(), 0, i, 0), expected[i]) << i;
  // A picture for a screen of twice the density is fitted into half the
  // pixels.
  std::shared_ptr<platform::Image> dense = ZoCPusherUtil::createImageWithColor({0, 0, 1, 1}, {8, 4});
  // 8 x 4 pixels at scale 2 are 4 x 2 points, and the buffer follows the points. Byte 4 * 3 + 3 in
  // row 1 is the blue of the last pixel, so the picture must be scaled to fill the buffer, not
  // cropped to it.
  dense->scale = 2;
  std::shared_ptr<PixelBuffer> fitted = ZoCPusherUtil::newCVPixelBufferRefFromUIImage(dense);
  ASSERT_NE(fitted, nullptr);
  EXPECT_EQ(fitted->width(), 4);
  EXPECT_EQ(fitted->height(), 2);
  EXPECT_EQ(Sample(fitted.get(), 0, 4 * 3 + 3, 1), 255);
  EXPECT_EQ(ZoCPusherUtil::newCVPixelBufferRefFromUIImage(nullptr), nullptr);
}

TEST(ZoCPusherUtilImageTest, ColourImagesResizesCropsAndTheNullImage) {
  // The width of 5.9 is cut to 5 whole pixels, not rounded to 6.
  std::shared_ptr<platform::Image> red = ZoCPusherUtil::createImageWithColor({1, 0, 0, 1}, {5.9, 3});
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->width, 5);
  EXPECT_EQ(red->height, 3);
  EXPECT_EQ(std::vector<uint8_t>(red->bgra.end() - 4, red->bgra.end()), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(ZoCPusherUtil::createImageWithColor({1, 0, 0, 1}, {0, 3}), nullptr);
  // The requested 1 x 1 has no effect: the same object comes back, not a scaled copy.
  EXPECT_EQ(ZoCPusherUtil::decodeImg(red, 1, 1), red);
  {
    test::LogCapture log;
    EXPECT_EQ(ZoCPusherUtil::decodeImg(nullptr, 640, 360), nullptr);
    EXPECT_TRUE(log.Has(kZoLogWarning, "img not support"));
  }
  std::shared_ptr<platform::Image> resized = ZoCPusherUtil::reSizeImage(red, {10, 6});
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->width, 10);
  EXPECT_NEAR(resized->bgra[2], 255, 2);
  // A numbered 4x2 picture; the crop reaches past its right edge.
  std::vector<uint8_t> bgra(4 * 2 * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i);
  std::shared_ptr<platform::Image> numbered = platform::Image::FromBgra(4, 2, bgra);
  // Each row has 16 bytes, so pixel (2, 1) starts at 16 + 2 * 4 = 24. Columns 2 and 3 give bytes
  // 24 to 31, and column 4 lies outside the image and stays as four zero bytes, fully transparent.
  std::shared_ptr<platform::Image> crop = ZoCPusherUtil::imageFromImage(numbered, {2, 1, 3, 1});
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->width, 3);
  EXPECT_EQ(crop->height, 1);
  const std::vector<uint8_t> expected{24, 25, 26, 27, 28, 29, 30, 31, 0, 0, 0, 0};
  EXPECT_EQ(crop->bgra, expected);
}

TEST(ZoCPusherUtilImageTest, StillImagesEncodeToOneDecodableKeyFrameInEitherForm) {
  std::shared_ptr<platform::Image> image = ZoCPusherUtil::createImageWithColor({0.2, 0.6, 0.9, 1}, {96, 64});
  for (bool annexB : {true, false}) {
    SCOPED_TRACE(annexB ? "Annex-B" : "length-prefixed");
    // The size passed in differs from the image on purpose; the decoded picture below must still
    // measure 96 x 64.
    std::shared_ptr<ZoSNALPacket> packet = ZoCPusherUtil::encodeUIImage(image, {1280, 720}, annexB);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->nalType, 0);
    ASSERT_GT(packet->nalData.size(), 4u);
    std::vector<uint8_t> unit = packet->nalData;
    if (annexB) {
      EXPECT_EQ(std::vector<uint8_t>(unit.begin(), unit.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    } else {
      std::vector<uint32_t> lengths;
      unit = LengthPrefixedToAnnexB(packet->nalData, &lengths);
      EXPECT_GE(lengths.size(), 3u);  // parameter sets and the slice
    }
    const auto sizes = DecodedSizes(unit);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], std::make_pair(96, 64));
  }
}

// An encoder that starts, takes the frame and answers only when told.
class HeldEncoder : public ZoIVideoEncoder {
 public:
  explicit HeldEncoder(int32_t startResult = kZoVideoEncodeOK) : startResult_(startResult) {}
  int32_t startWith(const ZoSVideoEncoderParam* param) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The parameters are copied, so the test can still read them after the encoding has returned.
    param_ = *param;
    return startResult_;
  }
  int32_t stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    return kZoVideoEncodeOK;
  }
  int32_t pushSampleBuffer(const std::shared_ptr<SampleBuffer>& sample, uint64_t /*timestamp*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pushed_ = sample;
    if (answer_) {
      // The answer is delivered inside the push, with mutex_ held. The caller must therefore be
      // ready to receive before it pushes, and the delegate must not call back into this encoder
      // from onEncodeNAL, since the mutex is not recursive.
      delegate()->onEncodeNAL(answer_, answerError_);
    } else {
      // Kept for a late answer after the owner has let go.
      held_ = delegate();
    }
    return kZoVideoEncodeOK;
  }
  // Set this before the encoding starts. It takes no lock, and a push that finds no answer keeps
  // the delegate instead of replying.
  void AnswerOnPush(std::shared_ptr<ZoSNALPacket> packet, int32_t error) {
    answer_ = std::move(packet);
    answerError_ = error;
  }
  void AnswerLate(std::shared_ptr<ZoSNALPacket> packet) {
    // Needs an earlier push that was not answered, otherwise there is no delegate to call. The
    // reference is taken out first, so it works once per push and the encoder stops keeping the
    // delegate alive.
    std::shared_ptr<ZoIVideoEncoderDelegate> held = std::exchange(held_, nullptr);
    held->onEncodeNAL(packet, 0);
  }
  ZoSVideoEncoderParam param() {
    std::lock_guard<std::mutex> lock(mutex_);
    return param_;
  }
  std::shared_ptr<SampleBuffer> pushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushed_;
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }

 private:
  const int32_t startResult_;
  std::mutex mutex_;
  ZoSVideoEncoderParam param_;
  std::shared_ptr<SampleBuffer> pushed_;
  // A strong reference, so the receiver still exists when the late answer is sent.
  std::shared_ptr<ZoIVideoEncoderDelegate> held_;
  std::shared_ptr<ZoSNALPacket> answer_;
  int32_t answerError_ = 0;
  int stops_ = 0;
};

std::shared_ptr<ZoSNALPacket> PacketOf(std::vector<uint8_t> bytes) {
  auto packet = std::make_shared<ZoSNALPacket>();
  packet->nalType = 0;
  packet->nalData = std::move(bytes);
  return packet;
}

TEST(ZoCPusherUtilImageTest, TheEncodingAsksForOneKeyFrameOfTheImageSize) {
  auto encoder = std::make_shared<HeldEncoder>();
  encoder->AnswerOnPush(PacketOf({0, 0, 0, 1, 0x65}), 0);
  auto util = ZoCPusherUtil::init([encoder] { return encoder; });
  std::shared_ptr<platform::Image> image = ZoCPusherUtil::createImageWithColor({1, 1, 1, 1}, {33.5, 20});
  std::shared_ptr<ZoSNALPacket> packet = util->encodeImage(image, {640, 360}, true);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->nalData, (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
  const ZoSVideoEncoderParam param = encoder->param();
  // The image's 33.5 x 20 is cut to whole pixels, and the 640 x 360 passed in appears nowhere in
  // the parameters.
  EXPECT_EQ(param.width, 33u);
  EXPECT_EQ(param.height, 20u);
  EXPECT_EQ(param.fps, 1u);  // no phone: the suitable machine's rate
  EXPECT_EQ(param.gop, 1u);
  EXPECT_EQ(param.profile, 3);
  EXPECT_EQ(param.rateControl, 2);
  EXPECT_TRUE(param.annexB);
  EXPECT_EQ(param.streamType, 0);
  ASSERT_NE(encoder->pushed(), nullptr);
  EXPECT_EQ(encoder->pushed()->GetImageBuffer()->format(), platform::kPixelFormat_32ARGB);
  EXPECT_EQ(encoder->pushed()->GetDuration().value, 1);
  EXPECT_EQ(encoder->pushed()->GetDuration().timescale, 1000);
  // The encoder must be stopped exactly once and detached from its delegate by the time
  // encodeImage returns, so it has no way back to the caller afterwards.
  EXPECT_EQ(encoder->stops(), 1);
  EXPECT_EQ(encoder->delegate(), nullptr);
}

TEST(ZoCPusherUtilImageTest, AnEncoderThatFailsOrNeverAnswersGivesNil) {
  std::shared_ptr<platform::Image> image = ZoCPusherUtil::createImageWithColor({1, 1, 1, 1}, {16, 16});
  {
    auto encoder = std::make_shared<HeldEncoder>(kZoVideoEncodeSessionFailed);
    auto util = ZoCPusherUtil::init([encoder] { return encoder; });
    // When the start fails, no frame may be pushed, which the null sample below confirms.
    EXPECT_EQ(util->encodeImage(image, {}, true), nullptr);
    EXPECT_EQ(encoder->pushed(), nullptr);
  }
  {
    auto encoder = std::make_shared<HeldEncoder>();
    // The packet itself is not null, so the null result has to come from the error code.
    encoder->AnswerOnPush(std::make_shared<ZoSNALPacket>(), kZoVideoEncodeSubmitFailed);
    auto util = ZoCPusherUtil::init([encoder] { return encoder; });
    EXPECT_EQ(util->encodeImage(image, {}, true), nullptr);
  }
  // Silent: the wait ends at the time-out, and an answer that comes after
  // it wakes neither that encoding nor the next.
  auto silent = std::make_shared<HeldEncoder>();
  auto prompt = std::make_shared<HeldEncoder>();
  prompt->AnswerOnPush(PacketOf({0, 0, 0, 1, 0x65, 2}), 0);
  std::vector<std::shared_ptr<HeldEncoder>> encoders{silent, prompt};
  size_t next = 0;
  test::LogCapture log;
  // The maker hands out the silent encoder first and the prompt one second, and waits are cut to
  // 20 ms. There is no third encoder, so the closing call with a null image must be turned away
  // before the maker is asked.
  auto util = ZoCPusherUtil::init([&] { return encoders[next++]; }, 20);
  EXPECT_EQ(util->encodeImage(image, {}, true), nullptr);
  EXPECT_EQ(log.CountPrefix(kZoLogError, "image encoding gave no frame within 20 ms"), 1);
  // The late packet ends in 1 and the prompt encoder's in 2, so the last byte shows which answer
  // the second encoding returned. A leftover packet or signal from the first would give 1 or end
  // the wait too early.
  silent->AnswerLate(PacketOf({0, 0, 0, 1, 0x65, 1}));
  std::shared_ptr<ZoSNALPacket> second = util->encodeImage(image, {}, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->nalData.back(), 2);
  EXPECT_EQ(util->encodeImage(nullptr, {}, true), nullptr);
}
}  // namespace zo_c_pusher_util_test
}  // namespace zomirel::api

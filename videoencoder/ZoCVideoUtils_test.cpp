/*
 * Checks the format codes, timestamps, copies and conversions on small buffers filled with
 * computed patterns. Fill writes a pattern and At reads single bytes back, each taking its own
 * lock, so the tests address bytes and not pixels. Expected colours come from a floating-point
 * BT.601 matrix written out here, independent of libyuv, and are compared with a small tolerance
 * for its integer arithmetic. Where a copy must not happen, the tests look for a destination that
 * still reads 0.
 */
#include "videoencoder/ZoCVideoUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "tests/support/FakeClock.h"

namespace zomirel {
namespace zo_c_video_utils_test {

using platform::PixelBuffer;

// A failed creation is recorded with EXPECT because gtest's ASSERT macros work only in functions
// returning void.
std::shared_ptr<PixelBuffer> Make(int w, int h, uint32_t format) {
  std::shared_ptr<PixelBuffer> b = PixelBuffer::Create(w, h, format);
  EXPECT_NE(b, nullptr);
  return b;
}

// Writes fill(plane, x, y) into every byte of every plane.
void Fill(PixelBuffer* b, const std::function<uint8_t(size_t, int, int)>& fill) {
  b->Lock(0);
  for (size_t p = 0; p < b->PlaneCount(); ++p) {
    // Bytes per visible row, without padding: a 20-pixel BGRA row has 80, and the chroma plane of
    // a 20-pixel NV12 buffer has 10 pairs, so 20. The x passed to fill is therefore a byte offset.
    const int row_bytes = b->WidthOfPlane(p) * (b->IsPlanar() ? (b->PlaneCount() == 2 && p == 1 ? 2 : 1) : 4);
    for (int y = 0; y < b->HeightOfPlane(p); ++y) {
      for (int x = 0; x < row_bytes; ++x) b->BaseAddressOfPlane(p)[y * b->BytesPerRowOfPlane(p) + x] = fill(p, x, y);
    }
  }
  b->Unlock(0);
}

// x counts bytes from the start of the row: the red byte of BGRA pixel 3 is at 4 * 3 + 2 = 14.
uint8_t At(PixelBuffer* b, size_t plane, int x, int y) {
  b->Lock(platform::kPixelBufferLock_ReadOnly);
  const uint8_t v = b->BaseAddressOfPlane(plane)[y * b->BytesPerRowOfPlane(plane) + x];
  b->Unlock(platform::kPixelBufferLock_ReadOnly);
  return v;
}

// Full-range BT.601, as the utilities promise.
struct Rgb {
  // Unrounded, and possibly outside 0..255 until Clamp is applied.
  double r, g, b;
};
// Chroma of 128 adds nothing, so grey stays grey. With y 100, cb 128 and cr 228, red becomes
// 240.2, green 28.6 and blue 100.
Rgb ToRgb(double y, double cb, double cr) {
  return {y + 1.402 * (cr - 128), y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128), y + 1.772 * (cb - 128)};
}
// The weights add up to 1, so a grey of 128 gives a luma of 128 and results need no clamping.
double ToY(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
// Converted bytes saturate at 0 and 255, so the expected value has to do the same before they are
// compared.
double Clamp(double v) { return std::clamp(v, 0.0, 255.0); }

TEST(ZoCVideoUtilsTest, FormatCodes) {
  struct Case {
    uint32_t format;
    int32_t code;
  };
  // Both value ranges and both 32-bit byte orders must fall on one code; the 565 format exercises
  // the default branch.
  for (const Case& c : {Case{platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, 1},
                        Case{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 1},
                        Case{platform::kPixelFormat_420YpCbCr8Planar, 2},
                        Case{platform::kPixelFormat_420YpCbCr8PlanarFullRange, 2},
                        Case{platform::kPixelFormat_32ARGB, 3}, Case{platform::kPixelFormat_32BGRA, 3},
                        Case{platform::kPixelFormat_16LE565, 0}}) {
    // The temporary from Make lives until the end of the full expression, so the raw pointer is
    // valid during the call.
    EXPECT_EQ(ZoCVideoUtils::formatOfPixelBuffer(Make(4, 4, c.format).get()), c.code) << c.format;
  }
  EXPECT_EQ(ZoCVideoUtils::formatOfPixelBuffer(nullptr), 0);
}

TEST(ZoCVideoUtilsTest, SampleBuffersOfTheThreeFormatsOnly) {
  EXPECT_EQ(ZoCVideoUtils::createSampleBufferWithFormat(4, 64, 64), nullptr);
  // Fractional sizes show that the sides are cut, not rounded: 64.7 must give 64.
  auto sample = ZoCVideoUtils::createSampleBufferWithFormat(1, 64.7, 48.2);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->GetImageBuffer()->format(), platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(sample->GetImageBuffer()->width(), 64);
  EXPECT_EQ(sample->GetImageBuffer()->height(), 48);
  EXPECT_EQ(sample->GetDuration().timescale, 30);
  auto wrapped = ZoCVideoUtils::createSampleBufferFromPixelBuffer(Make(8, 8, platform::kPixelFormat_32BGRA),
                                                                  platform::MediaTime::Make(500, 1000));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->GetPresentationTimeStamp().value, 500);
  EXPECT_EQ(wrapped->GetDuration().value, 1);
  // The duration takes its scale from the presentation time, so one tick here is 1/1000 s.
  EXPECT_EQ(wrapped->GetDuration().timescale, 1000);
  EXPECT_EQ(ZoCVideoUtils::createSampleBufferFromPixelBuffer(nullptr, platform::MediaTime::Make(0, 1000)), nullptr);
}

// What other modules rely on: each format code makes its own buffer, stamped
// with the uptime in ms and 1/30 s long; neither maker sets a decode time.
TEST(ZoCVideoUtilsTest, MakersStampTheirBuffersAsCallersExpect) {
  test::FakeClock clock;
  // Set before a sample is made, so the presentation time can be compared exactly instead of
  // within a margin.
  clock.SetMonotonicMs(123456);
  struct Case {
    int32_t code;
    uint32_t format;  // 0: no buffer
  };
  // Besides the three valid codes, the table tries 0, which formatOfPixelBuffer returns for
  // unknown formats, and the values just outside the range, -1 and 4.
  for (const Case& c : {Case{0, 0}, Case{1, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange},
                        Case{2, platform::kPixelFormat_420YpCbCr8PlanarFullRange},
                        Case{3, platform::kPixelFormat_32BGRA}, Case{4, 0}, Case{-1, 0}}) {
    auto sample = ZoCVideoUtils::createSampleBufferWithFormat(c.code, 32, 16);
    // These codes must yield null, so the row ends here before the checks below dereference the
    // sample.
    if (c.format == 0) {
      EXPECT_EQ(sample, nullptr) << c.code;
      continue;
    }
    ASSERT_NE(sample, nullptr) << c.code;
    EXPECT_EQ(sample->GetImageBuffer()->format(), c.format) << c.code;
    // Round trip: the code that made the buffer must be the code read back from it.
    EXPECT_EQ(ZoCVideoUtils::formatOfPixelBuffer(sample->GetImageBuffer().get()), c.code);
    EXPECT_EQ(sample->GetPresentationTimeStamp().value, 123456) << c.code;
    EXPECT_EQ(sample->GetPresentationTimeStamp().timescale, 1000) << c.code;
    EXPECT_EQ(sample->GetDuration().value, 1) << c.code;
    EXPECT_EQ(sample->GetDuration().timescale, 30) << c.code;
    EXPECT_FALSE(sample->GetDecodeTimeStamp().IsValid()) << c.code;
  }
  auto wrapped = ZoCVideoUtils::createSampleBufferFromPixelBuffer(Make(8, 8, platform::kPixelFormat_420YpCbCr8Planar),
                                                                  platform::MediaTime::Make(90, 90000));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_FALSE(wrapped->GetDecodeTimeStamp().IsValid());
  // A scale unlike the 1000 used elsewhere shows that the duration follows the caller's time and
  // is not fixed.
  EXPECT_EQ(wrapped->GetDuration().timescale, 90000);
}

// Snapshots take an image of a decoded or captured buffer: same size, 32-bit.
TEST(ZoCVideoUtilsTest, ImagesOfTheKnownFormatsOnly) {
  EXPECT_EQ(ZoCVideoUtils::imageFromPixelBuffer(nullptr), nullptr);
  EXPECT_EQ(ZoCVideoUtils::imageFromPixelBuffer(Make(4, 4, platform::kPixelFormat_16LE565)), nullptr);
  struct Case {
    uint32_t format;
    uint32_t image_format;
  };
  for (const Case& c : {Case{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, platform::kPixelFormat_32BGRA},
                        Case{platform::kPixelFormat_420YpCbCr8PlanarFullRange, platform::kPixelFormat_32BGRA},
                        Case{platform::kPixelFormat_32BGRA, platform::kPixelFormat_32BGRA},
                        Case{platform::kPixelFormat_32ARGB, platform::kPixelFormat_32ARGB}}) {
    // A 32-bit source must keep its byte order, while the planar ones become BGRA.
    auto source = Make(6, 4, c.format);
    // Mid grey whatever the layout: luma, both chroma planes and all four
    // colour bytes at 128.
    Fill(source.get(), [](size_t, int, int) { return 128; });
    auto image = ZoCVideoUtils::imageFromPixelBuffer(source);
    ASSERT_NE(image, nullptr) << c.format;
    EXPECT_EQ(image->format(), c.image_format) << c.format;
    EXPECT_EQ(image->width(), 6);
    EXPECT_EQ(image->height(), 4);
    // Byte 4 * 5 + 1 = 21 in row 3 belongs to the last pixel of the last row, so a picture
    // converted only in part would fail. Neutral chroma leaves each colour equal to the luma,
    // which gives 128 for every layout.
    EXPECT_NEAR(At(image.get(), 0, 4 * 5 + 1, 3), 128, 1) << c.format;
  }
}

TEST(ZoCVideoUtilsTest, CopiesOnlyBetweenPairsItKnowsOfTheSameSize) {
  auto i420 = Make(4, 4, platform::kPixelFormat_420YpCbCr8Planar);
  Fill(i420.get(), [](size_t, int, int) { return 77; });
  auto nv12 = Make(4, 4, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // The sizes match, so only the pairing of formats can stop this copy; a byte of 77 in the
  // destination would mean it went through.
  ZoCVideoUtils::copyPixelBuffer(i420.get(), nv12.get());
  EXPECT_EQ(At(nv12.get(), 0, 0, 0), 0) << "I420 to NV12 goes through retainImageSupportedBuffer";

  // One row more than the destination: the formats agree, so the size test alone has to stop the
  // copy.
  auto tall = Make(4, 5, platform::kPixelFormat_32BGRA);
  auto short_one = Make(4, 4, platform::kPixelFormat_32BGRA);
  Fill(tall.get(), [](size_t, int, int) { return 9; });
  ZoCVideoUtils::copyPixelBuffer(tall.get(), short_one.get());
  EXPECT_EQ(At(short_one.get(), 0, 0, 0), 0);

  auto same = Make(4, 5, platform::kPixelFormat_32BGRA);
  ZoCVideoUtils::copyPixelBuffer(tall.get(), same.get());
  // Byte 15 of row 4 is the last visible byte of a 4 x 5 picture, so it is 9 only if the copy ran
  // to the end.
  EXPECT_EQ(At(same.get(), 0, 15, 4), 9) << "a BGRA buffer copies as its one plane";

  auto copy = Make(4, 4, platform::kPixelFormat_420YpCbCr8Planar);
  ZoCVideoUtils::copyPixelBuffer(i420.get(), copy.get());
  // Plane 2 is the last of the three and (1, 1) its last sample, which proves that the loop went
  // through all planes.
  EXPECT_EQ(At(copy.get(), 2, 1, 1), 77);
}

TEST(ZoCVideoUtilsTest, I420ChromaIsInterleavedCbFirst) {
  auto i420 = Make(2, 2, platform::kPixelFormat_420YpCbCr8Planar);
  // Luma runs from 100 to 103 so that each position is distinct, and 10 against 20 tells the two
  // chroma planes apart.
  Fill(i420.get(), [](size_t p, int x, int y) { return static_cast<uint8_t>(p == 0 ? 100 + 2 * y + x : p == 1 ? 10 : 20); });
  std::shared_ptr<PixelBuffer> nv12 = ZoCVideoUtils::retainImageSupportedBuffer(i420);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->format(), platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  // A 2 x 2 picture has a single chroma pair, so bytes 0 and 1 of the row are the whole plane: 10
  // from plane 1, then 20 from plane 2.
  EXPECT_EQ(At(nv12.get(), 1, 0, 0), 10);
  EXPECT_EQ(At(nv12.get(), 1, 1, 0), 20);
  EXPECT_EQ(At(nv12.get(), 0, 1, 1), 103);
  auto bgra = Make(2, 2, platform::kPixelFormat_32BGRA);
  // Comparing shared pointers checks that this is the same buffer and not an equal copy.
  EXPECT_EQ(ZoCVideoUtils::retainImageSupportedBuffer(bgra), bgra);
}

TEST(ZoCVideoUtilsTest, Nv12AndBgraConvertLikeTheFullRangeMatrix) {
  // 20 pixels make 80-byte rows in 128-byte strides: a skew shows at once.
  const int w = 20, h = 12;
  auto nv12 = Make(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  Fill(nv12.get(), [](size_t p, int x, int y) {
    // The patterns stay within a byte: luma peaks at 16 + 190 + 33 = 239, Cb at 60 + 15 * 9 = 195,
    // and Cr falls from 200 to 100. Cb changes along the row and Cr down the rows, so swapped
    // channels or mixed-up axes would show.
    return static_cast<uint8_t>(p == 0 ? 16 + 10 * x + 3 * y : (x % 2 == 0 ? 60 + 15 * (x / 2) : 200 - 20 * y));
  });
  auto bgra = Make(w, h, platform::kPixelFormat_32BGRA);
  ZoCVideoUtils::copyPixelBuffer(nv12.get(), bgra.get());
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Four pixels share one chroma pair. Integer division finds its start: for x = 7, 7 / 2 * 2
      // = 6, so Cb is byte 6 and Cr byte 7 of row y / 2.
      const Rgb want = ToRgb(At(nv12.get(), 0, x, y), At(nv12.get(), 1, x / 2 * 2, y / 2),
                             At(nv12.get(), 1, x / 2 * 2 + 1, y / 2));
      const int got_b = At(bgra.get(), 0, 4 * x, y), got_g = At(bgra.get(), 0, 4 * x + 1, y),
                got_r = At(bgra.get(), 0, 4 * x + 2, y);
      // Keeps only the largest error over all pixels and colours, so a skew gives one failure
      // below instead of hundreds.
      worst = std::max({worst, std::abs(got_r - static_cast<int>(std::lround(Clamp(want.r)))),
                        std::abs(got_g - static_cast<int>(std::lround(Clamp(want.g)))),
                        std::abs(got_b - static_cast<int>(std::lround(Clamp(want.b))))});
      // NV12 carries no alpha, so the conversion has to supply an opaque one.
      EXPECT_EQ(At(bgra.get(), 0, 4 * x + 3, y), 255);
    }
  }
  // Leaves room for the rounding of libyuv's fixed-point coefficients; a wrong matrix or a shifted
  // row would miss by far more.
  EXPECT_LE(worst, 2);

  // Back: a padded BGRA picture whose rows all differ.
  auto source = Make(w, h, platform::kPixelFormat_32BGRA);
  Fill(source.get(), [](size_t, int x, int y) {
    const int c = x % 4;
    // The sum may pass 255 and wrap: the last red byte is 20 + 171 + 121 + 60 = 372, stored as
    // 116. That does no harm, since the expected luma is computed from the bytes read back.
    return static_cast<uint8_t>(c == 3 ? 255 : 20 + 9 * (x / 4) + 11 * y + 30 * c);
  });
  auto back = Make(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ZoCVideoUtils::copyPixelBuffer(source.get(), back.get());
  worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // ToY takes red first, while memory holds blue first, hence the offsets 2, 1, 0.
      const double want = ToY(At(source.get(), 0, 4 * x + 2, y), At(source.get(), 0, 4 * x + 1, y),
                              At(source.get(), 0, 4 * x, y));
      // Only luma is compared pixel by pixel; a chroma sample covers a 2 x 2 block and has no
      // single source pixel.
      worst = std::max(worst, std::abs(At(back.get(), 0, x, y) - static_cast<int>(std::lround(want))));
    }
  }
  EXPECT_LE(worst, 2);
  // A grey picture keeps its chroma at the centre.
  Fill(source.get(), [](size_t, int, int) { return 128; });
  ZoCVideoUtils::copyPixelBuffer(source.get(), back.get());
  EXPECT_NEAR(At(back.get(), 1, 0, 0), 128, 1);
  // Byte 1 is the first Cr, and row 5 is the last of the 6 chroma rows of a 12-row picture.
  EXPECT_NEAR(At(back.get(), 1, 1, 5), 128, 1);
}

TEST(ZoCVideoUtilsTest, PlaneRowsArePackedWithoutTheirPadding) {
  auto b = Make(6, 2, platform::kPixelFormat_420YpCbCr8Planar);
  Fill(b.get(), [](size_t, int x, int y) { return static_cast<uint8_t>(10 * y + x); });
  // Exactly 6 bytes times 2 rows, with no room for padding.
  uint8_t packed[12] = {};
  // copyPixelBufferAtPlane does not lock, so the test holds the lock around the call.
  b->Lock(platform::kPixelBufferLock_ReadOnly);
  ZoCVideoUtils::copyPixelBufferAtPlane(b.get(), 0, packed, 6);
  b->Unlock(platform::kPixelBufferLock_ReadOnly);
  EXPECT_EQ(packed[5], 5);
  // The second row must begin right after the 6 bytes of the first; had the padding come along,
  // its first value, 10, would sit further on.
  EXPECT_EQ(packed[6], 10);
  EXPECT_EQ(packed[11], 15);
}

}  // namespace zo_c_video_utils_test
}  // namespace zomirel

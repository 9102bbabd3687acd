/*
 * Checks the packing output by pushing known pixels through a YUV-to-RGB input into it and
 * comparing the bytes read back with planes computed on the CPU. The fixture links input to output
 * and copies the framebuffer in the completion block, so a test calls Convert and then inspects
 * packed_. Some tests replace that block to watch the order of events or to read fewer rows. One
 * test feeds crop filters by hand instead, and the converter test works on memory alone, with no
 * GL. The fixture's tests are skipped where no off-screen OpenGL can be started.
 */
#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "beauty/beauty/ZoCImage/testing/YuvReference.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_rgb2_yuv_output_test {

using platform::PixelBuffer;
using platform::SampleBuffer;

std::shared_ptr<SampleBuffer> Sample(std::shared_ptr<PixelBuffer> pixels) {
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(1, 30);
  return SampleBuffer::CreateForImageBuffer(std::move(pixels), timing);
}

// Input, packing output and the read-back its owner makes.
class ZoCRGB2YUVOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the null input_ and
    // output_ are not used.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    input_ = ZoCYUV2RGBInput::init();
    output_ = ZoCRGB2YUVOutput::init();
    output_->setFrameProcessingCompletionBlock([this](ZoCOutput* output, platform::MediaTime) {
      std::shared_ptr<ZoCFramebuffer> framebuffer = output->framebufferForOutput();
      const uint8_t* bytes = framebuffer->byteBuffer();
      // Copies the whole framebuffer, including the rows below the planes, at four bytes a pixel.
      // The copy is made inside the block so that the tests can look at the bytes after the frame
      // is over.
      packed_.assign(bytes, bytes + static_cast<size_t>(framebuffer->bytesPerRow()) *
                                        static_cast<size_t>(framebuffer->size().height));
      ++announced_;
    });
    input_->addTarget(output_);
  }

  // Both types are set before the sample goes in, because the output works out its size from its
  // type when the input size reaches it. The tests look at results as soon as this returns, so
  // they rely on the frame being finished within the call.
  void Convert(const std::shared_ptr<PixelBuffer>& pixels, int64_t input_type, int64_t output_type) {
    input_->setDataType(input_type);
    output_->setDataType(output_type);
    input_->processSampleBuffer(Sample(pixels).get());
  }

  static std::shared_ptr<PixelBuffer> Solid(int w, int h, const uint8_t bgra[4]) {
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(w, h, platform::kPixelFormat_32BGRA);
    pixels->Lock(0);
    for (int y = 0; y < h; ++y) {
      // Rows are stepped by the buffer's own stride, which may be larger than 4 * w.
      uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
      for (int x = 0; x < w; ++x) std::memcpy(row + 4 * x, bgra, 4);
    }
    pixels->Unlock(0);
    return pixels;
  }

  // Stops at the first byte that is off, so a wrong plane gives one failure and not thousands. The
  // default tolerance of 1 allows for rounding on the GPU. The range is not checked against the
  // size of the vector, so callers establish that first.
  static bool AllEqual(const std::vector<uint8_t>& bytes, size_t from, size_t count, int value, int tolerance = 1) {
    for (size_t i = from; i < from + count; ++i) {
      if (std::abs(bytes[i] - value) > tolerance) {
        ADD_FAILURE() << "byte " << i << " is " << int(bytes[i]) << ", not " << value;
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<ZoCYUV2RGBInput> input_;
  std::shared_ptr<ZoCRGB2YUVOutput> output_;
  std::vector<uint8_t> packed_;
  int announced_ = 0;
};

TEST_F(ZoCRGB2YUVOutputTest, RedFramePacksIntoNV12AndI420Planes) {
  // Bytes are in B, G, R, A order, so this is pure red. With the full-range BT.601 weights, Y is
  // 0.299 * 255 = 76, U is 128 - 0.169 * 255 = 85, and V is 128 + 0.5 * 255, which is clamped to
  // 255.
  const uint8_t red[4] = {0, 0, 255, 255};
  std::shared_ptr<PixelBuffer> frame = Solid(1280, 720, red);
  Convert(frame, kZoCDataTypeBGRA, kZoCDataTypeNV12);
  // The framebuffer has four bytes for each pixel, while the planes fill 1.5 of them.
  ASSERT_EQ(1280u * 720 * 4, packed_.size());
  EXPECT_TRUE(AllEqual(packed_, 0, 921600, 76));
  // The luma plane ends at 1280 * 720 = 921600 and the interleaved chroma takes half as much
  // again. Even offsets hold U and odd ones V, so swapped channels would show as 255 against 85.
  for (size_t i = 921600; i < 921600 + 460800; i += 2) {
    ASSERT_NEAR(85, packed_[i], 1) << i;
    ASSERT_NEAR(255, packed_[i + 1], 1) << i;
  }

  Convert(frame, kZoCDataTypeBGRA, kZoCDataTypeI420);
  EXPECT_TRUE(AllEqual(packed_, 0, 921600, 76));
  // In I420 each chroma plane is 640 * 360 = 230400 bytes, so V starts at 921600 + 230400 =
  // 1152000.
  EXPECT_TRUE(AllEqual(packed_, 921600, 230400, 85));
  EXPECT_TRUE(AllEqual(packed_, 1152000, 230400, 255));
}

TEST_F(ZoCRGB2YUVOutputTest, DataTypeSelectsThePackingAndOnlyAChangeRebuilds) {
  const uint8_t grey[4] = {90, 90, 90, 255};
  output_->setDataType(kZoCDataTypeI420);
  // Read after the switch to I420, so the count already includes that build and the repeated call
  // below must leave it alone.
  const int builds = output_->programBuilds();
  output_->setDataType(kZoCDataTypeI420);
  EXPECT_EQ(builds, output_->programBuilds());
  // Any other type packs as NV12: U and V interleaved.
  Convert(Solid(64, 32, grey), kZoCDataTypeBGRA, 5);
  EXPECT_EQ(builds + 1, output_->programBuilds());
  ASSERT_EQ(64u * 32 * 4, packed_.size());
  // Grey has equal channels, so its luma is the grey value itself and both chroma values sit at
  // the neutral 128. The chroma plane is 64 bytes wide and 16 rows high.
  EXPECT_TRUE(AllEqual(packed_, 0, 64 * 32, 90));
  EXPECT_TRUE(AllEqual(packed_, 64 * 32, 64 * 16, 128));
}

TEST_F(ZoCRGB2YUVOutputTest, BgraDrawsThePictureUnchangedTopRowFirst) {
  // Top half one colour, bottom half another, so a flip shows.
  std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(16, 8, platform::kPixelFormat_32BGRA);
  pixels->Lock(0);
  for (int y = 0; y < 8; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
    for (int x = 0; x < 16; ++x) {
      // Blue tells the top half from the bottom, and red climbs by 10 a column, from 0 to 150, so
      // a left-right mirror shows too.
      const uint8_t bgra[4] = {uint8_t(y < 4 ? 200 : 20), 60, uint8_t(10 * x), 255};
      std::memcpy(row + 4 * x, bgra, 4);
    }
  }
  pixels->Unlock(0);
  Convert(pixels, kZoCDataTypeBGRA, kZoCDataTypeBGRA);
  ASSERT_EQ(16u * 8 * 4, packed_.size());
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Bytes come back in B, G, R, A order with the picture's top row first, so the offset is
      // that of the source pixel in a buffer without row padding.
      const size_t at = (static_cast<size_t>(y) * 16 + x) * 4;
      ASSERT_NEAR(y < 4 ? 200 : 20, packed_[at], 1) << x << "," << y;
      ASSERT_NEAR(60, packed_[at + 1], 1) << x << "," << y;
      ASSERT_NEAR(10 * x, packed_[at + 2], 1) << x << "," << y;
    }
  }
}

TEST_F(ZoCRGB2YUVOutputTest, RoundedPackingPutsThePictureAtTheTopLeftOfEachPlane) {
  struct Case {
    int w, h;
    int64_t type;
    int packedW, packedH;
  };
  // For NV12 a 6 x 6 picture rounds up to 8 x 8, as both sides go to multiples of 4. For I420, 20
  // x 10 rounds to 24 x 16, with the width going to a multiple of 8 and the height to one of 16.
  const Case cases[] = {{6, 6, kZoCDataTypeNV12, 8, 8}, {20, 10, kZoCDataTypeI420, 24, 16}};
  const uint8_t grey[4] = {90, 90, 90, 255};
  // Has to be set before the first Convert, since setInputSize reads the flag when the frame's
  // size arrives.
  output_->setPacksAtRoundedSize(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " type " << c.type);
    // Left half grey, right half white: the luma edge must sit at w / 2.
    std::shared_ptr<PixelBuffer> pixels = Solid(c.w, c.h, grey);
    pixels->Lock(0);
    for (int y = 0; y < c.h; ++y) {
      uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
      // Filling all four bytes with 255 gives opaque white whatever the channel order.
      for (int x = c.w / 2; x < c.w; ++x) std::memset(row + 4 * x, 255, 4);
    }
    pixels->Unlock(0);
    Convert(pixels, kZoCDataTypeBGRA, c.type);
    ZoSize fbo;
    // The size is read on the video-processing queue, where the output's program work runs as
    // well.
    run_sync_on_video_processing_queue([&] { fbo = output_->sizeOfFBO(); });
    EXPECT_EQ(c.packedW, fbo.width);
    EXPECT_EQ(c.packedH, fbo.height);
    EXPECT_EQ(c.w, output_->pictureSize().width);
    ASSERT_EQ(static_cast<size_t>(c.packedW) * c.packedH * 4, packed_.size());
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        // Rows are packedW bytes apart, not w: in the 6-wide picture row 1 starts at byte 8, and
        // bytes 6 and 7 are padding that is not compared.
        ASSERT_NEAR(x < c.w / 2 ? 90 : 255, packed_[static_cast<size_t>(y) * c.packedW + x], 1) << x << "," << y;
      }
    }
    // Chroma of grey and white is neutral wherever the picture is.
    const size_t chroma = static_cast<size_t>(c.packedW) * c.packedH;
    EXPECT_NEAR(128, packed_[chroma], 1);
  }
  // The width goes from 5 to 8 and the height from 3 to 4 for NV12, while BGRA keeps the picture's
  // size.
  EXPECT_EQ(8, ZoCRGB2YUVOutput::packedSize(ZoSize{5, 3}, kZoCDataTypeNV12).width);
  EXPECT_EQ(4, ZoCRGB2YUVOutput::packedSize(ZoSize{5, 3}, kZoCDataTypeNV12).height);
  EXPECT_EQ(5, ZoCRGB2YUVOutput::packedSize(ZoSize{5, 3}, kZoCDataTypeBGRA).width);
}

TEST_F(ZoCRGB2YUVOutputTest, OutputFinishWaitsForTheGpuOnTheNextFrameOnly) {
  int finishes = 0;
  std::vector<std::string> order;
  // This callback and the completion block append to the same list, so the test sees the order
  // between them and not just how often each ran.
  output_->setFinishForTesting([&] {
    ++finishes;
    order.push_back("finish");
  });
  output_->setFrameProcessingCompletionBlock([&](ZoCOutput*, platform::MediaTime) { order.push_back("frame"); });
  const uint8_t grey[4] = {90, 90, 90, 255};
  std::shared_ptr<PixelBuffer> frame = Solid(32, 16, grey);
  // One request followed by two frames: the first frame must use it up, leaving a single "finish"
  // ahead of the first "frame" and none before the second.
  output_->outputFinish();
  Convert(frame, kZoCDataTypeBGRA, kZoCDataTypeNV12);
  Convert(frame, kZoCDataTypeBGRA, kZoCDataTypeNV12);
  EXPECT_EQ(1, finishes);
  EXPECT_EQ((std::vector<std::string>{"finish", "frame", "frame"}), order);
  EXPECT_FALSE(output_->isNeedFinish());
}

// The owner reads back only the rows that hold the planes: every plane byte
// must be among them, also where the chroma ends half-way along a row (NV12
// at a height that is 4 more than a multiple of 8). Whatever the read-back
// buffer held before is overwritten with a marker first, so a row left
// unread shows.
TEST_F(ZoCRGB2YUVOutputTest, ReadingThePlaneRowsAloneGivesEveryPlaneByte) {
  struct Case {
    int w, h;
    int64_t type;
    int rows;
  };
  // The rows follow from 3/8 of the height, rounded up: 12 gives 4.5 and so 5, 8 gives 3, and 16
  // gives 6. BGRA needs all 6 of its rows. In the first case the planes take 20 * 12 * 3 / 2 = 360
  // bytes, which is four and a half rows of 80 bytes.
  const Case cases[] = {{20, 12, kZoCDataTypeNV12, 5},
                        {16, 8, kZoCDataTypeNV12, 3},
                        {24, 16, kZoCDataTypeI420, 6},
                        {8, 6, kZoCDataTypeBGRA, 6}};
  output_->setPacksAtRoundedSize(true);
  std::vector<uint8_t> part;
  std::vector<uint8_t> whole;
  int rows = 0;
  output_->setFrameProcessingCompletionBlock([&](ZoCOutput*, platform::MediaTime) {
    std::shared_ptr<ZoCFramebuffer> framebuffer = output_->framebufferForOutput();
    const size_t size =
        static_cast<size_t>(framebuffer->bytesPerRow()) * static_cast<size_t>(framebuffer->size().height);
    if (uint8_t* earlier = framebuffer->byteBufferTest()) std::memset(earlier, 0xA5, size);
    // The row count is asked for inside the block, while the framebuffer still has the size and
    // type of the frame being announced.
    rows = output_->rowsHoldingPlanes();
    const uint8_t* bytes = framebuffer->byteBuffer(rows);
    // Saved before the full read, because both reads may land in the same buffer. The copy runs
    // past the rows that were asked for, so its tail may hold marker bytes; the comparison below
    // stops at the end of the planes.
    part.assign(bytes, bytes + size);
    bytes = framebuffer->byteBuffer();
    whole.assign(bytes, bytes + size);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " type " << c.type);
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(c.w, c.h, platform::kPixelFormat_32BGRA);
    ASSERT_EQ(0, pixels->Lock(0));
    for (int y = 0; y < c.h; ++y) {
      uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
      for (int x = 0; x < c.w; ++x) {
        // Each channel changes along a different direction, so misplaced rows or columns alter the
        // bytes. The largest case, 24 x 16, keeps blue at 237 or below, green at 35 or above and
        // red at 230 or below, so no value wraps.
        const uint8_t bgra[4] = {static_cast<uint8_t>(30 + 9 * x), static_cast<uint8_t>(200 - 11 * y),
                                 static_cast<uint8_t>(40 + 5 * (x + y)), 255};
        std::memcpy(row + 4 * x, bgra, 4);
      }
    }
    pixels->Unlock(0);
    Convert(pixels, kZoCDataTypeBGRA, c.type);
    EXPECT_EQ(c.rows, rows);
    // NV12 and I420 take 1.5 bytes a pixel and BGRA 4. These sizes are already multiples of what
    // each packing needs, so rounding adds no padding to the count.
    const size_t planes = c.type == kZoCDataTypeBGRA ? static_cast<size_t>(c.w) * c.h * 4
                                                      : static_cast<size_t>(c.w) * c.h * 3 / 2;
    ASSERT_GE(part.size(), planes);
    ASSERT_EQ(whole.size(), part.size());
    for (size_t i = 0; i < planes; ++i) ASSERT_EQ(whole[i], part[i]) << "byte " << i;
  }
}

// Uses TEST and not the fixture, as copying planes between memory buffers needs no GL context. The
// destination rows are wider than the picture, so a copy that ignored the stride would drift
// further with each row.
TEST(ZoCRgb2YuvConverterTest, CopiesPackedPlanesIntoPaddedRows) {
  const int w = 640;
  const int h = 360;
  std::vector<uint8_t> packed(static_cast<size_t>(w) * h * 3 / 2);
  // A repeating ramp, so that a copy starting at the wrong offset is likely to differ from the
  // expected bytes.
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 7 / 5);
  std::shared_ptr<PixelBuffer> nv12 =
      PixelBuffer::CreateExtended(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 64);
  // Each row is 640 bytes of picture plus the 64 extra bytes asked for, and the offsets below
  // depend on that 704.
  ASSERT_EQ(704u, nv12->BytesPerRowOfPlane(0));
  ASSERT_EQ(704u, nv12->BytesPerRowOfPlane(1));
  ZoCRgb2YuvConverter::copyTextureData(packed.data(), nv12.get(), ZoSize{double(w), double(h)}, kZoCDataTypeNV12, 0);
  ASSERT_EQ(0, nv12->Lock(0));
  // The first two rows show that the stride is applied, and the last of the 360 that the copy
  // reaches the end of the plane.
  for (int row : {0, 1, 359}) {
    EXPECT_EQ(0, std::memcmp(nv12->BaseAddressOfPlane(0) + row * 704, packed.data() + row * w, w)) << "luma " << row;
  }
  // Chroma has half the rows, so 179 is the last. Its source starts after the luma, at 640 * 360 =
  // 230400, and each interleaved row is again 640 bytes.
  for (int row : {0, 179}) {
    EXPECT_EQ(0, std::memcmp(nv12->BaseAddressOfPlane(1) + row * 704, packed.data() + 230400 + row * w, w))
        << "chroma " << row;
  }
  nv12->Unlock(0);

  // I420: U then V, each continuing where the one before ended; an unknown
  // format copies nothing.
  std::shared_ptr<PixelBuffer> i420 = PixelBuffer::Create(w, h, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  ZoCRgb2YuvConverter::copyTextureData(packed.data(), i420.get(), ZoSize{double(w), double(h)}, 5, 0);
  ASSERT_EQ(0, i420->Lock(0));
  // Packed byte 100 is 100 * 7 / 5 = 140, so a luma plane that had been copied would not read 0
  // here.
  EXPECT_EQ(0, i420->BaseAddressOfPlane(0)[100]);
  i420->Unlock(0);
  ZoCRgb2YuvConverter::copyTextureData(packed.data(), i420.get(), ZoSize{double(w), double(h)}, kZoCDataTypeI420, 0);
  ASSERT_EQ(0, i420->Lock(0));
  // U rows are half as wide as luma rows, 320 bytes, and the plane starts right after the luma.
  EXPECT_EQ(0, std::memcmp(i420->BaseAddressOfPlane(1), packed.data() + 230400, 320));
  // V starts 320 * 180 = 57600 bytes after U. Checking its last row, 179, covers both that start
  // and the stride of the destination.
  EXPECT_EQ(0, std::memcmp(i420->BaseAddressOfPlane(2) + 179 * i420->BytesPerRowOfPlane(2),
                           packed.data() + 230400 + 57600 + 179 * 320, 320));
  i420->Unlock(0);
}

// ---- end to end: YUV in, YUV out, against the formulas on the CPU ----

test::YuvPlanes Pattern(int w, int h) {
  test::YuvPlanes p;
  p.w = w;
  p.h = h;
  p.y.resize(static_cast<size_t>(w) * h);
  p.u.resize(static_cast<size_t>(w / 2) * (h / 2));
  p.v.resize(p.u.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p.y[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(20 + (x * 31 + y * 17) % 210);
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      p.u[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(70 + (x * 13 + y * 5) % 110);
      p.v[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(60 + (x * 7 + y * 11) % 130);
    }
  }
  return p;
}

TEST_F(ZoCRGB2YUVOutputTest, YuvPatternsRoundTripAsTheFormulasSay) {
  const int w = 64;
  const int h = 48;
  const test::YuvPlanes p = Pattern(w, h);
  struct Case {
    int64_t input_type;
    int64_t output_type;
  };
  // All four pairings of input and output layout run on the same picture, so a fault in one layout
  // can be told from a fault in the other.
  for (const Case& c : {Case{kZoCDataTypeNV12, kZoCDataTypeNV12}, Case{kZoCDataTypeNV12, kZoCDataTypeI420},
                        Case{kZoCDataTypeI420, kZoCDataTypeNV12}, Case{kZoCDataTypeI420, kZoCDataTypeI420}}) {
    SCOPED_TRACE(testing::Message() << "input " << c.input_type << " output " << c.output_type);
    const bool i420_in = c.input_type == kZoCDataTypeI420;
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(
        w, h, i420_in ? platform::kPixelFormat_420YpCbCr8PlanarFullRange : platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    ASSERT_EQ(0, pixels->Lock(0));
    // The pattern's rows are tightly packed, while those of the pixel buffer may have padding, so
    // each plane is copied row by row.
    for (int y = 0; y < h; ++y) std::memcpy(pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0), &p.y[y * w], w);
    for (int y = 0; y < h / 2; ++y) {
      if (i420_in) {
        std::memcpy(pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1), &p.u[y * (w / 2)], w / 2);
        std::memcpy(pixels->BaseAddressOfPlane(2) + y * pixels->BytesPerRowOfPlane(2), &p.v[y * (w / 2)], w / 2);
      } else {
        uint8_t* row = pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1);
        for (int x = 0; x < w / 2; ++x) {
          // NV12 chroma stores U before V in each pair, so sample x of the two planes goes to
          // bytes 2x and 2x + 1.
          row[2 * x] = p.u[y * (w / 2) + x];
          row[2 * x + 1] = p.v[y * (w / 2) + x];
        }
      }
    }
    pixels->Unlock(0);
    Convert(pixels, c.input_type, c.output_type);
    // The expected bytes follow the same two steps as the pipeline, first to RGB by the input's
    // layout and then packed by the output's. The planes are 64 * 48 * 3 / 2 = 4608 bytes, at the
    // start of a framebuffer copy of 12288.
    const std::vector<uint8_t> expected =
        test::PackedYuvOf(test::InputRgbOf(p, i420_in), w, h, c.output_type == kZoCDataTypeI420);
    EXPECT_TRUE(test::BytesWithin(expected, packed_));
  }
}

// Colour edges at odd and even columns and rows: a chroma block either lies
// on one side or straddles an edge, and a block taken from the wrong rows or
// columns differs by far more than rounding.
std::vector<test::Rgb> Edges(int w, int h) {
  static const test::Rgb kColours[] = {
      {255, 0, 0},   {0, 255, 0},   {0, 0, 255},    {255, 255, 0},  {0, 255, 255},  {255, 0, 255},
      {255, 255, 255}, {0, 0, 0},   {200, 60, 20},  {20, 90, 230},  {120, 240, 40}, {90, 10, 140},
      {250, 160, 200}, {30, 30, 90}, {140, 140, 20}, {10, 200, 120}};
  std::vector<test::Rgb> rgb(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // Adding the comparisons counts the edges already passed, giving 0 to 3. The pixel at x = 30,
    // y = 18 has passed two edges each way, so it takes colour 2 * 4 + 2 = 10. With two-pixel
    // blocks, columns 12 and 13 straddle the edge at 13, while the edge at 30 falls between
    // blocks.
    const int band = (y >= 7) + (y >= 18) + (y >= 25);
    for (int x = 0; x < w; ++x) {
      const int column = (x >= 13) + (x >= 30) + (x >= 47);
      rgb[static_cast<size_t>(y) * w + x] = kColours[band * 4 + column];
    }
  }
  return rgb;
}

TEST_F(ZoCRGB2YUVOutputTest, ChromaIsTheMeanOfItsOwnBlockAcrossColourEdges) {
  struct Case {
    int w;
    int h;
    int64_t type;
  };
  // Rounded packing stays off, so each size must already fit: multiples of 4 for NV12, and of 8 by
  // 16 for I420. A height of 36 puts the end of the NV12 chroma half-way along a row, since 36 * 3
  // / 8 = 13.5.
  for (const Case& c : {Case{64, 36, kZoCDataTypeNV12}, Case{68, 36, kZoCDataTypeNV12}, Case{64, 48, kZoCDataTypeI420},
                        Case{72, 32, kZoCDataTypeI420}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " type " << c.type);
    const std::vector<test::Rgb> rgb = Edges(c.w, c.h);
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::Create(c.w, c.h, platform::kPixelFormat_32BGRA);
    ASSERT_EQ(0, pixels->Lock(0));
    for (int y = 0; y < c.h; ++y) {
      uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
      for (int x = 0; x < c.w; ++x) {
        const auto& colour = rgb[static_cast<size_t>(y) * c.w + x];
        // The colours are stored as R, G, B and the buffer wants B, G, R, A, hence the reversed
        // indices.
        const uint8_t bgra[4] = {static_cast<uint8_t>(colour[2]), static_cast<uint8_t>(colour[1]),
                                 static_cast<uint8_t>(colour[0]), 255};
        std::memcpy(row + 4 * x, bgra, 4);
      }
    }
    pixels->Unlock(0);
    Convert(pixels, kZoCDataTypeBGRA, c.type);
    EXPECT_TRUE(test::BytesWithin(test::PackedYuvOf(rgb, c.w, c.h, c.type == kZoCDataTypeI420), packed_));
  }
}

// A crop whose only target is the packing hands its input on with its
// texture coordinates, and the packing samples the picture through them. Its
// planes must be those of the same crop drawn first (a second target that
// takes no region makes it draw), for every turn and mirror, with a cut and
// a scale, at a width whose last chroma column lies past the picture.
TEST_F(ZoCRGB2YUVOutputTest, ACropsRegionPacksAsTheDrawnCropWould) {
  const int w = 96;
  const int h = 72;
  // Smooth, so a chroma block's mean and a sample at its centre agree; every
  // pixel distinct, so a wrong axis or a flip shows.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red follows x, green follows y and blue falls with both. The extremes are 210, 172 and 34,
      // so no channel wraps and makes an edge.
      rgba.insert(rgba.end(), {static_cast<uint8_t>(20 + 2 * x), static_cast<uint8_t>(30 + 2 * y),
                               static_cast<uint8_t>(200 - x - y), 255});
    }
  }
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(w, h, rgba);
  // Stands in for an upstream filter: it gives the crop its rotation, size and framebuffer before
  // announcing the frame, all in one block on the video-processing queue. The bytes are ready for
  // comparison when it returns.
  auto push = [&](const std::shared_ptr<ZoCCropFilter>& crop) {
    run_sync_on_video_processing_queue([&] {
      crop->setInputRotation(kZoCNoRotation, 0);
      crop->setInputSize(source->size(), 0);
      crop->setInputFramebuffer(source, 0);
      crop->newFrameReadyAtTime(platform::MediaTime::Make(1, 30), 0);
    });
  };
  struct Packing {
    std::shared_ptr<ZoCRGB2YUVOutput> output = ZoCRGB2YUVOutput::init();
    std::vector<uint8_t> bytes;
  };
  auto packing = [](int64_t type) {
    auto made = std::make_shared<Packing>();
    made->output->setPacksAtRoundedSize(true);
    made->output->setDataType(type);
    // The block is stored in the output that this Packing owns, so capturing the shared pointer
    // would form a cycle and neither would be freed. The raw pointer holds because the Packing is
    // on the heap and owns the output that calls back.
    Packing* raw = made.get();
    made->output->setFrameProcessingCompletionBlock([raw](ZoCOutput* output, platform::MediaTime) {
      std::shared_ptr<ZoCFramebuffer> framebuffer = output->framebufferForOutput();
      const uint8_t* bytes = framebuffer->byteBuffer();
      raw->bytes.assign(bytes, bytes + static_cast<size_t>(framebuffer->bytesPerRow()) *
                                           static_cast<size_t>(framebuffer->size().height));
    });
    return made;
  };
  struct Case {
    ZoCRotationMode mode;
    ZoRect region;
    ZoSize output;
    int64_t type;
  };
  std::vector<Case> cases;
  // Runs through the eight rotation modes from 0 to 7, with I420 for the even ones and NV12 for
  // the odd. Taking 60 x 48 to 40 x 32 scales both sides by 2/3, and 40 x 32 suits both packings
  // without padding.
  for (ZoCRotationMode mode = 0; mode < 8; ++mode) {
    cases.push_back({mode, {10, 6, 60, 48}, {40, 32}, mode % 2 == 0 ? kZoCDataTypeI420 : kZoCDataTypeNV12});
  }
  // A width of 41 is packed at 44 and a height of 30 at 32. The chroma block over columns 40 and
  // 41 has just its first column in the picture, so it depends on sampling the edge beyond it.
  cases.push_back({kZoCNoRotation, {0, 0, 96, 72}, {41, 30}, kZoCDataTypeNV12});
  // Covers the BGRA branch, which takes the region as the quad's texture coordinates and not
  // through the uniforms.
  cases.push_back({kZoCRotateRight, {4, 2, 80, 64}, {50, 40}, kZoCDataTypeBGRA});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " to " << c.output.width << "x" << c.output.height
                                    << " type " << c.type);
    std::shared_ptr<Packing> handed = packing(c.type);
    std::shared_ptr<Packing> drawn = packing(c.type);
    auto crop = [&](const std::shared_ptr<Packing>& target) {
      std::shared_ptr<ZoCCropFilter> made = ZoCCropFilter::init();
      made->setCropRegion(c.region);
      made->setOutputAngle(c.mode);
      made->setOutputSize(c.output);
      made->addTarget(target->output);
      return made;
    };
    std::shared_ptr<ZoCCropFilter> handing = crop(handed);
    std::shared_ptr<ZoCCropFilter> drawing = crop(drawn);
    drawing->addTarget(std::make_shared<test::RecordingTarget>());
    push(handing);
    push(drawing);
    // Confirms that the two crops really took different routes; if both had drawn, the comparison
    // below would prove nothing about regions.
    EXPECT_TRUE(handing->handedOnRegion());
    EXPECT_FALSE(drawing->handedOnRegion());
    EXPECT_EQ(handed->output->pictureSize().width, drawn->output->pictureSize().width);
    EXPECT_EQ(handed->output->pictureSize().height, drawn->output->pictureSize().height);
    // Two empty vectors would match, so this makes sure that a frame did arrive.
    ASSERT_FALSE(drawn->bytes.empty());
    ASSERT_EQ(drawn->bytes.size(), handed->bytes.size());
    // Keeps the largest difference and where it occurs, so a failure names one telling byte. The
    // comparison covers the entire framebuffer, padding included.
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < drawn->bytes.size(); ++i) {
      const int d = std::abs(drawn->bytes[i] - handed->bytes[i]);
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    // The drawn route passes through one more framebuffer and is resampled there, so the two may
    // differ by a little rounding.
    EXPECT_LE(worst, 2) << "byte " << at;
  }

  // A crop that handed its input on and then has to draw draws into its own
  // framebuffer, never into the input.
  std::shared_ptr<Packing> later = packing(kZoCDataTypeNV12);
  std::shared_ptr<ZoCCropFilter> crop = ZoCCropFilter::init();
  crop->setCropRegion(ZoRect{10, 6, 60, 48});
  crop->setOutputSize(ZoSize{40, 32});
  crop->addTarget(later->output);
  push(crop);
  ASSERT_TRUE(crop->handedOnRegion());
  // The second target takes no region, so the same crop has to switch from handing on to drawing
  // between two frames.
  crop->addTarget(std::make_shared<test::RecordingTarget>());
  push(crop);
  EXPECT_FALSE(crop->handedOnRegion());
  std::shared_ptr<ZoCFramebuffer> own;
  run_sync_on_video_processing_queue([&] { own = crop->framebufferForOutput(); });
  // While the crop hands its input on, the framebuffer it offers may be the source, so a draw must
  // have moved it to another one.
  EXPECT_NE(own, source);
  // The pixels are checked as well as the pointer: had the second push drawn into the source, its
  // contents would no longer match the values it was filled with.
  const std::vector<uint8_t> kept = test::ReadFramebufferRgba(source);
  ASSERT_EQ(rgba.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_NEAR(rgba[i], kept[i], 1) << "byte " << i;
}

}  // namespace zo_c_rgb2_yuv_output_test
}  // namespace zomirel

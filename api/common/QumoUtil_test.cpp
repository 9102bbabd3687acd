/*
 * Checks QumoUtil's picture-size rules and its copies between tightly packed frames and pixel
 * buffers whose rows may be padded. The size tests compare results with tables of worked values.
 * The copy tests build a frame with Pattern, copy it in, compare bytes at computed stride offsets
 * and read it back, while PlaneStorage takes snapshots that reveal whether a refused copy wrote
 * anything. The vector copies are called on an unlocked buffer; the pointer copies and direct
 * plane reads need the caller to hold the lock.
 */
#include "api/common/QumoUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace zomirel::api {
namespace qumo_util_test {

// The expected sides are multiples of 16, so the fallback's 360 appears as 368 (23 x 16) while 640
// stays. Portrait swaps the sides, for the fallback as well: code 108 gives 640x368, or 368x640
// upright.
TEST(QumoUtilSizeTest, ResolutionCodesGiveAlignedSizesUprightWhenPortrait) {
  struct Case {
    int64_t code;
    bool portrait;
    double width;
    double height;
  };
  const Case cases[] = {
      {1, false, 128, 128},   {3, false, 160, 160},     {50, false, 176, 128},   {60, false, 496, 368},
      {108, false, 640, 368}, {108, true, 368, 640},    {112, false, 1280, 720}, {114, false, 1936, 1088},
      {62, true, 480, 640},
      // Codes outside the table take 640x360, aligned.
      {0, false, 640, 368},   {2, false, 640, 368},     {51, false, 640, 368},   {999, false, 640, 368},
      {-1, true, 368, 640},
  };
  for (const Case& c : cases) {
    const ZoSize size = QumoUtil::videoSizeByResolution(c.code, c.portrait);
    EXPECT_EQ(size.width, c.width) << c.code << (c.portrait ? " portrait" : "");
    EXPECT_EQ(size.height, c.height) << c.code << (c.portrait ? " portrait" : "");
    // Passing true as the third argument must not change the size for any code in the table.
    const ZoSize fixed = QumoUtil::videoSizeByResolution(c.code, c.portrait, true);
    EXPECT_EQ(fixed.width, size.width);
    EXPECT_EQ(fixed.height, size.height);
  }
}

// The order matters: the fraction is dropped first, then the side is raised to a multiple of 16.
// So 1279.9 becomes 1279 and then 1280, while 1920.5 becomes 1920 and stays. Aligning before
// truncating would give 1936 for the latter.
TEST(QumoUtilSizeTest, FreeSizesAreTruncatedThenAligned) {
  EXPECT_EQ(QumoUtil::videoSizeBySize({360, 640}).width, 368);
  EXPECT_EQ(QumoUtil::videoSizeBySize({360, 640}).height, 640);
  const ZoSize almost = QumoUtil::videoSizeBySize({1279.9, 720});
  EXPECT_EQ(almost.width, 1280);
  EXPECT_EQ(almost.height, 720);
  const ZoSize aligned = QumoUtil::getAlignd16SizeWithSize({1920.5, 1088.9});
  EXPECT_EQ(aligned.width, 1920);
  EXPECT_EQ(aligned.height, 1088);
}

using platform::PixelBuffer;

// Bytes that differ from their neighbours, so a misplaced row shows.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The i / 251 term stops the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3
  // but byte 256 is 4. A size of 0 gives an empty vector.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return bytes;
}

// Every byte of every plane, padding included.
std::vector<uint8_t> PlaneStorage(PixelBuffer* buffer) {
  std::vector<uint8_t> all;
  // Plane addresses can be read only between Lock and Unlock, so the bytes are copied out before
  // the buffer is released.
  buffer->Lock(platform::kPixelBufferLock_ReadOnly);
  for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
    const uint8_t* base = buffer->BaseAddressOfPlane(p);
    all.insert(all.end(), base, base + buffer->BytesPerRowOfPlane(p) * buffer->HeightOfPlane(p));
  }
  buffer->Unlock(platform::kPixelBufferLock_ReadOnly);
  return all;
}

TEST(QumoUtilCopyTest, PackedFramesGoIntoPaddedPlanesAndComeBackTheSame) {
  struct Case {
    uint32_t format;
    int width;
    int height;
    size_t packed;
  };
  // The packed sizes round chroma up on odd sides. A 5x3 picture has 15 luma bytes plus chroma of
  // 3x2 samples, twice: 15 + 12 = 27, whether the two chroma components are interleaved or in
  // separate planes.
  const Case cases[] = {
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 480, 460800},
      {platform::kPixelFormat_420YpCbCr8PlanarFullRange, 100, 50, 7500},
      {platform::kPixelFormat_420YpCbCr8Planar, 5, 3, 15 + 2 * 3 * 2},
      // Odd height: 181 chroma rows, not 180.
      {platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, 640, 361, 640 * 361 + 640 * 181},
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 5, 3, 15 + 6 * 2},
      {platform::kPixelFormat_32BGRA, 33, 7, 33 * 7 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.format);
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::CreateAnySize(c.width, c.height, c.format);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QumoUtil::packedSize(c.format, c.width, c.height), c.packed);
    const std::vector<uint8_t> frame = Pattern(c.packed, 3);
    ASSERT_TRUE(QumoUtil::copyData(frame, buffer));
    // Row 1 of the first plane starts one stride in, not one row length.
    buffer->Lock(platform::kPixelBufferLock_ReadOnly);
    // Bytes of picture in one row of the first plane, without padding: four per pixel for BGRA,
    // one luma byte per pixel otherwise.
    const size_t row = c.format == platform::kPixelFormat_32BGRA ? c.width * 4u : c.width;
    EXPECT_EQ(0, std::memcmp(buffer->BaseAddressOfPlane(0) + buffer->BytesPerRowOfPlane(0), frame.data() + row, row));
    // The last chroma row is the frame's last bytes.
    const size_t last = buffer->PlaneCount() - 1;
    // Single-plane formats have no chroma to check, so `last` is used only inside this branch.
    if (buffer->PlaneCount() > 1) {
      // Separate chroma planes hold one byte per sample and the interleaved plane holds two: a
      // width of 5 gives rows of 3 or 6 bytes.
      const size_t chromaRow = c.format == platform::kPixelFormat_420YpCbCr8PlanarFullRange ||
                                       c.format == platform::kPixelFormat_420YpCbCr8Planar
                                   ? (c.width + 1) / 2
                                   : (c.width + 1) / 2 * 2;
      // The last row starts height - 1 strides in. Padding after that row is not part of the
      // frame, so the comparison covers chromaRow bytes only.
      const uint8_t* end = buffer->BaseAddressOfPlane(last) +
                           buffer->BytesPerRowOfPlane(last) * (buffer->HeightOfPlane(last) - 1);
      EXPECT_EQ(0, std::memcmp(end, frame.data() + frame.size() - chromaRow, chromaRow));
    }
    buffer->Unlock(platform::kPixelBufferLock_ReadOnly);
    const std::optional<std::vector<uint8_t>> back = QumoUtil::copyDataFromPixelBuffer(buffer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, frame);
  }
}

// copyData must compare the length with the packed size before it writes, because a partial write
// followed by false would still fail the snapshot comparison.
TEST(QumoUtilCopyTest, AnyOtherLengthAnswersNoAndLeavesTheBuffer) {
  struct Case {
    uint32_t format;
    int width;
    int height;
    size_t wrong;
  };
  // The lengths sit near the right one or come from a wrong formula. For instance 5x3 planar needs
  // 27 bytes, but 5 * 3 * 3 / 2 gives 22, and 16x16 BGRA needs 1024, not 384.
  const Case cases[] = {
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 480, 460799},
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 480, 460801},
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 480, 0},
      // What w x h x 3 / 2 makes of an odd height: a chroma row short.
      {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 361, 640 * 361 * 3 / 2},
      {platform::kPixelFormat_420YpCbCr8PlanarFullRange, 5, 3, 5 * 3 * 3 / 2},
      {platform::kPixelFormat_32BGRA, 16, 16, 16 * 16 * 3 / 2},
      // The size rule holds, but there is no packed layout to copy into.
      {platform::kPixelFormat_32ARGB, 16, 16, 16 * 16 * 4},
      {platform::kPixelFormat_16LE565, 16, 16, 16 * 16 * 3 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.format << " " << c.wrong);
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::CreateAnySize(c.width, c.height, c.format);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(buffer->Lock(0) == platform::kMediaSuccess);
    // A known first row makes a stray write visible: Pattern with seed 9 starts with 9, not 0x5a.
    std::memset(buffer->BaseAddressOfPlane(0), 0x5a, buffer->BytesPerRowOfPlane(0));
    buffer->Unlock(0);
    const std::vector<uint8_t> before = PlaneStorage(buffer.get());
    EXPECT_FALSE(QumoUtil::copyData(Pattern(c.wrong, 9), buffer));
    EXPECT_EQ(PlaneStorage(buffer.get()), before);
  }
  // A null buffer is answered with false, not dereferenced.
  EXPECT_FALSE(QumoUtil::copyData(Pattern(8, 1), nullptr));
}

// Reading such a buffer still succeeds, but the result is only a zeroed vector of the expected
// length, so a returned value does not prove that pixels were copied.
TEST(QumoUtilCopyTest, BuffersWithoutAPackedLayoutGiveZerosOfTheSizeRule) {
  std::shared_ptr<PixelBuffer> argb = PixelBuffer::Create(24, 10, platform::kPixelFormat_32ARGB);
  argb->Lock(0);
  // With all ten rows set to 0xff, any pixel byte that reached the result would make the sum below
  // nonzero.
  std::memset(argb->BaseAddressOfPlane(0), 0xff, argb->BytesPerRowOfPlane(0) * 10);
  argb->Unlock(0);
  const std::optional<std::vector<uint8_t>> data = QumoUtil::copyDataFromPixelBuffer(argb);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), 24u * 10 * 4);
  // The bytes are unsigned, so a sum of 0 means that each one is 0.
  EXPECT_EQ(std::accumulate(data->begin(), data->end(), 0), 0);
  const std::optional<std::vector<uint8_t>> rgb565 =
      QumoUtil::copyDataFromPixelBuffer(PixelBuffer::Create(24, 10, platform::kPixelFormat_16LE565));
  ASSERT_TRUE(rgb565.has_value());
  // This format falls under the three-halves rule: 24 x 10 x 3 / 2 = 360 bytes.
  EXPECT_EQ(rgb565->size(), 24u * 10 * 3 / 2);
  EXPECT_FALSE(QumoUtil::copyDataFromPixelBuffer(nullptr).has_value());
}

// A 10x4 planar picture has chroma planes of 5x2, so plane 2 takes 10 packed bytes whatever its
// stride is.
TEST(QumoUtilCopyTest, PlaneCopiesStepByTheStrideAndCountPackedBytes) {
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::Create(10, 4, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  const std::vector<uint8_t> plane = Pattern(5 * 2, 1);
  ASSERT_EQ(buffer->Lock(0), platform::kMediaSuccess);
  EXPECT_EQ(QumoUtil::copyData(plane.data(), buffer.get(), 2, 5), 10u);
  std::vector<uint8_t> out(10, 0);
  uint8_t* write = out.data();
  QumoUtil::copyPixelBuffer2dataPtr(&write, buffer.get(), 2, 5);
  // The copy moves the caller's pointer past the bytes written, which lets planes be written one
  // after another.
  EXPECT_EQ(write, out.data() + 10);
  EXPECT_EQ(out, plane);
  // The second row must begin one stride in and hold packed byte 5, whose value is 5 * 7 + 1 = 36.
  EXPECT_EQ(buffer->BaseAddressOfPlane(2)[buffer->BytesPerRowOfPlane(2)], plane[5]);
  buffer->Unlock(0);
  // Unlocked planes are out of reach: nothing is copied or counted.
  EXPECT_EQ(QumoUtil::copyData(plane.data(), buffer.get(), 0, 5), 0u);
}

}  // namespace qumo_util_test
}  // namespace zomirel::api

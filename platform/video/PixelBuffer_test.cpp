/*
 * Checks the rules that callers of the media buffers lean on: plane geometry and refusals, access
 * only under a lock, and who owns memory until when. The geometry tests use sizes that are odd or
 * not multiples of 64, so rounding and row padding show in the numbers. The ownership tests drop
 * references in a chosen order and watch the pool's idle count or a release counter after each
 * step.
 */
#include "platform/video/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/video/BlockBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::platform {
namespace pixel_buffer_test {

// The width 642 is even, as 4:2:0 needs, but no multiple of 64, so padding must appear: one byte
// per pixel gives a stride of 704, two give 1344 and four give 2624.
TEST(PixelBufferTest, EachFormatHasItsPlanesWithAlignedStrides) {
  struct Case {
    uint32_t format;
    size_t planes;
    int plane1_width;  // of the second plane, 0 when none
    size_t bytes_per_pixel0;
  };
  const Case cases[] = {
      {kPixelFormat_420YpCbCr8BiPlanarFullRange, 2, 321, 1},
      {kPixelFormat_420YpCbCr8BiPlanarVideoRange, 2, 321, 1},
      {kPixelFormat_420YpCbCr8PlanarFullRange, 3, 321, 1},
      {kPixelFormat_420YpCbCr8Planar, 3, 321, 1},
      {kPixelFormat_32BGRA, 1, 0, 4},
      {kPixelFormat_32ARGB, 1, 0, 4},
      {kPixelFormat_16LE565, 1, 0, 2},
  };
  for (const auto& c : cases) {
    // Starts as a value that is not success, so the check below proves Create wrote it.
    int32_t status = -1;
    auto buffer = PixelBuffer::Create(642, 360, c.format, &status);
    ASSERT_NE(buffer, nullptr) << c.format;
    EXPECT_EQ(status, kMediaSuccess);
    EXPECT_EQ(buffer->PlaneCount(), c.planes);
    EXPECT_EQ(buffer->IsPlanar(), c.planes > 1);
    // For the one-plane formats this asks for a plane that does not exist, which answers 0 instead
    // of failing.
    EXPECT_EQ(buffer->WidthOfPlane(1), c.plane1_width);
    for (size_t p = 0; p < c.planes; ++p) {
      EXPECT_EQ(buffer->BytesPerRowOfPlane(p) % kPixelBufferRowAlignment, 0u);
      // Past the first plane the factor is 1, only a lower bound: interleaved chroma really needs
      // 321 * 2 = 642 bytes a row.
      EXPECT_GE(buffer->BytesPerRowOfPlane(p), static_cast<size_t>(buffer->WidthOfPlane(p)) * (p ? 1 : c.bytes_per_pixel0));
    }
    EXPECT_EQ(buffer->HeightOfPlane(0), 360);
    if (c.planes > 1) {
      EXPECT_EQ(buffer->HeightOfPlane(1), 180);
    }
  }
}

TEST(PixelBufferTest, RefusesWhatCannotBeLaidOut) {
  int32_t status = 0;
  EXPECT_EQ(PixelBuffer::Create(0, 720, kPixelFormat_32BGRA, &status), nullptr);
  EXPECT_EQ(status, kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::Create(641, 360, kPixelFormat_420YpCbCr8Planar, &status), nullptr);  // odd 4:2:0
  EXPECT_EQ(status, kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::Create(640, 360, FourCC("v210"), &status), nullptr);
  EXPECT_EQ(status, kMediaInvalidPixelFormat);
  // Odd sides are refused only where chroma is halved; this call also leaves the status pointer at
  // its null default.
  EXPECT_NE(PixelBuffer::Create(641, 361, kPixelFormat_32BGRA), nullptr);
}

// Chroma sides are (n + 1) / 2 in integers: 5x3 gives 3x2, 361 rows give 181, and the even 640x360
// still gives 320x180.
TEST(PixelBufferTest, AnySizeLaysOddSidesOutWithRoundedUpChroma) {
  struct Case {
    uint32_t format;
    int width;
    int height;
    int chroma_width;
    int chroma_height;
  };
  const Case cases[] = {
      {kPixelFormat_420YpCbCr8BiPlanarFullRange, 5, 3, 3, 2},
      {kPixelFormat_420YpCbCr8PlanarFullRange, 5, 3, 3, 2},
      {kPixelFormat_420YpCbCr8BiPlanarVideoRange, 640, 361, 320, 181},
      {kPixelFormat_420YpCbCr8Planar, 640, 360, 320, 180},
  };
  for (const Case& c : cases) {
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::CreateAnySize(c.width, c.height, c.format);
    ASSERT_NE(buffer, nullptr) << c.width << "x" << c.height;
    EXPECT_EQ(buffer->HeightOfPlane(0), c.height);
    for (size_t p = 1; p < buffer->PlaneCount(); ++p) {
      EXPECT_EQ(buffer->WidthOfPlane(p), c.chroma_width);
      EXPECT_EQ(buffer->HeightOfPlane(p), c.chroma_height);
    }
    ASSERT_EQ(buffer->Lock(0), kMediaSuccess);
    // Every row of every plane is storage of its own (the sanitizer sees an
    // overrun; the fill order shows an overlap).
    for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
      const size_t bytes = buffer->BytesPerRowOfPlane(p) * static_cast<size_t>(buffer->HeightOfPlane(p));
      std::memset(buffer->BaseAddressOfPlane(p), static_cast<int>(p + 1), bytes);
    }
    for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
      const size_t bytes = buffer->BytesPerRowOfPlane(p) * static_cast<size_t>(buffer->HeightOfPlane(p));
      // Read only after all planes are filled. If plane 1 began inside plane 0, the last byte of
      // plane 0 would hold 2 instead of 1.
      EXPECT_EQ(buffer->BaseAddressOfPlane(p)[bytes - 1], p + 1);
    }
    buffer->Unlock(0);
  }
  int32_t status = 0;
  EXPECT_EQ(PixelBuffer::CreateAnySize(0, 3, kPixelFormat_420YpCbCr8BiPlanarFullRange, &status), nullptr);
  EXPECT_EQ(status, kMediaInvalidSize);
  auto pool = PixelBufferPool::CreateAnySize(7, 5, kPixelFormat_420YpCbCr8PlanarFullRange);
  ASSERT_NE(pool, nullptr);
  // Five rows give (5 + 1) / 2 = 3 in the third plane, so the pool passes its odd-side setting on
  // to its buffers.
  EXPECT_EQ(pool->CreatePixelBuffer()->HeightOfPlane(2), 3);
}

TEST(PixelBufferTest, ExtendedPixelsPadEveryPlaneRow) {
  std::shared_ptr<PixelBuffer> nv12 = PixelBuffer::CreateExtended(1280, 720, kPixelFormat_420YpCbCr8BiPlanarFullRange, 64);
  ASSERT_NE(nv12, nullptr);
  // 1280 + 64 = 1344 is already 21 * 64. The chroma row comes out equal: (640 + 32) pairs of two
  // bytes.
  EXPECT_EQ(1344u, nv12->BytesPerRowOfPlane(0));
  EXPECT_EQ(1344u, nv12->BytesPerRowOfPlane(1));
  EXPECT_EQ(1280, nv12->width());
  std::shared_ptr<PixelBuffer> i420 = PixelBuffer::CreateExtended(640, 360, kPixelFormat_420YpCbCr8PlanarFullRange, 64);
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(704u, i420->BytesPerRowOfPlane(0));
  EXPECT_EQ(384u, i420->BytesPerRowOfPlane(2));
  // An odd padding is refused even for a format without chroma planes.
  EXPECT_EQ(nullptr, PixelBuffer::CreateExtended(640, 360, kPixelFormat_32BGRA, 3));
}

TEST(PixelBufferTest, PlanesAreReachableOnlyWhileLocked) {
  auto buffer = PixelBuffer::Create(64, 64, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(buffer->BaseAddressOfPlane(0), nullptr);
  ASSERT_EQ(buffer->Lock(0), kMediaSuccess);
  uint8_t* y = buffer->BaseAddressOfPlane(0);
  uint8_t* uv = buffer->BaseAddressOfPlane(1);
  ASSERT_NE(y, nullptr);
  // With 64 rows of stride 64, the second plane starts 4096 bytes after the first.
  EXPECT_GE(uv, y + buffer->BytesPerRowOfPlane(0) * 64);  // planes do not overlap
  EXPECT_EQ(buffer->BaseAddressOfPlane(2), nullptr);
  // The failed call must not use up the write lock, or the Unlock after it would fail too.
  EXPECT_EQ(buffer->Unlock(kPixelBufferLock_ReadOnly), kMediaNotLocked);  // not the lock taken
  EXPECT_EQ(buffer->Unlock(0), kMediaSuccess);
  EXPECT_EQ(buffer->BaseAddressOfPlane(0), nullptr);
  EXPECT_EQ(buffer->Unlock(0), kMediaNotLocked);
}

TEST(PixelBufferTest, AttachmentsAreKeptByName) {
  auto buffer = PixelBuffer::Create(16, 16, kPixelFormat_32BGRA);
  // The literal becomes text through MediaValue's const char* constructor; without that one the
  // pointer would turn into a bool.
  buffer->SetAttachment("ColorPrimaries", "ITU_R_709_2");
  MediaValue value;
  ASSERT_TRUE(buffer->GetAttachment("ColorPrimaries", &value));
  EXPECT_EQ(*value.AsString(), "ITU_R_709_2");
  buffer->RemoveAttachment("ColorPrimaries");
  EXPECT_FALSE(buffer->GetAttachment("ColorPrimaries", &value));
}

TEST(PixelBufferTest, PoolReusesTheMemoryOfReleasedBuffersAndMayGoFirst) {
  auto pool = PixelBufferPool::Create(64, 32, kPixelFormat_420YpCbCr8Planar);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(PixelBufferPool::Create(63, 32, kPixelFormat_420YpCbCr8Planar), nullptr);
  auto first = pool->CreatePixelBuffer();
  first->Lock(0);
  // Kept only to compare addresses later; it is never read through after the unlock.
  uint8_t* memory = first->BaseAddressOfPlane(0);
  first->Unlock(0);
  // Taken while `first` is still alive, so it needs memory of its own and nothing is idle yet.
  auto second = pool->CreatePixelBuffer();
  EXPECT_EQ(pool->IdleCount(), 0u);
  first.reset();
  EXPECT_EQ(pool->IdleCount(), 1u);
  auto third = pool->CreatePixelBuffer();
  third->Lock(0);
  // Moving a vector keeps its heap block, so the address survives the trip through the idle list.
  EXPECT_EQ(third->BaseAddressOfPlane(0), memory);
  third->Unlock(0);
  EXPECT_EQ(third->width(), 64);
  EXPECT_EQ(third->format(), kPixelFormat_420YpCbCr8Planar);
  pool.reset();
  second.reset();  // outlives its pool without harm
  third.reset();
}

TEST(BlockBufferTest, WrappedMemoryIsReleasedOnceByTheLastOwner) {
  static const uint8_t bytes[] = {1, 2, 3, 4, 5};
  int releases = 0;
  // The callback captures `releases` by reference, so the counter has to outlive every owner of
  // the block.
  auto block = BlockBuffer::CreateWrapping(bytes, sizeof bytes, [&](const uint8_t* data, size_t n) {
    EXPECT_EQ(data, bytes);
    EXPECT_EQ(n, sizeof bytes);
    ++releases;
  });
  ASSERT_TRUE(block->IsWrapping());
  auto sample = SampleBuffer::CreateWithBlockBuffer(block, nullptr, {});
  // From here the sample holds the last reference, so the release must wait for sample.reset().
  block.reset();
  EXPECT_EQ(releases, 0);
  uint8_t out[3] = {};
  EXPECT_TRUE(sample->GetDataBuffer()->CopyDataBytes(2, 3, out));
  EXPECT_EQ(out[2], 5);
  // Bytes 3 to 5 would be needed and the last index is 4. The next call is refused although it
  // asks for nothing, because offset 6 lies past the end.
  EXPECT_FALSE(sample->GetDataBuffer()->CopyDataBytes(3, 3, out));
  EXPECT_FALSE(sample->GetDataBuffer()->CopyDataBytes(6, 0, out));
  sample.reset();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(BlockBuffer::CreateWrapping(nullptr, 4, nullptr), nullptr);
  auto copy = BlockBuffer::CreateWithCopy(bytes, sizeof bytes);
  EXPECT_FALSE(copy->IsWrapping());
  EXPECT_NE(copy->Data(), bytes);
}

TEST(SampleBufferTest, TimingFlagsAndTheNotSyncAttachment) {
  EXPECT_FALSE(MediaTime::Invalid().IsValid());
  EXPECT_TRUE(MediaTime::Indefinite().IsValid());
  EXPECT_TRUE(MediaTime::Indefinite().IsIndefinite());
  // Indefinite counts as valid, yet it has no length in seconds and answers 0 rather than NaN.
  EXPECT_EQ(MediaTime::Indefinite().Seconds(), 0.0);
  EXPECT_FALSE(MediaTime::Make(5, 0).IsValid());
  EXPECT_DOUBLE_EQ(MediaTime::Make(1500, 1000).Seconds(), 1.5);

  auto image = PixelBuffer::Create(32, 32, kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  SampleTimingInfo timing;
  timing.presentation_time = MediaTime::Make(40, 1000);
  timing.decode_time = MediaTime::Indefinite();
  auto sample = SampleBuffer::CreateForImageBuffer(image, timing);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->GetImageBuffer(), image);
  EXPECT_TRUE(sample->GetFormatDescription()->IsImage());
  EXPECT_EQ(sample->GetFormatDescription()->codec_type(), kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  EXPECT_EQ(sample->GetPresentationTimeStamp().value, 40);
  EXPECT_TRUE(sample->GetDecodeTimeStamp().IsIndefinite());
  // The timing above never sets a duration, so the default invalid time comes through.
  EXPECT_FALSE(sample->GetDuration().IsValid());
  // Asking without `create` must not bring the array into being.
  EXPECT_EQ(sample->GetSampleAttachmentsArray(false), nullptr);
  auto attachments = sample->GetSampleAttachmentsArray(true);
  ASSERT_EQ(attachments->size(), 1u);
  (*attachments)[0][kSampleAttachmentKey_NotSync] = true;
  // The array is shared, not copied, so the flag written through the first pointer shows here. The
  // literal key also pins the constant's text.
  EXPECT_TRUE(*sample->GetSampleAttachmentsArray(false)->at(0).at("NotSync").AsBool());
  EXPECT_EQ(SampleBuffer::CreateForImageBuffer(nullptr, timing), nullptr);
}

}  // namespace pixel_buffer_test
}  // namespace zomirel::platform

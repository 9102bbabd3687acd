/*
 * Turns video frames from one layout into another and wraps them in timed sample buffers. The code
 * from formatOfPixelBuffer steers the work: copyPixelBuffer uses it to choose a plain copy or a
 * libyuv conversion, and imageFromPixelBuffer sends I420 through NV12 on its way to BGRA.
 * Whole-buffer copies hold a read lock on the source and a write lock on the destination until
 * they return, while copyPixelBufferAtPlane leans on the lock of its caller. Nothing is kept
 * between calls except one scratch vector per thread.
 */
#include "videoencoder/ZoCVideoUtils.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

using platform::PixelBuffer;

// Holds a buffer locked for the scope, so every path unlocks it.
class ScopedPixelLock {
 public:
  // A null buffer or a refused lock leaves locked() false, so callers have to test it before they
  // touch plane addresses.
  ScopedPixelLock(PixelBuffer* buffer, uint32_t flags) : buffer_(buffer), flags_(flags) {
    locked_ = buffer_ != nullptr && buffer_->Lock(flags_) == platform::kMediaSuccess;
  }
  ~ScopedPixelLock() {
    // Unlocks with the flags the lock was taken with, and only if it was taken; otherwise a failed
    // Lock would be followed by an unmatched Unlock.
    if (locked_) buffer_->Unlock(flags_);
  }
  // A copy would unlock the same buffer a second time.
  ScopedPixelLock(const ScopedPixelLock&) = delete;
  ScopedPixelLock& operator=(const ScopedPixelLock&) = delete;
  bool locked() const { return locked_; }

 private:
  // Not owned: the buffer has to outlive the scope.
  PixelBuffer* buffer_;
  uint32_t flags_;
  bool locked_ = false;
};

// libyuv takes strides as int.
int Stride(PixelBuffer* buffer, size_t plane) { return static_cast<int>(buffer->BytesPerRowOfPlane(plane)); }

}  // namespace

int32_t ZoCVideoUtils::formatOfPixelBuffer(const PixelBuffer* buffer) {
  if (buffer == nullptr) return kFormatOther;
  switch (buffer->format()) {
    // Both value ranges share one code, so equal codes do not mean equal pixel formats.
    // copyPixelBufferToSame therefore compares the formats themselves again.
    case platform::kPixelFormat_420YpCbCr8BiPlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange:
      return kFormatNV12;
    case platform::kPixelFormat_420YpCbCr8PlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8Planar:
      return kFormatI420;
    case platform::kPixelFormat_32BGRA:
    case platform::kPixelFormat_32ARGB:
      return kFormatBGRA;
    default:
      return kFormatOther;
  }
}

std::shared_ptr<platform::SampleBuffer> ZoCVideoUtils::createSampleBufferFromPixelBuffer(
    const std::shared_ptr<PixelBuffer>& buffer, platform::MediaTime time) {
  if (!buffer) return nullptr;
  ScopedPixelLock lock(buffer.get(), 0);
  std::shared_ptr<platform::FormatDescription> format = platform::FormatDescription::CreateForImageBuffer(*buffer);
  if (!format) return nullptr;
  platform::SampleTimingInfo timing;
  // One tick of the caller's own scale: a time of 500/1000 gets a duration of 1/1000 s, one of
  // 90/90000 gets 1/90000 s.
  timing.duration = platform::MediaTime::Make(1, time.timescale);
  timing.presentation_time = time;
  return platform::SampleBuffer::CreateForImageBuffer(buffer, timing, std::move(format));
}

std::shared_ptr<platform::SampleBuffer> ZoCVideoUtils::createSampleBufferWithFormat(int32_t format, double width,
                                                                                    double height) {
  uint32_t pixel_format = 0;
  switch (format) {
    case kFormatNV12:
      pixel_format = platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
      break;
    case kFormatI420:
      pixel_format = platform::kPixelFormat_420YpCbCr8PlanarFullRange;
      break;
    case kFormatBGRA:
      pixel_format = platform::kPixelFormat_32BGRA;
      break;
    default:
      // Leaves before a buffer is allocated, so an unknown code costs nothing.
      return nullptr;
  }
  // The casts drop the fraction: 64.7 x 48.2 makes a 64 x 48 buffer.
  std::shared_ptr<PixelBuffer> buffer =
      createPixelBuffer(static_cast<int>(width), static_cast<int>(height), pixel_format);
  if (!buffer) return nullptr;
  platform::SampleTimingInfo timing;
  timing.duration = platform::MediaTime::Make(1, 30);
  // The tick count becomes the value on a scale of 1000, so 123456 ticks read as 123.456 s.
  timing.presentation_time = platform::MediaTime::Make(static_cast<int64_t>(zof_gettickcount()), 1000);
  return platform::SampleBuffer::CreateForImageBuffer(std::move(buffer), timing);
}

std::shared_ptr<PixelBuffer> ZoCVideoUtils::createPixelBuffer(int width, int height, uint32_t pixel_format,
                                                              bool any_size) {
  int32_t status = 0;
  // The pool is local to the call, so later calls never draw from it and each one pays for a new
  // pool. Both factories report through the same status, which the buffer creation below then
  // reuses.
  std::shared_ptr<platform::PixelBufferPool> pool =
      any_size ? platform::PixelBufferPool::CreateAnySize(width, height, pixel_format, &status)
               : platform::PixelBufferPool::Create(width, height, pixel_format, &status);
  if (!pool) {
    ZOC_LOGE("CVPixelBufferPoolCreate failed %d", status);
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> buffer = pool->CreatePixelBuffer(&status);
  // No early return is needed: after the log the null buffer is what the caller gets.
  if (!buffer) ZOC_LOGE("CVPixelBufferCreate falied %d", status);
  return buffer;
}

void ZoCVideoUtils::copyPixelBuffer(PixelBuffer* source, PixelBuffer* destination) {
  if (source == nullptr || destination == nullptr) return;
  const int32_t from = formatOfPixelBuffer(source);
  const int32_t to = formatOfPixelBuffer(destination);
  if (from == kFormatOther || to == kFormatOther) return;
  // The converters clip to the smaller of the two sizes, so without this test a mismatch would
  // fill just the shared corner of the destination instead of leaving it alone.
  if (source->width() != destination->width() || source->height() != destination->height()) return;
  // I420 has a branch only when both sides are I420; paired with NV12 or BGRA it falls through and
  // the destination stays as it was.
  if (from == to) {
    copyPixelBufferToSame(source, destination);
  } else if (from == kFormatNV12 && to == kFormatBGRA) {
    copyNv12BufferToBgra(source, destination);
  } else if (from == kFormatBGRA && to == kFormatNV12) {
    copyBgraBufferToNv12(source, destination);
  }
}

void ZoCVideoUtils::copyPixelBufferToSame(PixelBuffer* source, PixelBuffer* destination) {
  // One buffer given twice would be locked twice, and memcpy is undefined for overlapping memory.
  if (source == nullptr || destination == nullptr || source == destination) return;
  if (source->format() != destination->format()) return;
  ScopedPixelLock read(source, platform::kPixelBufferLock_ReadOnly);
  ScopedPixelLock write(destination, 0);
  if (!read.locked() || !write.locked()) return;
  // A single-plane (BGRA) buffer is copied as its one plane.
  const size_t planes = std::min(source->PlaneCount(), destination->PlaneCount());
  for (size_t p = 0; p < planes; ++p) {
    // The full stride is copied, padding included, which is why the strides of both sides have to
    // be equal and not just the visible widths.
    const size_t row = source->BytesPerRowOfPlane(p);
    const int rows = source->HeightOfPlane(p);
    // Stops at the first plane whose layout differs; planes before it have already been copied.
    if (row != destination->BytesPerRowOfPlane(p) || rows != destination->HeightOfPlane(p)) return;
    std::memcpy(destination->BaseAddressOfPlane(p), source->BaseAddressOfPlane(p), row * static_cast<size_t>(rows));
  }
}

// The formats are not checked here, so the caller must pass a two-plane source and a 32-bit
// destination. copyPixelBuffer and imageFromPixelBuffer establish that from the format codes
// first.
bool ZoCVideoUtils::copyNv12BufferToBgra(PixelBuffer* nv12, PixelBuffer* bgra) {
  if (nv12 == nullptr || bgra == nullptr) return false;
  ScopedPixelLock read(nv12, platform::kPixelBufferLock_ReadOnly);
  ScopedPixelLock write(bgra, 0);
  if (!read.locked() || !write.locked()) return false;
  // The smaller side of each pair keeps reads and writes inside both buffers when this is called
  // directly with differing sizes.
  const int width = std::min(nv12->width(), bgra->width());
  const int height = std::min(nv12->height(), bgra->height());
  // libyuv's "ARGB" is B, G, R, A in memory: the 'BGRA' layout, alpha 255.
  const int error = libyuv::NV12ToARGBMatrix(nv12->BaseAddressOfPlane(0), Stride(nv12, 0), nv12->BaseAddressOfPlane(1),
                                             Stride(nv12, 1), bgra->BaseAddressOfPlane(0), Stride(bgra, 0),
                                             &libyuv::kYuvJPEGConstants, width, height);
  // libyuv returns nonzero for arguments it refuses, such as a null plane or a width of zero.
  if (error != 0) ZOC_LOGE("vImageConvert_420Yp8_CbCr8ToARGB8888 error:%ld", static_cast<long>(error));
  return error == 0;
}

bool ZoCVideoUtils::copyBgraBufferToNv12(PixelBuffer* bgra, PixelBuffer* nv12) {
  if (bgra == nullptr || nv12 == nullptr) return false;
  ScopedPixelLock read(bgra, platform::kPixelBufferLock_ReadOnly);
  ScopedPixelLock write(nv12, 0);
  if (!read.locked() || !write.locked()) return false;
  const int width = std::min(bgra->width(), nv12->width());
  const int height = std::min(bgra->height(), nv12->height());
  // Rounded up so that an odd last column or row still has chroma: a width of 5 needs 3 samples,
  // where plain halving would give 2.
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  // Full-range 4:2:0 comes out planar; the chroma is interleaved after. The
  // scratch planes stay with the thread: a frame a call would churn the heap.
  thread_local std::vector<uint8_t> chroma;
  // Room for both chroma planes: a 20 x 12 picture needs 10 * 6 * 2 = 120 bytes, U in the first 60
  // and V from offset 60. The pointers are taken only afterwards because growing the vector can
  // move its storage.
  chroma.resize(static_cast<size_t>(chroma_width) * chroma_height * 2);
  uint8_t* u = chroma.data();
  uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
  // Luma goes straight into the destination's first plane; just U and V pass through the scratch
  // memory. J420 is libyuv's full-range variant, the counterpart of the JPEG constants used in the
  // other direction.
  int error = libyuv::ARGBToJ420(bgra->BaseAddressOfPlane(0), Stride(bgra, 0), nv12->BaseAddressOfPlane(0),
                                 Stride(nv12, 0), u, chroma_width, v, chroma_width, width, height);
  if (error == 0) {
    // The width counts U/V pairs, not bytes: 10 pairs fill 20 bytes of each destination row.
    libyuv::MergeUVPlane(u, chroma_width, v, chroma_width, nv12->BaseAddressOfPlane(1), Stride(nv12, 1), chroma_width,
                         chroma_height);
  } else {
    ZOC_LOGE("vImageConvert_ARGB8888To420Yp8_CbCr8 error:%ld", static_cast<long>(error));
  }
  return error == 0;
}

void ZoCVideoUtils::copyI420BufferToNv12(PixelBuffer* i420, PixelBuffer* nv12) {
  if (i420 == nullptr || nv12 == nullptr) return;
  // Checked before the plane calls below, since they address three planes in the source and two in
  // the destination.
  if (formatOfPixelBuffer(i420) != kFormatI420 || formatOfPixelBuffer(nv12) != kFormatNV12) return;
  if (i420->width() != nv12->width() || i420->height() != nv12->height()) return;
  ScopedPixelLock read(i420, platform::kPixelBufferLock_ReadOnly);
  ScopedPixelLock write(nv12, 0);
  if (!read.locked() || !write.locked()) return;
  // Luma is copied and the two chroma planes are woven into one; sample values are not rescaled.
  libyuv::I420ToNV12(i420->BaseAddressOfPlane(0), Stride(i420, 0), i420->BaseAddressOfPlane(1), Stride(i420, 1),
                     i420->BaseAddressOfPlane(2), Stride(i420, 2), nv12->BaseAddressOfPlane(0), Stride(nv12, 0),
                     nv12->BaseAddressOfPlane(1), Stride(nv12, 1), i420->width(), i420->height());
}

std::shared_ptr<PixelBuffer> ZoCVideoUtils::retainImageSupportedBuffer(const std::shared_ptr<PixelBuffer>& buffer) {
  // The result may be the very buffer passed in, so writing to it can change the caller's picture.
  // Null comes back as null.
  if (!buffer || formatOfPixelBuffer(buffer.get()) != kFormatI420) return buffer;
  std::shared_ptr<PixelBuffer> nv12 =
      createPixelBuffer(buffer->width(), buffer->height(), platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  if (!nv12) return nullptr;
  copyI420BufferToNv12(buffer.get(), nv12.get());
  return nv12;
}

std::shared_ptr<PixelBuffer> ZoCVideoUtils::imageFromPixelBuffer(const std::shared_ptr<PixelBuffer>& buffer) {
  if (!buffer) return nullptr;
  const int32_t format = formatOfPixelBuffer(buffer.get());
  if (format == kFormatOther) return nullptr;
  // A 32-bit buffer keeps its own byte order.
  const uint32_t image_format = format == kFormatBGRA ? buffer->format() : platform::kPixelFormat_32BGRA;
  std::shared_ptr<PixelBuffer> image = PixelBuffer::Create(buffer->width(), buffer->height(), image_format);
  if (!image) return nullptr;
  // The image was made with the source's own format and size, so the same-format copy accepts the
  // pair.
  if (format == kFormatBGRA) {
    copyPixelBufferToSame(buffer.get(), image.get());
    return image;
  }
  // For NV12 this is the source itself; for I420 it is a temporary that lives until the conversion
  // below is done.
  std::shared_ptr<PixelBuffer> nv12 = retainImageSupportedBuffer(buffer);
  if (!nv12) return nullptr;
  copyNv12BufferToBgra(nv12.get(), image.get());
  return image;
}

void ZoCVideoUtils::copyPixelBufferAtPlane(PixelBuffer* buffer, size_t plane, uint8_t* destination, size_t row_bytes) {
  if (buffer == nullptr || destination == nullptr) return;
  const uint8_t* source = buffer->BaseAddressOfPlane(plane);
  if (source == nullptr) return;
  const size_t stride = buffer->BytesPerRowOfPlane(plane);
  // row_bytes is both the spacing in the destination and the limit per row, so the destination
  // must hold row_bytes times the plane height. With row_bytes 6 and a stride of 16, 6 bytes are
  // copied and 10 skipped; if row_bytes exceeds the stride, the rest of each destination row is
  // left untouched.
  const size_t width = std::min(row_bytes, stride);
  for (int y = 0; y < buffer->HeightOfPlane(plane); ++y) {
    std::memcpy(destination + static_cast<size_t>(y) * row_bytes, source + static_cast<size_t>(y) * stride, width);
  }
}

}  // namespace zomirel

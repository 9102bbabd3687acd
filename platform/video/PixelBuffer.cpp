/*
 * Lays images out as planes in one block of bytes and guards access to them. Layout checks the
 * sizes and computes strides and offsets, and both direct and pooled buffers are built from its
 * answer. A pooled buffer also carries a recycle_ callback, through which its destructor returns
 * the bytes to the pool's idle list for a later CreatePixelBuffer. The buffer's mutex covers lock
 * counts and attachments; the pool's covers the idle list.
 */
#include "platform/video/PixelBuffer.h"

#include <utility>

namespace zomirel::platform {

namespace {

// Integer division rounds up to a multiple of 64: 642 gives 705 / 64 = 11, times 64 = 704, while
// 1280 stays 1280.
size_t AlignRow(size_t bytes) { return (bytes + kPixelBufferRowAlignment - 1) / kPixelBufferRowAlignment * kPixelBufferRowAlignment; }

bool IsFourTwoZero(uint32_t format) {
  return format == kPixelFormat_420YpCbCr8BiPlanarFullRange || format == kPixelFormat_420YpCbCr8BiPlanarVideoRange ||
         format == kPixelFormat_420YpCbCr8PlanarFullRange || format == kPixelFormat_420YpCbCr8Planar;
}

}  // namespace

bool PixelBuffer::IsSupportedFormat(uint32_t format) {
  return IsFourTwoZero(format) || format == kPixelFormat_32BGRA || format == kPixelFormat_32ARGB ||
         format == kPixelFormat_16LE565;
}

// Appends to `planes` without clearing it, so callers pass an empty vector. Offsets are the
// running total: NV12 at 5x3 with odd_sides puts luma at 0 (stride 64, 192 bytes) and chroma at
// 192 (3x2 pairs, stride 64, 128 bytes), 320 bytes in all.
bool PixelBuffer::Layout(int width, int height, uint32_t format, std::vector<Plane>* planes, size_t* total,
                         int extended_right, bool odd_sides) {
  if (width <= 0 || height <= 0 || !IsSupportedFormat(format)) return false;
  if (!odd_sides && IsFourTwoZero(format) && ((width & 1) || (height & 1))) return false;
  if (extended_right < 0 || (extended_right & 1)) return false;
  int plane_count = 0;
  auto add = [&](int w, int h, size_t bytes_per_pixel) {
    // The post-increment gives only the first plane the full padding. For I420 640 wide with 64
    // extra, luma rows take 640 + 64 = 704 bytes and chroma rows 320 + 32 = 352, aligned to 384.
    const int extra = plane_count++ == 0 ? extended_right : extended_right / 2;
    Plane plane{w, h, AlignRow(static_cast<size_t>(w + extra) * bytes_per_pixel), *total};
    *total += plane.bytes_per_row * static_cast<size_t>(h);
    planes->push_back(plane);
  };
  // Rounded up, so an odd last column or row keeps its chroma.
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  *total = 0;
  switch (format) {
    case kPixelFormat_420YpCbCr8BiPlanarFullRange:
    case kPixelFormat_420YpCbCr8BiPlanarVideoRange:
      add(width, height, 1);
      add(chroma_width, chroma_height, 2);
      break;
    case kPixelFormat_420YpCbCr8PlanarFullRange:
    case kPixelFormat_420YpCbCr8Planar:
      add(width, height, 1);
      add(chroma_width, chroma_height, 1);
      add(chroma_width, chroma_height, 1);
      break;
    case kPixelFormat_16LE565:
      add(width, height, 2);
      break;
    default:
      add(width, height, 4);
      break;
  }
  return true;
}

std::shared_ptr<PixelBuffer> PixelBuffer::Create(int width, int height, uint32_t format, int32_t* status) {
  return CreateExtended(width, height, format, 0, status);
}

std::shared_ptr<PixelBuffer> PixelBuffer::CreateExtended(int width, int height, uint32_t format, int extended_right,
                                                         int32_t* status) {
  std::vector<Plane> planes;
  size_t total = 0;
  if (!Layout(width, height, format, &planes, &total, extended_right)) {
    // Layout answers false for either cause; asking about the format again tells them apart, so an
    // odd padding width also reports kMediaInvalidSize.
    if (status) *status = IsSupportedFormat(format) ? kMediaInvalidSize : kMediaInvalidPixelFormat;
    return nullptr;
  }
  if (status) *status = kMediaSuccess;
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, format, std::move(planes), std::vector<uint8_t>(total)));
}

std::shared_ptr<PixelBuffer> PixelBuffer::CreateAnySize(int width, int height, uint32_t format, int32_t* status) {
  // The pool is local and gone on return, so the buffer's callback later finds it expired and the
  // memory is simply freed.
  std::shared_ptr<PixelBufferPool> pool = PixelBufferPool::CreateAnySize(width, height, format, status);
  return pool ? pool->CreatePixelBuffer(status) : nullptr;
}

PixelBuffer::PixelBuffer(int width, int height, uint32_t format, std::vector<Plane> planes, std::vector<uint8_t> storage)
    : width_(width), height_(height), format_(format), planes_(std::move(planes)), storage_(std::move(storage)) {}

PixelBuffer::~PixelBuffer() {
  // Empty for buffers made by CreateExtended, whose bytes are freed with the object.
  if (recycle_) recycle_(std::move(storage_));
}

int PixelBuffer::WidthOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int PixelBuffer::HeightOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
size_t PixelBuffer::BytesPerRowOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

int32_t PixelBuffer::Lock(uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++((flags & kPixelBufferLock_ReadOnly) ? read_locks_ : write_locks_);
  return kMediaSuccess;
}

int32_t PixelBuffer::Unlock(uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& count = (flags & kPixelBufferLock_ReadOnly) ? read_locks_ : write_locks_;
  // Read and write locks count apart: after Lock(0) alone, a read-only Unlock finds zero, fails
  // and leaves the write lock held.
  if (count == 0) return kMediaNotLocked;
  --count;
  return kMediaSuccess;
}

uint8_t* PixelBuffer::BaseAddressOfPlane(size_t plane) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (plane >= planes_.size() || read_locks_ + write_locks_ == 0) return nullptr;
  return storage_.data() + planes_[plane].offset;
}

void PixelBuffer::SetAttachment(const std::string& key, MediaValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachments_[key] = std::move(value);
}

bool PixelBuffer::GetAttachment(const std::string& key, MediaValue* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return false;
  *out = it->second;
  return true;
}

void PixelBuffer::RemoveAttachment(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachments_.erase(key);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::Create(int width, int height, uint32_t format, int32_t* status) {
  return Make(width, height, format, false, status);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::CreateAnySize(int width, int height, uint32_t format,
                                                                int32_t* status) {
  return Make(width, height, format, true, status);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::Make(int width, int height, uint32_t format, bool odd_sides,
                                                       int32_t* status) {
  std::vector<PixelBuffer::Plane> planes;
  size_t total = 0;
  // Run only for its verdict; the planes are thrown away. Size and format are const in the pool,
  // so CreatePixelBuffer can repeat the call without checking its result.
  if (!PixelBuffer::Layout(width, height, format, &planes, &total, 0, odd_sides)) {
    if (status) *status = PixelBuffer::IsSupportedFormat(format) ? kMediaInvalidSize : kMediaInvalidPixelFormat;
    return nullptr;
  }
  if (status) *status = kMediaSuccess;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, format, odd_sides));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::CreatePixelBuffer(int32_t* status) {
  std::vector<PixelBuffer::Plane> planes;
  size_t total = 0;
  PixelBuffer::Layout(width_, height_, format_, &planes, &total, 0, odd_sides_);
  std::vector<uint8_t> storage;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      storage = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Without idle memory the vector is empty and gets `total` zero bytes. Reused memory already has
  // that size and keeps its former pixels, so only fresh storage starts zeroed.
  if (storage.size() != total) storage.assign(total, 0);
  auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer(width_, height_, format_, std::move(planes), std::move(storage)));
  // Weak, because a shared pointer in the callback would keep the pool alive as long as the
  // buffer.
  std::weak_ptr<PixelBufferPool> weak = weak_from_this();
  buffer->recycle_ = [weak](std::vector<uint8_t> memory) {
    if (auto pool = weak.lock()) pool->Recycle(std::move(memory));
  };
  if (status) *status = kMediaSuccess;
  return buffer;
}

size_t PixelBufferPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

// Runs inside a buffer's destructor, on whichever thread drops the last reference, hence the lock.
void PixelBufferPool::Recycle(std::vector<uint8_t> storage) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(storage));
}

}  // namespace zomirel::platform

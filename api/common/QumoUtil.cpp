/*
 * Picks encode sizes for resolution codes and copies pictures between pixel buffers and one packed
 * block. packedPlanes() describes the layout: packedSize() adds its planes up, PlanesHold()
 * compares them with a real buffer, and both whole-picture copies walk them in order. A copy first
 * locks the buffer, then settles size and layout, and moves bytes last. No state is kept between
 * calls.
 */
#include "api/common/QumoUtil.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_size_string_util.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace {

struct ResolutionEntry {
  int64_t code;
  ZoSize size;
};

// Landscape sizes before alignment.
constexpr ResolutionEntry kResolutionTable[] = {
    {1, {120, 120}},   {3, {160, 160}},    {5, {270, 270}},     {7, {480, 480}},
    {50, {160, 120}},  {52, {240, 180}},   {54, {280, 210}},    {56, {320, 240}},
    {58, {400, 300}},  {60, {480, 360}},   {62, {640, 480}},    {64, {960, 720}},
    {100, {160, 90}},  {102, {256, 144}},  {104, {320, 180}},   {106, {480, 270}},
    {108, {640, 360}}, {110, {960, 540}},  {112, {1280, 720}},  {114, {1920, 1080}},
};

// Scans the table in order. A code that is not listed, such as 2, gets 640 x 360, the same base
// size as code 108.
ZoSize BaseSizeOfResolution(int64_t code) {
  for (const ResolutionEntry& entry : kResolutionTable) {
    if (entry.code == code) return entry.size;
  }
  return QumoUtil::kDefaultResolutionSize;
}

// Locked for one copy; unlocked on every way out.
class PackedCopyLock {
 public:
  // The flags are kept because the unlock has to be given the same ones as the lock.
  PackedCopyLock(platform::PixelBuffer* buffer, uint32_t flags) : buffer_(buffer), flags_(flags) {
    locked_ = buffer_->Lock(flags_) == platform::kMediaSuccess;
  }
  ~PackedCopyLock() {
    if (locked_) buffer_->Unlock(flags_);
  }
  // A copy would unlock the same buffer a second time.
  PackedCopyLock(const PackedCopyLock&) = delete;
  PackedCopyLock& operator=(const PackedCopyLock&) = delete;
  bool locked() const { return locked_; }

 private:
  // Not owned: the caller's shared pointer keeps the buffer alive while the lock exists.
  platform::PixelBuffer* buffer_;
  uint32_t flags_;
  bool locked_ = false;
};

// Whether the buffer's planes hold the packed planes, plane for plane.
bool PlanesHold(platform::PixelBuffer* buffer, const std::vector<QumoUtil::PackedPlane>& planes) {
  if (buffer->PlaneCount() != planes.size()) return false;
  for (size_t p = 0; p < planes.size(); ++p) {
    // A longer stride is fine, as the surplus is padding; a shorter one could not take a whole
    // packed row.
    if (buffer->BytesPerRowOfPlane(p) < planes[p].rowBytes) return false;
    // Must match exactly, because the copies take their row count from the buffer while the block
    // is sized from the packed rows. An extra row would run past the block.
    if (static_cast<size_t>(buffer->HeightOfPlane(p)) != planes[p].rows) return false;
  }
  return true;
}

}  // namespace

ZoSize QumoUtil::videoSizeByResolution(int64_t resolution, bool isPortrait, bool /*fixByScreenAspectRatio*/) {
  // Aligned as landscape first and swapped afterwards, so both orientations of a code have the
  // same two sides.
  ZoSize size = getAlignd16SizeWithSize(BaseSizeOfResolution(resolution));
  if (isPortrait) return ZoSize{size.height, size.width};
  return size;
}

ZoSize QumoUtil::getAlignd16SizeWithSize(ZoSize size) {
  int64_t width = 0;
  int64_t height = 0;
  AlignSizeTo16(static_cast<int64_t>(size.width), static_cast<int64_t>(size.height), &width, &height);
  return ZoSize{static_cast<double>(width), static_cast<double>(height)};
}

std::vector<QumoUtil::PackedPlane> QumoUtil::packedPlanes(uint32_t pixelFormat, int width, int height) {
  // Also keeps a negative side from turning into a huge size_t below.
  if (width <= 0 || height <= 0) return {};
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // Odd sides keep their last chroma column and row, as the buffers do.
  const size_t chromaWidth = (w + 1) / 2;
  const size_t chromaRows = (h + 1) / 2;
  switch (pixelFormat) {
    case platform::kPixelFormat_420YpCbCr8PlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8Planar:
      // A 5 x 3 picture gives planes of 5 x 3, 3 x 2 and 3 x 2, that is 15 + 6 + 6 = 27 bytes.
      return {{w, h}, {chromaWidth, chromaRows}, {chromaWidth, chromaRows}};
    case platform::kPixelFormat_420YpCbCr8BiPlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange:
      // A chroma row holds a pair of bytes per chroma column: 5 x 3 gives 6 bytes in 2 rows, again
      // 27 bytes in total.
      return {{w, h}, {chromaWidth * 2, chromaRows}};
    case platform::kPixelFormat_32BGRA:
      return {{w * 4, h}};
    default:
      return {};
  }
}

size_t QumoUtil::packedSize(uint32_t pixelFormat, int width, int height) {
  // Negative sides count as 0, so the size becomes 0 and the copy out of a buffer answers null.
  const size_t w = static_cast<size_t>(std::max(width, 0));
  const size_t h = static_cast<size_t>(std::max(height, 0));
  // ARGB has a size but no entry in packedPlanes(), so it must be handled before the fallback.
  if (pixelFormat == platform::kPixelFormat_32ARGB) return w * h * 4;
  const std::vector<PackedPlane> planes = packedPlanes(pixelFormat, width, height);
  if (planes.empty()) return w * h * 3 / 2;
  size_t total = 0;
  for (const PackedPlane& plane : planes) total += plane.rowBytes * plane.rows;
  return total;
}

std::optional<std::vector<uint8_t>> QumoUtil::copyDataFromPixelBuffer(
    const std::shared_ptr<platform::PixelBuffer>& buffer) {
  if (!buffer) return std::nullopt;
  PackedCopyLock lock(buffer.get(), platform::kPixelBufferLock_ReadOnly);
  if (!lock.locked()) return std::nullopt;
  // Filled with zeros, since this block is returned as it is when the layout does not fit.
  std::vector<uint8_t> data(packedSize(buffer->format(), buffer->width(), buffer->height()), 0);
  if (data.empty()) return std::nullopt;
  const std::vector<PackedPlane> planes = packedPlanes(buffer->format(), buffer->width(), buffer->height());
  if (!PlanesHold(buffer.get(), planes)) return data;
  uint8_t* write = data.data();
  for (size_t p = 0; p < planes.size(); ++p) {
    copyPixelBuffer2dataPtr(&write, buffer.get(), static_cast<int32_t>(p), planes[p].rowBytes);
  }
  return data;
}

bool QumoUtil::copyData(std::span<const uint8_t> data, const std::shared_ptr<platform::PixelBuffer>& buffer) {
  if (!buffer) return false;
  // No read-only flag here, as the planes are written to.
  PackedCopyLock lock(buffer.get(), 0);
  if (!lock.locked()) return false;
  // Checked before the first write, so a wrong length leaves the buffer as it was and the reads
  // below stay inside `data`.
  if (data.size() != packedSize(buffer->format(), buffer->width(), buffer->height())) return false;
  const std::vector<PackedPlane> planes = packedPlanes(buffer->format(), buffer->width(), buffer->height());
  // Nothing copied is no success.
  if (planes.empty() || !PlanesHold(buffer.get(), planes)) return false;
  const uint8_t* read = data.data();
  for (size_t p = 0; p < planes.size(); ++p) {
    // Moves on by the packed size of the plane, so the next plane starts where this one ended in
    // the block.
    read += copyData(read, buffer.get(), static_cast<int32_t>(p), planes[p].rowBytes);
  }
  return true;
}

void QumoUtil::copyPixelBuffer2dataPtr(uint8_t** write, platform::PixelBuffer* buffer, int32_t planeIndex,
                                       size_t planeWidth) {
  if (write == nullptr || *write == nullptr || buffer == nullptr || planeIndex < 0) return;
  const size_t plane = static_cast<size_t>(planeIndex);
  if (buffer->BaseAddressOfPlane(plane) == nullptr) return;
  // The write position then advances by packed rows and not by the stride, which leaves no gap
  // between planes.
  ZoCVideoUtils::copyPixelBufferAtPlane(buffer, plane, *write, planeWidth);
  *write += planeWidth * static_cast<size_t>(buffer->HeightOfPlane(plane));
}

size_t QumoUtil::copyData(const uint8_t* read, platform::PixelBuffer* buffer, int32_t planeIndex, size_t planeWidth) {
  if (read == nullptr || buffer == nullptr || planeIndex < 0) return 0;
  const size_t plane = static_cast<size_t>(planeIndex);
  uint8_t* destination = buffer->BaseAddressOfPlane(plane);
  if (destination == nullptr) return 0;
  const size_t stride = buffer->BytesPerRowOfPlane(plane);
  const size_t rows = static_cast<size_t>(buffer->HeightOfPlane(plane));
  const size_t row = std::min(planeWidth, stride);
  // The two sides step differently: with 6 packed bytes and a stride of 16, the second row goes
  // from offset 6 to offset 16. A row cut to the stride still advances the source by its full
  // width, so later rows stay in place.
  for (size_t y = 0; y < rows; ++y) std::memcpy(destination + y * stride, read + y * planeWidth, row);
  return rows * planeWidth;
}

}  // namespace zomirel::api

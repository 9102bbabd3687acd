// Pixel buffers: reference-counted images in memory, one plane per component
// group, each row padded to an aligned stride. The planes are reachable only
// between Lock and Unlock, as the platform requires, so code that forgets to
// lock fails here as it would there. Attachments carry per-buffer metadata
// (colour range, matrix) by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video/MediaTypes.h"

namespace zomirel::platform {

enum PixelFormat : uint32_t {
  kPixelFormat_420YpCbCr8BiPlanarFullRange = FourCC("420f"),   // NV12
  kPixelFormat_420YpCbCr8BiPlanarVideoRange = FourCC("420v"),  // NV12
  kPixelFormat_420YpCbCr8PlanarFullRange = FourCC("f420"),     // I420
  kPixelFormat_420YpCbCr8Planar = FourCC("y420"),              // I420
  kPixelFormat_32BGRA = FourCC("BGRA"),
  kPixelFormat_32ARGB = 0x00000020,
  kPixelFormat_16LE565 = FourCC("L565"),  // RGB 5-6-5, little-endian
};

// Lock flags.
inline constexpr uint32_t kPixelBufferLock_ReadOnly = 1;

// Rows start on this boundary, as the platform's buffers do for SIMD.
inline constexpr size_t kPixelBufferRowAlignment = 64;

class PixelBuffer {
 public:
  // Null and `*status` set for a zero size, an odd size of a 4:2:0 format or a
  // format not listed above.
  static std::shared_ptr<PixelBuffer> Create(int width, int height, uint32_t format, int32_t* status = nullptr);
  // The same with `extended_right` (even) pixels of padding after each row of
  // the picture (half as many in the chroma planes), as the platform's
  // extended-pixels attribute gives.
  static std::shared_ptr<PixelBuffer> CreateExtended(int width, int height, uint32_t format, int extended_right,
                                                     int32_t* status = nullptr);
  // As Create, with odd sides of a 4:2:0 format laid out as the platform
  // lays them out: chroma planes of ceil(w / 2) x ceil(h / 2) samples.
  static std::shared_ptr<PixelBuffer> CreateAnySize(int width, int height, uint32_t format,
                                                    int32_t* status = nullptr);
  static bool IsSupportedFormat(uint32_t format);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t format() const { return format_; }
  bool IsPlanar() const { return planes_.size() > 1; }
  size_t PlaneCount() const { return planes_.size(); }
  int WidthOfPlane(size_t plane) const;
  int HeightOfPlane(size_t plane) const;
  size_t BytesPerRowOfPlane(size_t plane) const;

  // Nested locks count; each Unlock must give the flags of its Lock.
  int32_t Lock(uint32_t flags);
  int32_t Unlock(uint32_t flags);
  // Null unless locked. A read-only lock still hands out a writable pointer
  // (as the platform does); writing through it is the caller's fault.
  uint8_t* BaseAddressOfPlane(size_t plane);

  void SetAttachment(const std::string& key, MediaValue value);
  bool GetAttachment(const std::string& key, MediaValue* out) const;
  void RemoveAttachment(const std::string& key);

 private:
  friend class PixelBufferPool;
  struct Plane {
    int width = 0;
    int height = 0;
    size_t bytes_per_row = 0;
    size_t offset = 0;
  };
  PixelBuffer(int width, int height, uint32_t format, std::vector<Plane> planes, std::vector<uint8_t> storage);
  static bool Layout(int width, int height, uint32_t format, std::vector<Plane>* planes, size_t* total,
                     int extended_right = 0, bool odd_sides = false);

  const int width_;
  const int height_;
  const uint32_t format_;
  const std::vector<Plane> planes_;
  std::vector<uint8_t> storage_;
  // Hands the storage back to a pool when the last owner lets go.
  std::function<void(std::vector<uint8_t>)> recycle_;

  mutable std::mutex mutex_;
  int read_locks_ = 0;
  int write_locks_ = 0;
  MediaDictionary attachments_;
};

// Hands out buffers of one size and format, reusing the memory of buffers
// whose owners have all let go. The pool may go first; its buffers stay valid.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> Create(int width, int height, uint32_t format, int32_t* status = nullptr);
  // Buffers as PixelBuffer::CreateAnySize makes them.
  static std::shared_ptr<PixelBufferPool> CreateAnySize(int width, int height, uint32_t format,
                                                        int32_t* status = nullptr);

  std::shared_ptr<PixelBuffer> CreatePixelBuffer(int32_t* status = nullptr);
  // Buffers' memory waiting for reuse.
  size_t IdleCount() const;
  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t format() const { return format_; }

 private:
  PixelBufferPool(int width, int height, uint32_t format, bool odd_sides)
      : width_(width), height_(height), format_(format), odd_sides_(odd_sides) {}
  static std::shared_ptr<PixelBufferPool> Make(int width, int height, uint32_t format, bool odd_sides,
                                               int32_t* status);
  void Recycle(std::vector<uint8_t> storage);

  const int width_;
  const int height_;
  const uint32_t format_;
  const bool odd_sides_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> idle_;
};

}  // namespace zomirel::platform

// Block buffers: a run of bytes that either owns its memory or wraps memory
// someone else owns (released through the callback given, once, when the
// last owner lets go).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zomirel::platform {

class BlockBuffer {
 public:
  using Release = std::function<void(const uint8_t* data, size_t length)>;

  static std::shared_ptr<BlockBuffer> CreateWithCopy(const uint8_t* data, size_t length);
  static std::shared_ptr<BlockBuffer> CreateOwning(std::vector<uint8_t> bytes);
  // Null for a null pointer with a non-zero length.
  static std::shared_ptr<BlockBuffer> CreateWrapping(const uint8_t* data, size_t length, Release release);

  ~BlockBuffer();
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  size_t DataLength() const { return length_; }
  const uint8_t* Data() const { return data_; }
  bool IsWrapping() const { return static_cast<bool>(release_); }
  // False when the range runs past the end.
  bool CopyDataBytes(size_t offset, size_t length, uint8_t* destination) const;

 private:
  BlockBuffer() = default;
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  Release release_;
};

}  // namespace zomirel::platform

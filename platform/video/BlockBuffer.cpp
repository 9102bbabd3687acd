/*
 * Holds a run of bytes behind one pointer and length, whether the buffer owns the memory or
 * borrows it; the destructor hands borrowed memory back through the release callback.
 */
#include "platform/video/BlockBuffer.h"

#include <cstring>
#include <utility>

namespace zomirel::platform {

std::shared_ptr<BlockBuffer> BlockBuffer::CreateWithCopy(const uint8_t* data, size_t length) {
  if (!data && length) return nullptr;
  return CreateOwning(std::vector<uint8_t>(data, data + length));
}

std::shared_ptr<BlockBuffer> BlockBuffer::CreateOwning(std::vector<uint8_t> bytes) {
  std::shared_ptr<BlockBuffer> buffer(new BlockBuffer());
  buffer->owned_ = std::move(bytes);
  // Taken after the move, so that the pointer refers to the vector the buffer keeps.
  buffer->data_ = buffer->owned_.data();
  buffer->length_ = buffer->owned_.size();
  return buffer;
}

std::shared_ptr<BlockBuffer> BlockBuffer::CreateWrapping(const uint8_t* data, size_t length, Release release) {
  if (!data && length) return nullptr;
  std::shared_ptr<BlockBuffer> buffer(new BlockBuffer());
  buffer->data_ = data;
  buffer->length_ = length;
  // A missing callback becomes an empty one, because IsWrapping tells wrapped buffers by release_
  // being set.
  buffer->release_ = release ? std::move(release) : [](const uint8_t*, size_t) {};
  return buffer;
}

BlockBuffer::~BlockBuffer() {
  if (release_) release_(data_, length_);
}

bool BlockBuffer::CopyDataBytes(size_t offset, size_t length, uint8_t* destination) const {
  // The offset is checked first so that the subtraction cannot wrap: of 10 bytes, offset 8 leaves
  // 2, and a length of 3 fails.
  if (offset > length_ || length > length_ - offset || (!destination && length)) return false;
  if (length) std::memcpy(destination, data_ + offset, length);
  return true;
}

}  // namespace zomirel::platform

/*
 * Appends and consumes big-endian integers and raw bytes in one contiguous storage, owned or
 * attached. The unread bytes are the length_ bytes from offset_ on: writes go behind them after
 * EnsureSpace has made room, and reads take from their front and advance through Skip. Growth
 * moves the unread bytes to the start of a new owned array, so a pointer from Data() must be
 * fetched again after a write. There is no lock; a stream shared between threads needs one from
 * its users.
 */
#include "basic/utils/ZoCByteStream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

constexpr uint64_t kMaxStorage = std::numeric_limits<uint32_t>::max();

}  // namespace

ZoCByteStream::ZoCByteStream() = default;

ZoCByteStream::ZoCByteStream(uint32_t n) {
  // The largest 32-bit value is refused because n + 1 would wrap to 0 in capacity_. The stream
  // then stays empty, without storage.
  if (n >= kMaxStorage) {
    ZOC_LOGE("stream of %u bytes does not fit 32-bit sizes", n);
    return;
  }
  owned_ = std::make_unique_for_overwrite<uint8_t[]>(uint64_t{n} + 1);
  data_ = owned_.get();
  capacity_ = n + 1;
}

ZoCByteStream::ZoCByteStream(const void* bytes, uint32_t n) { Assign(bytes, n); }

ZoCByteStream::ZoCByteStream(const ZoCByteStream& other) { *this = other; }

ZoCByteStream& ZoCByteStream::operator=(const ZoCByteStream& other) {
  if (this == &other) return *this;
  // Copying from Data() drops the consumed bytes, so the copy starts at offset 0 and owns its
  // bytes even when the source is attached.
  Assign(other.Data(), other.length_);
  return *this;
}

ZoCByteStream::ZoCByteStream(ZoCByteStream&& other) noexcept { *this = std::move(other); }

ZoCByteStream& ZoCByteStream::operator=(ZoCByteStream&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  // The raw pointer stays valid because moving owned_ does not relocate the array. An attached
  // stream moves as attached, and Forget then keeps the source from pointing at the same bytes.
  data_ = other.data_;
  owned_ = std::move(other.owned_);
  length_ = other.length_;
  offset_ = other.offset_;
  capacity_ = other.capacity_;
  attached_ = other.attached_;
  other.Forget();
  return *this;
}

ZoCByteStream::~ZoCByteStream() = default;

// Clears the view without freeing anything, so owned_ must already be released or moved away.
void ZoCByteStream::Forget() {
  data_ = nullptr;
  length_ = 0;
  offset_ = 0;
  capacity_ = 0;
  attached_ = false;
}

void ZoCByteStream::Reset() {
  owned_.reset();
  Forget();
}

void ZoCByteStream::Assign(const void* bytes, uint32_t n) {
  // Empty input leaves a stream with no storage at all, not even the spare byte.
  if (bytes == nullptr || n == 0) {
    Reset();
    return;
  }
  if (n >= kMaxStorage) {
    ZOC_LOGE("stream of %u bytes does not fit 32-bit sizes", n);
    Reset();
    return;
  }
  // Copied before the old storage goes, so the bytes may come from it.
  auto storage = std::make_unique<uint8_t[]>(uint64_t{n} + 1);
  std::memcpy(storage.get(), bytes, n);
  Reset();
  owned_ = std::move(storage);
  data_ = owned_.get();
  length_ = n;
  capacity_ = n + 1;
}

void ZoCByteStream::AttachForRead(const void* bytes, uint32_t n) {
  Reset();
  // Read-only use: no write reaches attached storage without growing first,
  // and EnsureSpace never has room at capacity == length.
  data_ = static_cast<uint8_t*>(const_cast<void*>(bytes));
  length_ = bytes ? n : 0;
  capacity_ = bytes ? n : 0;
  attached_ = bytes != nullptr;
}

// Writing starts at the first byte, since Reset left length_ at 0. Because EnsureSpace keeps a
// byte spare, 16 attached bytes take 15 written ones; one more moves the stream to owned storage.
void ZoCByteStream::AttachForWrite(void* bytes, uint32_t n) {
  Reset();
  data_ = static_cast<uint8_t*>(bytes);
  capacity_ = bytes ? n : 0;
  attached_ = bytes != nullptr;
}

uint32_t ZoCByteStream::FreeSpace() const {
  // The sum is 64-bit so that it cannot wrap. The result includes the spare byte: a write stays in
  // the current storage only when it is shorter than this.
  uint64_t used = uint64_t{offset_} + length_;
  return used < capacity_ ? static_cast<uint32_t>(capacity_ - used) : 0;
}

bool ZoCByteStream::IsAttachedTo(const void* storage) const {
  // Compares the start of the storage, not Data(), so reading does not change the answer, while
  // growth does by clearing attached_.
  return attached_ && storage != nullptr && std::equal_to<const void*>()(data_, storage);
}

bool ZoCByteStream::EnsureSpace(uint64_t needed) {
  // Space before offset_ is not reused in place. With capacity 8, offset 6 and length 2, writing 4
  // more needs 6 but has room for 2, so the stream moves to 12 bytes at offset 0.
  uint64_t room = capacity_ > offset_ ? capacity_ - offset_ : 0;
  // Strict: one byte always stays spare beyond the written bytes.
  if (room > needed) return true;
  // Doubling is capped at the 32-bit limit, and a cap that no longer exceeds the need is the
  // failure case. Callers pass at least 1, as 0 would also fail here.
  uint64_t new_capacity = std::min(needed * 2, kMaxStorage);
  if (new_capacity <= needed) {
    ZOC_LOGE("stream cannot grow to %llu bytes", static_cast<unsigned long long>(needed));
    return false;
  }
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(new_capacity);
  if (length_ > 0) std::memcpy(storage.get(), data_ + offset_, length_);
  // Attached storage is left to its owner; from here the stream owns its bytes.
  owned_ = std::move(storage);
  data_ = owned_.get();
  offset_ = 0;
  capacity_ = static_cast<uint32_t>(new_capacity);
  attached_ = false;
  return true;
}

bool ZoCByteStream::WriteUInt8(uint8_t v) { return WriteBytes(&v, 1); }

bool ZoCByteStream::WriteUInt16BE(uint16_t v) {
  uint8_t b[2];
  PutUInt16BE(b, v);
  return WriteBytes(b, sizeof(b));
}

bool ZoCByteStream::WriteUInt32BE(uint32_t v) {
  uint8_t b[4];
  PutUInt32BE(b, v);
  return WriteBytes(b, sizeof(b));
}

bool ZoCByteStream::WriteUInt64BE(uint64_t v) {
  uint8_t b[8];
  PutUInt64BE(b, v);
  return WriteBytes(b, sizeof(b));
}

bool ZoCByteStream::WriteBytes(const void* bytes, uint32_t n) {
  if (bytes == nullptr || n == 0) return true;
  const auto* src = static_cast<const uint8_t*>(bytes);
  std::unique_ptr<uint8_t[]> keep;
  if (owned_) {
    // Growing frees the owned storage; bytes taken from it are copied first.
    std::less_equal<const uint8_t*> le;
    std::less<const uint8_t*> lt;
    // Tests where the source starts against the whole owned array, consumed and spare bytes
    // included.
    if (le(owned_.get(), src) && lt(src, owned_.get() + capacity_)) {
      keep = std::make_unique_for_overwrite<uint8_t[]>(n);
      std::memcpy(keep.get(), src, n);
      src = keep.get();
    }
  }
  // Widened before adding so that a huge n cannot wrap and pass as a small need. On failure the
  // stream is unchanged.
  if (!EnsureSpace(uint64_t{length_} + n)) return false;
  // The copy above covers owned storage only; a source inside attached storage may overlap the
  // target, hence memmove.
  std::memmove(data_ + offset_ + length_, src, n);
  length_ += n;
  return true;
}

bool ZoCByteStream::CommitWrite(uint32_t n) {
  if (n == 0) return true;
  // Expects n below FreeSpace(), so that the bytes already written stay where they are: growth
  // carries over only those counted in length_.
  if (!EnsureSpace(uint64_t{length_} + n)) return false;
  length_ += n;
  return true;
}

uint8_t ZoCByteStream::ReadUInt8() {
  if (length_ < 1) return 0;
  uint8_t v = data_[offset_];
  Skip(1);
  return v;
}

uint16_t ZoCByteStream::ReadUInt16BE() {
  if (length_ < 2) return 0;
  uint16_t v = GetUInt16BE(data_ + offset_);
  Skip(2);
  return v;
}

uint32_t ZoCByteStream::ReadUInt32BE() {
  if (length_ < 4) return 0;
  uint32_t v = GetUInt32BE(data_ + offset_);
  Skip(4);
  return v;
}

uint64_t ZoCByteStream::ReadUInt64BE() {
  if (length_ < 8) return 0;
  uint64_t v = GetUInt64BE(data_ + offset_);
  Skip(8);
  return v;
}

uint32_t ZoCByteStream::Skip(uint32_t n) {
  // Past the unread bytes the offset would leave the storage.
  uint32_t count = std::min(n, length_);
  // offset_ + length_ stays the same, so consuming neither gains free space nor shifts the
  // position of the next write.
  offset_ += count;
  length_ -= count;
  return count;
}

// The result is not null; with nothing unread it is an empty stream.
std::unique_ptr<ZoCByteStream> ZoCByteStream::ReadStream(uint32_t n) {
  auto out = std::make_unique<ZoCByteStream>();
  ReadInto(n, out.get());
  return out;
}

void ZoCByteStream::ReadInto(uint32_t n, ZoCByteStream* stream) {
  uint32_t count = std::min(n, length_);
  if (stream == nullptr) {
    Skip(count);
    return;
  }
  // Assign copies before it lets go of old storage, so stream == this works.
  const uint8_t* from = Data();
  // Skip only moves the counters, so `from` stays valid. It must run before Assign: with stream ==
  // this, a later Skip would consume the new content. Reading 4 of 10 bytes into itself leaves
  // just those 4.
  Skip(count);
  stream->Assign(from, count);
}

void ZoCByteStream::PutUInt16BE(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

void ZoCByteStream::PutUInt32BE(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // Shifts of 24, 16, 8 and 0 store 0x01020304 as 01 02 03 04. Working by bytes makes the result
  // independent of host byte order and of the alignment of p.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void ZoCByteStream::PutUInt64BE(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint16_t ZoCByteStream::GetUInt16BE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ZoCByteStream::GetUInt32BE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so the first byte ends as the highest,
  // mirroring PutUInt32BE.
  for (int i = 0; i < 4; ++i) v = (v << 8) | b[i];
  return v;
}

uint64_t ZoCByteStream::GetUInt64BE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace zomirel

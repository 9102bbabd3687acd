/*
 * Queues the bytes of incoming frames in one byte ring and hands them back cut to whatever length
 * the reader asks for. The first write that carries data creates the ring, and later writes
 * enlarge it while it is below max_size_. A single format record, replaced on each write, is
 * stamped on the frames read out and also converts milliseconds to bytes, so the millisecond calls
 * yield nothing until a write has supplied rate, channels and bits. Clear drops the ring but
 * leaves that format in place.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"

#include <algorithm>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr const char* kAudioFrameRingBufferTag = "AudioEngine:Device";

// Attaching null releases a buffer the frame owned, and copying from a default frame resets its
// information, so a refused read leaves nothing of the previous frame behind.
void MakeEmpty(AudioFrame& frame) {
  const AudioFrame empty;
  frame.SetBuffer(nullptr, 0, false);
  frame.CopyInfoFrom(empty);
}
}  // namespace

AudioFrameRingBuffer::AudioFrameRingBuffer(int32_t min_size, int32_t max_size)
    : min_size_(min_size), max_size_(max_size) {}

AudioFrameRingBuffer::~AudioFrameRingBuffer() { Clear(); }

// Twice the need, held between the two limits: 30000 gives 60000, while 200000 gives 400000 and is
// cut to 211680. The result can therefore be smaller than n. Doubling is done in 64 bits so that a
// large n cannot overflow before the cut.
int32_t AudioFrameRingBuffer::CalcRingSize(int32_t n) const {
  if (n < 1) return 0;
  const int64_t twice = 2 * static_cast<int64_t>(n);
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(twice, min_size_), max_size_));
}

int32_t AudioFrameRingBuffer::RingSize() const {
  return ring_ == nullptr ? 0 : static_cast<int32_t>(ring_->element_count);
}

bool AudioFrameRingBuffer::CreateWebRTCRingBufferIfNone(int32_t n) {
  if (ring_ != nullptr) return true;
  if (n <= 0) return false;
  const int32_t size = CalcRingSize(n);
  if (size == 0) return false;
  const int32_t result = ZoCWebRtc_CreateBuffer(&ring_, static_cast<size_t>(size), 1);
  if (result != 0 || ZoCWebRtc_InitBuffer(ring_) != 0) {
    // A ring that was allocated but not initialised is released and the pointer reset, so the next
    // write tries again from scratch.
    if (ring_ != nullptr) ZoCWebRtc_FreeBuffer(ring_);
    ring_ = nullptr;
    ZOC_LOGW("%s create WebRTC ring buffer for AudioFrameRingBuffer failed[error code:%d]", kAudioFrameRingBufferTag, result);
    return false;
  }
  return true;
}

// Sizes the new ring for the queued bytes plus the incoming ones: 31920 queued and 30000 arriving
// give CalcRingSize(61920) = 123840.
void AudioFrameRingBuffer::ExpandIfNeeded(int32_t n) {
  if (n == 0 || ring_ == nullptr) return;
  if (ZoCWebRtc_available_write(ring_) >= static_cast<size_t>(n)) return;
  const auto readable = static_cast<int32_t>(ZoCWebRtc_available_read(ring_));
  const int32_t size = CalcRingSize(readable == 0 ? n : n + readable);
  if (size <= RingSize()) return;  // already at the maximum: the write keeps what fits
  if (readable == 0) {
    if (ZoCWebRtc_ResizeBuffer(ring_, static_cast<size_t>(size), 1) != 0) {
      ZOC_LOGW("%s resize ring buffer for AudioFrameRingBuffer failed[size:%d]", kAudioFrameRingBufferTag, size);
    }
    return;
  }
  // Lay the queued bytes out again from the read position of a larger ring.
  AudioFrame queued;
  void* data = nullptr;
  const size_t read = ZoCWebRtc_ReadBuffer(ring_, &data, nullptr, static_cast<size_t>(readable));
  AudioFrame view;
  // The view only borrows the ring's bytes, so they are copied into queued before the resize
  // touches that storage.
  view.SetBuffer(static_cast<uint8_t*>(data), static_cast<int32_t>(read), false);
  if (!queued.CopyFrom(view)) {
    ZOC_LOGW("%s copy of queued audio failed[bytes:%d]", kAudioFrameRingBufferTag, readable);
    return;
  }
  if (ZoCWebRtc_ResizeBuffer(ring_, static_cast<size_t>(size), 1) != 0) {
    // The old ring is still whole: put the queued bytes back where they were.
    ZoCWebRtc_MoveReadPtr(ring_, -static_cast<int32_t>(read));
    ZOC_LOGW("%s resize ring buffer for AudioFrameRingBuffer failed[size:%d]", kAudioFrameRingBufferTag, size);
    return;
  }
  // A ring that had wrapped is laid out flat again from position 0.
  ZoCWebRtc_InitBuffer(ring_);
  ZoCWebRtc_WriteBuffer(ring_, queued.buffer, static_cast<size_t>(queued.data_size));
}

void AudioFrameRingBuffer::WriteFrame(const AudioFrame& frame) {
  // The format is taken before the data check, so a frame without bytes still updates it.
  format_.CopyInfoFrom(frame);
  if (frame.buffer == nullptr || frame.data_size < 1) return;
  if (!CreateWebRTCRingBufferIfNone(frame.data_size)) return;
  ExpandIfNeeded(frame.data_size);
  ZoCWebRtc_WriteBuffer(ring_, frame.buffer, static_cast<size_t>(frame.data_size));
}

int32_t AudioFrameRingBuffer::AvailableReadBytes() const {
  return static_cast<int32_t>(ZoCWebRtc_available_read(ring_));
}

int32_t AudioFrameRingBuffer::AvailableFrameCount(int32_t frame_bytes) const {
  if (frame_bytes == 0) return 0;
  return AvailableReadBytes() / frame_bytes;
}

// Hands out a whole frame or nothing: with 150 bytes queued and 100 requested, the first call
// succeeds and the second is refused with 50 left.
bool AudioFrameRingBuffer::ReadFrame(int32_t frame_bytes, AudioFrame& out) {
  MakeEmpty(out);
  if (frame_bytes <= 0 || AvailableFrameCount(frame_bytes) < 1) return false;
  void* data = nullptr;
  const size_t read = ZoCWebRtc_ReadBuffer(ring_, &data, nullptr, static_cast<size_t>(frame_bytes));
  if (read == 0 || data == nullptr) return false;
  out.SetBuffer(static_cast<uint8_t*>(data), static_cast<int32_t>(read), false);
  out.CopyInfoFrom(format_);
  // The stored format describes the last frame written; these two describe
  // the frame handed out.
  out.frame_size_byte = static_cast<int32_t>(read);
  // Bits below 8 would make bits / 8 zero, and so the divisor. For 16-bit stereo, 3840 bytes / (2
  // * 2) gives 960 samples.
  if (format_.channels > 0 && format_.bits >= 8) {
    out.samples_per_channel = static_cast<int32_t>(read) / (format_.channels * (format_.bits / 8));
  }
  return true;
}

// The first factor is widened, which carries the whole product in 64 bits. 20 ms of 48 kHz 16-bit
// stereo is 20 * 2 * 2 * 48000 / 1000 = 3840. An unset format gives 0, which the counting and
// reading methods treat as no frame.
int32_t AudioFrameRingBuffer::FrameBytesInMs(int32_t ms) const {
  const int64_t product = static_cast<int64_t>(ms) * format_.channels * (format_.bits / 8) * format_.sample_rate;
  if (product > -1000 && product < 1000) return 0;
  return static_cast<int32_t>(product / 1000);
}

int32_t AudioFrameRingBuffer::AvailableFrameCountInMs(int32_t ms) const {
  return AvailableFrameCount(FrameBytesInMs(ms));
}

bool AudioFrameRingBuffer::ReadFrameInMs(int32_t ms, AudioFrame& out) { return ReadFrame(FrameBytesInMs(ms), out); }

// Frames handed out by ReadFrame point into this ring and must not be used afterwards. Resetting
// the pointer lets the next write create a ring sized for itself.
void AudioFrameRingBuffer::Clear() {
  if (ring_ != nullptr) ZoCWebRtc_FreeBuffer(ring_);
  ring_ = nullptr;
}

}  // namespace zomirel::audio

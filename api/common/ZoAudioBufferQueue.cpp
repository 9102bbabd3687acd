/*
 * Cuts timed audio input into fixed-size blocks and does the time arithmetic for their stamps. A
 * sample buffer is first reduced to one channel in a private copy, then goes through the record
 * form of push, which appends its bytes to dataBuf_ and its length and time to timeRangeArray_.
 * Full blocks move to queue_, from which pop takes them in order. The bytes and the time ranges
 * must shrink together, or later blocks get wrong times.
 */
#include "api/common/ZoAudioBufferQueue.h"

#include <algorithm>
#include <numeric>

namespace zomirel::api {

using platform::MediaTime;

MediaTime AddMediaTime(const MediaTime& time, int64_t value, int32_t timescale) {
  if (!time.IsValid() || time.IsIndefinite() || timescale <= 0) return time;
  const int64_t a = time.timescale;
  const int64_t b = timescale;
  // A common scale keeps the sum exact: 1/1000 + 2048/88200 share 441000, giving 441 + 10240 =
  // 10681/441000.
  const int64_t common = std::lcm(a, b);
  if (common <= INT32_MAX) {
    return MediaTime::Make(time.value * (common / a) + value * (common / b), static_cast<int32_t>(common));
  }
  // Scales too far apart to share one: keep the finer one and round.
  if (a >= b) {
    // Adding half a unit away from zero makes the truncating cast round to nearest. At a scale of
    // 1000000000, 2048/88200 s adds 23219955 units.
    const double added = static_cast<double>(value) * static_cast<double>(a) / static_cast<double>(b);
    return MediaTime::Make(time.value + static_cast<int64_t>(added + (added < 0 ? -0.5 : 0.5)), time.timescale);
  }
  const double scaled = static_cast<double>(time.value) * static_cast<double>(b) / static_cast<double>(a);
  return MediaTime::Make(static_cast<int64_t>(scaled + (scaled < 0 ? -0.5 : 0.5)) + value, timescale);
}

int CompareMediaTime(const MediaTime& a, const MediaTime& b) {
  // Cross-multiplying avoids division, and 128 bits hold the product of a 64-bit value and a
  // 32-bit scale. 1/2 against 500/1000 compares 1000 with 1000.
  const __int128 left = static_cast<__int128>(a.IsValid() ? a.value : 0) * (b.IsValid() ? b.timescale : 1);
  const __int128 right = static_cast<__int128>(b.IsValid() ? b.value : 0) * (a.IsValid() ? a.timescale : 1);
  return left < right ? -1 : (left > right ? 1 : 0);
}

MyAudioBuffer::MyAudioBuffer(const uint8_t* data, size_t size, MediaTime time)
    : bytes_(data, data + size), time_(time) {}

MyAudioBuffer::MyAudioBuffer(const AudioBufferRecord& record, MediaTime time)
    : MyAudioBuffer(record.data, record.data ? record.byteSize : 0, time) {}

// The block's start time stays; its duration grows with the bytes.
void MyAudioBuffer::appendAudioBuffer(const AudioBufferRecord& record) {
  if (record.data == nullptr) return;
  bytes_.insert(bytes_.end(), record.data, record.data + record.byteSize);
}

ZoAudioBufferQueue::ZoAudioBufferQueue(const platform::AudioStreamBasicDescription& asbd) : asbd_(asbd) {
  dataBuf_.reserve(2 * 44100);
}

void ZoAudioBufferQueue::push(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample || !sample->GetDataBuffer() || !sample->GetFormatDescription()) return;
  const platform::AudioStreamBasicDescription* desc = sample->GetFormatDescription()->GetStreamBasicDescription();
  if (desc == nullptr) return;
  const auto& block = sample->GetDataBuffer();
  MediaTime pts = sample->GetPresentationTimeStamp();
  std::vector<uint8_t> bytes(block->Data(), block->Data() + block->DataLength());
  const uint32_t byteSize = static_cast<uint32_t>(bytes.size());

  const bool swap = desc->format_id != platform::kAudioFormatLinearPCM ||
                    (desc->format_flags & platform::kAudioFormatFlagIsBigEndian) != 0;
  if (swap) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
  if (desc->channels_per_frame >= 2 && desc->bits_per_channel == 16 && byteSize >= 2) {
    // The first channel of interleaved samples, packed at the front.
    for (size_t k = 0; k < byteSize / 2; k += 2) {
      bytes[k] = bytes[2 * k];
      bytes[k + 1] = bytes[2 * k + 1];
    }
  }
  if (desc->sample_rate != asbd_.sample_rate) return;
  // The full byte size goes along with the channel count, since the record form divides by it: 8
  // stereo bytes leave the 4 packed ones.
  push(AudioBufferRecord{desc->channels_per_frame, byteSize, bytes.data()}, pts);
}

void ZoAudioBufferQueue::push(const AudioBufferRecord& record, MediaTime time) {
  if (record.data == nullptr || record.channels == 0) return;
  const uint32_t n = record.byteSize / record.channels;
  // The range must be added before any block is cut, as findBestMatch reads it.
  timeRangeArray_.push_back(MyBufferRange{n, time});
  dataBuf_.insert(dataBuf_.end(), record.data, record.data + n);
  size_t taken = 0;
  while (dataBuf_.size() - taken >= kBlockBytes) {
    const MediaTime t = findBestMatch(kBlockBytes);
    queue_.push_back(std::make_shared<MyAudioBuffer>(dataBuf_.data() + taken, kBlockBytes, t));
    taken += kBlockBytes;
  }
  // One erase after the loop moves the remainder once: 5000 bytes give two blocks and leave 904.
  if (taken > 0) dataBuf_.erase(dataBuf_.begin(), dataBuf_.begin() + static_cast<std::ptrdiff_t>(taken));
}

std::shared_ptr<MyAudioBuffer> ZoAudioBufferQueue::pop() {
  if (queue_.empty()) return nullptr;
  std::shared_ptr<MyAudioBuffer> first = std::move(queue_.front());
  queue_.pop_front();
  return first;
}

MediaTime ZoAudioBufferQueue::findBestMatch(uint64_t bytes) {
  MediaTime result = MediaTime::Make(0, 1);
  if (bytes == 0 || timeRangeArray_.empty()) return result;
  while (true) {
    MyBufferRange& range = timeRangeArray_.front();
    result = range.time;
    // With ranges of 1000 and 3000 bytes, a request for 2048 uses up the first and 1048 of the
    // second. It returns the second's start and leaves 1952 bytes, with the time moved on by
    // 1048/88200 s.
    if (range.length > bytes) {
      range.length -= bytes;
      range.time = AddMediaTime(range.time, static_cast<int64_t>(bytes), MyAudioBuffer::kBytesPerSecond);
      return result;
    }
    bytes -= range.length;
    timeRangeArray_.pop_front();
    if (bytes == 0 || timeRangeArray_.empty()) return result;
  }
}

// All three containers are emptied together so that the remaining ranges still match the pending
// bytes.
void ZoAudioBufferQueue::clear() {
  queue_.clear();
  timeRangeArray_.clear();
  dataBuf_.clear();
}

}  // namespace zomirel::api

/*
 * Passes each captured frame either through a converter or straight on in chunks, and both paths
 * end in DeliverToCallback. On the converter path this object is the converter's sink, so
 * OnAudioFrame is called from within PushFrame while OnCaptureData still holds mutex_. Where both
 * locks are needed, mutex_ is taken before callback_mutex_.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/FormattedCaptureDataCallbacker.h"

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr const char* kName = "FormattedCaptureDataCallbacker SetCallbackFormat";
constexpr int32_t kChunkMs = 20;
}  // namespace

FormattedCaptureDataCallbacker::FormattedCaptureDataCallbacker() = default;
FormattedCaptureDataCallbacker::~FormattedCaptureDataCallbacker() = default;

void FormattedCaptureDataCallbacker::SetCallback(std::weak_ptr<AudioFrameCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

void FormattedCaptureDataCallbacker::SetCallbackFormat(uint32_t sample_rate, uint32_t channels, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  format_.Set(sample_rate, channels, length);
  if (format_.IsInvalid()) {
    // Set has already turned the unsupported values into 0, so the warning is built from the
    // arguments to show what was asked for.
    DataCallbackFormat asked;
    asked.sample_rate = sample_rate;
    asked.channels = channels;
    asked.length = length;
    ZOC_LOGW("%s %s invalid format!", kName, asked.Describe().c_str());
  }
}

DataCallbackFormat FormattedCaptureDataCallbacker::format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

void FormattedCaptureDataCallbacker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops the audio buffered in the converter but keeps format_, so the next captured frame builds
  // a new converter for the same target.
  converter_.reset();
}

// Must not lock mutex_: the converter calls this while OnCaptureData holds it.
void FormattedCaptureDataCallbacker::OnAudioFrame(AudioFrame& frame) { DeliverToCallback(frame); }

void FormattedCaptureDataCallbacker::DeliverToCallback(AudioFrame& frame) {
  std::shared_ptr<AudioFrameCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // The shared pointer keeps the callback alive during the call, which is made after
    // callback_mutex_ is released.
    callback = callback_.lock();
  }
  if (callback) callback->OnAudioFrame(frame);
}

void FormattedCaptureDataCallbacker::OnCaptureData(AudioFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  {
    std::lock_guard<std::mutex> callback_lock(callback_mutex_);
    if (callback_.expired()) return;
  }
  if (format_.IsInvalid()) {
    converter_.reset();
  } else if (!converter_ || !(converter_->target() == format_)) {
    // A changed target means a new converter, and audio still buffered in the old one goes with
    // it.
    converter_ = PCMFormatConverter::Create(format_, this, true, kName);
  }
  if (converter_ && converter_->NeedConvert(DataCallbackFormat::FromAudioFrame(*frame))) {
    converter_->PushFrame(*frame);
    // At most one frame is taken for each captured frame. If 20 ms of target audio yields two 10
    // ms frames, the second waits for the next call.
    if (converter_->AvailableFrameCount() > 0) {
      AudioFrame written_back;
      converter_->PopFrame(written_back);
      frame->CopyFrom(written_back);
    } else {
      frame->data_size = 0;
    }
    return;
  }
  DeliverInChunks(*frame);
}

void FormattedCaptureDataCallbacker::DeliverInChunks(AudioFrame& frame) {
  const int64_t per_second = static_cast<int64_t>(frame.sample_rate) * frame.channels;
  const auto chunk = static_cast<int32_t>(per_second * 2 * kChunkMs / 1000);
  // Below 25 samples per second the chunk would be 0 bytes and the modulo would divide by zero.
  // For 48 kHz stereo a chunk is 96000 * 2 * 20 / 1000 = 3840 bytes, so a frame of 1920 or 5760
  // bytes goes out whole.
  if (per_second < 25 || chunk <= 0 || frame.data_size % chunk != 0) {
    DeliverToCallback(frame);
    return;
  }
  for (int32_t i = 0; i * chunk < frame.data_size; ++i) {
    AudioFrame part;
    part.CopyInfoFrom(frame);
    part.SetBuffer(frame.buffer + static_cast<ptrdiff_t>(i) * chunk, chunk, false);
    part.timestamp_ms = frame.timestamp_ms + static_cast<uint32_t>(kChunkMs * i);
    // The chunk describes itself, not the whole captured frame.
    if (frame.channels > 0) part.samples_per_channel = chunk / 2 / frame.channels;
    DeliverToCallback(part);
  }
}

}  // namespace zomirel::audio

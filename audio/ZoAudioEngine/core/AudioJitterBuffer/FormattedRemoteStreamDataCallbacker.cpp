/*
 * Passes incoming PCM frames on to a weakly held callback. OnFrame sends a frame straight to
 * Deliver when no converter exists; otherwise it pushes the frame into the converter, whose output
 * comes back through OnAudioFrame to the same Deliver.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/FormattedRemoteStreamDataCallbacker.h"

namespace zomirel {
namespace {
constexpr const char* kName = "FormattedRemoteStreamDataCallbacker SetCallbackFormat";
}  // namespace

void FormattedRemoteStreamDataCallbacker::SetCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) {
  callback_ = std::move(callback);
  if (callback_.expired()) converter_.reset();
}

void FormattedRemoteStreamDataCallbacker::SetCallbackFormat(uint64_t format, int32_t samples_per_call) {
  const auto rate = static_cast<uint32_t>(format & 0xffffffffu);
  // For example, (1 << 32) | 16000 asks for 16 kHz mono, while a plain 16000 has a zero high half
  // and asks for stereo.
  const uint32_t high = static_cast<uint32_t>(format >> 32);
  const uint32_t channels = high == 0 ? 2 : high;
  audio::DataCallbackFormat wanted;
  wanted.Set(rate, channels, samples_per_call < 0 ? 0 : static_cast<uint32_t>(samples_per_call));
  // Repeating the current format keeps the existing converter instead of replacing it.
  if (converter_ && format_ == wanted) return;
  format_ = wanted;
  converter_ = audio::PCMFormatConverter::Create(format_, this, false, kName);
}

void FormattedRemoteStreamDataCallbacker::OnFrame(AudioFrame& frame) {
  if (callback_.expired() || frame.buffer == nullptr || frame.data_size <= 0) return;
  if (!converter_) {
    Deliver(frame);
    return;
  }
  converter_->PushFrame(frame);
}

void FormattedRemoteStreamDataCallbacker::Deliver(AudioFrame& frame) {
  if (auto callback = callback_.lock()) callback->OnRemoteAudioStreamData(frame, user_id_);
}

}  // namespace zomirel

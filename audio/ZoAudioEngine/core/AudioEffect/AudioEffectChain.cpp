/*
 * Runs audio frames through optional effects and turns changed lengths back into fixed ones. The
 * chain owns the effectors and the re-cut buffer, and its mutex lets settings change on one thread
 * while Process runs on another. The controller sits in front of it, keeps the wanted settings and
 * passes them on once sample rate and channel count are known, so effects may be chosen before the
 * first audio arrives. Functions ending in Locked expect the caller to hold mutex_, which is not
 * recursive.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffectChain.h"

#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

namespace zomirel::audio {
namespace {

// An explicit byte size in the frame wins. Otherwise 20 ms of 16-bit mono at 48000 Hz gives 48000
// * 16 * 20 / 1000 / 8 = 1920 bytes.
int32_t NominalBytes(const AudioFrame& frame) {
  if (frame.frame_size_desc_byte && frame.frame_size_byte > 0) return frame.frame_size_byte;
  return ((frame.channels * frame.sample_rate * frame.bits * frame.frame_size_ms) / 1000) / 8;
}

}  // namespace

AudioEffectChain::AudioEffectChain()
    : recut_(std::make_unique<AudioFrameRingBuffer>(kRecutMinBytes, kRecutMaxBytes)) {}

AudioEffectChain::~AudioEffectChain() = default;

void AudioEffectChain::SetReverbType(int32_t type, int32_t sample_rate, int32_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  reverb_.reset();
  if (type != 0) reverb_ = CreateAudioReverbEffector(type, sample_rate, channels);
}

void AudioEffectChain::SetVoiceChangerType(int32_t type, int32_t sample_rate, int32_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  voice_changer_.reset();
  if (type != 0) voice_changer_ = CreateAudioVoiceChangerEffector(type, sample_rate, channels);
}

void AudioEffectChain::SetSpeedRate(int32_t sample_rate, int32_t channels, float speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  speed_ = speed;
  UpdateSpeedPitchLocked(sample_rate, channels, true);
}

void AudioEffectChain::SetPitch(int32_t sample_rate, int32_t channels, float pitch) {
  std::lock_guard<std::mutex> lock(mutex_);
  pitch_ = pitch;
  UpdateSpeedPitchLocked(sample_rate, channels, false);
}

void AudioEffectChain::UpdateSpeedPitchLocked(int32_t sample_rate, int32_t channels, bool speed_changed) {
  if (IsFloatEqual(speed_, 1.0f) && IsFloatEqual(pitch_, 0.0f)) {
    speed_pitch_.reset();
    return;
  }
  if (speed_pitch_) {
    auto* control = dynamic_cast<AudioSpeedPitchControl*>(speed_pitch_.get());
    if (control == nullptr) return;
    if (speed_changed) {
      control->SetRate(speed_);
    } else {
      control->SetPitch(pitch_);
    }
    return;
  }
  // The other value is neutral whenever no effector exists.
  speed_pitch_ = speed_changed ? CreateAudioSpeedPitchEffector(sample_rate, channels, speed_, 0.0f)
                               : CreateAudioSpeedPitchEffector(sample_rate, channels, 1.0f, pitch_);
}

// Audio already waiting in the re-cut buffer is kept; ResetCache drops that.
void AudioEffectChain::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  reverb_.reset();
  voice_changer_.reset();
  speed_pitch_.reset();
  speed_ = 1.0f;
  pitch_ = 0.0f;
}

bool AudioEffectChain::HasEffector() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reverb_ || voice_changer_ || speed_pitch_;
}

bool AudioEffectChain::HasSpeedEffector() {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_pitch_ != nullptr;
}

void AudioEffectChain::Process(AudioFrame& frame) {
  const int32_t before = frame.data_size;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!speed_pitch_ && !reverb_ && !voice_changer_) return;
  if (speed_pitch_) speed_pitch_->Process(frame);
  if (reverb_) reverb_->Process(frame);
  if (voice_changer_) voice_changer_->Process(frame);
  // An unchanged length skips the re-cut buffer. If an effect shrinks 1920 bytes to 1280, the
  // first call ends empty; the second brings the buffer to 2560, returns 1920 and leaves 640.
  if (frame.data_size == before) return;
  recut_->WriteFrame(frame);
  frame.data_size = before;
  ReadCachedFrameLocked(frame);
}

int32_t AudioEffectChain::ReadCachedFrame(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadCachedFrameLocked(frame);
}

int32_t AudioEffectChain::ReadCachedFrameLocked(AudioFrame& frame) {
  const int32_t nominal = NominalBytes(frame);
  if (nominal > 0 && recut_->AvailableFrameCount(nominal) > 0) {
    AudioFrame cut;
    if (recut_->ReadFrame(nominal, cut) && cut.data_size > 0) {
      frame.CopyFrom(cut);
      return cut.data_size;
    }
  }
  // Clears the whole capacity, not just the former data, so a caller that plays the buffer
  // regardless gets silence.
  frame.data_size = 0;
  if (frame.buffer != nullptr && frame.capacity > 0) std::memset(frame.buffer, 0, static_cast<size_t>(frame.capacity));
  return 0;
}

void AudioEffectChain::ResetCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  recut_ = std::make_unique<AudioFrameRingBuffer>(kRecutMinBytes, kRecutMaxBytes);
}

AudioEffectController::AudioEffectController(std::shared_ptr<AudioEffectChain> chain) : chain_(std::move(chain)) {
  Reset();
}

void AudioEffectController::Reset() {
  chain_->SetReverbType(0, Rate(), Channels());
  chain_->SetVoiceChangerType(0, Rate(), Channels());
  chain_->SetSpeedRate(Rate(), Channels(), 1.0f);
  sample_rate_ = 0;
  channels_ = 0;
  reverb_type_ = 0;
  voice_changer_type_ = 0;
  speed_ = 1.0f;
  pitch_ = 0.0f;
}

void AudioEffectController::SetFormat(uint32_t sample_rate, uint32_t channels) {
  // Returning early on an unchanged format keeps the effectors' state, since setting a reverb or
  // voice changer type again would build a new one.
  if (sample_rate == sample_rate_ && channels == channels_) return;
  sample_rate_ = sample_rate;
  channels_ = channels;
  if (reverb_type_ != 0) chain_->SetReverbType(reverb_type_, Rate(), Channels());
  if (voice_changer_type_ != 0) chain_->SetVoiceChangerType(voice_changer_type_, Rate(), Channels());
  if (!IsFloatEqual(speed_, 1.0f)) chain_->SetSpeedRate(Rate(), Channels(), speed_);
  if (!IsFloatEqual(pitch_, 0.0f)) chain_->SetPitch(Rate(), Channels(), pitch_);
}

void AudioEffectController::SetReverbType(int32_t type) {
  reverb_type_ = type;
  // A type other than 0 waits for SetFormat while the format is unknown; removal needs no format
  // and goes through at once.
  if (IsFormatKnown() || type == 0) chain_->SetReverbType(type, Rate(), Channels());
}

void AudioEffectController::SetVoiceChangerType(int32_t type) {
  voice_changer_type_ = type;
  if (IsFormatKnown() || type == 0) chain_->SetVoiceChangerType(type, Rate(), Channels());
}

void AudioEffectController::SetSpeedRate(float speed) {
  speed_ = speed;
  if (IsFormatKnown() || IsFloatEqual(speed, 1.0f)) chain_->SetSpeedRate(Rate(), Channels(), speed);
}

void AudioEffectController::SetPitch(float pitch) {
  pitch_ = pitch;
  if (IsFormatKnown() || IsFloatEqual(pitch, 0.0f)) chain_->SetPitch(Rate(), Channels(), pitch);
}

}  // namespace zomirel::audio

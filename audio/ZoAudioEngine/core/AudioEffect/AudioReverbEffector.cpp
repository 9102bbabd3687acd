/*
 * Runs 16-bit pieces through one of two reverb engines, converting to float on the way in and back
 * on the way out. The constructor asks both factories for the same type; their type ranges do not
 * overlap, so at most one of plate_ and karaoke_ is set. CanProcess refuses frames when neither
 * is, and ProcessEffect relies on that: with no plate it uses karaoke_ without a further check.
 * Output is appended at out.data_size, which then grows by the length of the piece.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioReverbEffector.h"

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr int32_t kReverbMinRate = 16000;
constexpr int32_t kReverbUserDefinedPreset = 9;

}  // namespace

// Writes params only when it returns true, so a caller must test the result before reading them.
bool GenerateUlvoReverbParams(int32_t type, UlvoReverbParams* params) {
  switch (type) {
    case 7:
      *params = {{0, 3, 3, 5, 5, 3, 3, 3, 3, 1, -5}, {0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.17f, 0.17f}};
      return true;
    case 8:
      *params = {{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12}, {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f}};
      return true;
    case 9:
      *params = {{3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0}, {0.1f, 0.2f, 0.3f, 0.1f, 0.5f, 0.17f, 0.1f}};
      return true;
    case 10:
      *params = {{3, 4, 5, 6, 6, 6, 6, 3, 3, 3, -6}, {0.1f, 0.2f, 0.15f, 0.15f, 0.1f, 0.1f, 0.1f}};
      return true;
    default:
      return false;
  }
}

void UlvoReverbFree::operator()(Karaoke* handle) const {
  const int32_t result = libKaraokeFree(handle);
  if (result != 0) ZOC_LOGE("%s libKaraokeFree error, errCode = %d", "AudioEngine:", result);
}

UlvoReverbPtr CreateUlvoReverb(int32_t type, int32_t sample_rate, int32_t channels) {
  UlvoReverbParams params;
  if (!GenerateUlvoReverbParams(type, &params)) return nullptr;
  Karaoke* created = nullptr;
  int32_t result = libKaraokeCreate(&created);
  if (result != 0) {
    ZOC_LOGE("%s libKaraokeCreate error, errCode = %d", "AudioEngine:", result);
    return nullptr;
  }
  // From here the smart pointer owns the handle, so both the failure return and normal destruction
  // end in libKaraokeFree.
  UlvoReverbPtr handle(created);
  bool failed = false;
  // sample_rate / 50 is the number of sample frames in 20 ms, 960 at 48,000 Hz.
  result = libKaraokeReset(handle.get(), sample_rate, channels, sample_rate / 50, 1.0f);
  if (result != 0) {
    ZOC_LOGE("%s libKaraokeReset error, errCode = %d", "AudioEngine:", result);
    failed = true;
  }
  // Runs even after a failed reset, so both errors reach the log before the handle is given up.
  result = libKaraokeParserUserDefinedIF(handle.get(), sample_rate, kReverbUserDefinedPreset, params.eq_gains.data(),
                                         params.reverb.data());
  if (result != 0) {
    ZOC_LOGE("%s libKaraokeParserUserDefinedIF error, errCode = %d", "AudioEngine:", result);
    failed = true;
  }
  if (failed) return nullptr;
  return handle;
}

AudioReverbEffector::AudioReverbEffector(int32_t type, int32_t sample_rate, int32_t channels)
    : AudioEffector(sample_rate, channels),
      plate_(AudioPlateReverb::Create(type, sample_rate)),
      karaoke_(CreateUlvoReverb(type, sample_rate, channels)) {}

bool AudioReverbEffector::CanProcess(const AudioFrame& frame) {
  // The rate comparison is strict and uses the frame's own rate: 16,000 is refused, 22,050 passes.
  return HasEngine() && frame.sample_rate > kReverbMinRate && frame.data_size > 0;
}

void AudioReverbEffector::ProcessEffect(const uint8_t* piece, uint32_t length, AudioFrame& out) {
  if (!EnsureCapacity(out, static_cast<int32_t>(length))) return;
  const auto samples = static_cast<int32_t>(length / 2);
  // Both scratch buffers are resized together and never shrink, so the size of float_in_ stands
  // for both.
  if (float_in_.size() < static_cast<size_t>(samples)) {
    float_in_.resize(static_cast<size_t>(samples));
    float_out_.resize(static_cast<size_t>(samples));
  }
  S16ToFloat(reinterpret_cast<const int16_t*>(piece), float_in_.data(), samples);
  if (plate_) {
    plate_->Process(float_in_.data(), float_out_.data(), samples);
  } else {
    const int32_t result = libKaraokeProc(karaoke_.get(), float_in_.data(), float_out_.data(), samples);
    if (result != 0) ZOC_LOGE("%s libKaraokeProc error, errCode = %d", "AudioEngine:", result);
  }
  FloatToS16(float_out_.data(), reinterpret_cast<int16_t*>(out.buffer + out.data_size), samples);
  out.data_size += static_cast<int32_t>(length);
}

std::unique_ptr<AudioEffector> CreateAudioReverbEffector(int32_t type, int32_t sample_rate, int32_t channels) {
  return std::make_unique<AudioReverbEffector>(type, sample_rate, channels);
}

}  // namespace zomirel::audio

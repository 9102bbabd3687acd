// Runs the whole device over the virtual echo path: the engine plays a far
// talker through the speaker, the microphone hears it delayed and
// attenuated (plus its own signal), and the engine's capture callback keeps
// what the device delivers. Shared by the device's tests and the echo
// benchmark, which compare runs with the 3A steps switched on and off.
//
// Needs a manual-clock VirtualAudioBackend installed with the standard
// devices, and the engine's clock held still (a FakeClock) so that the
// capture guard never fills the run with silence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "platform/audiohw/VirtualAudioBackend.h"

namespace zomirel::audio::device_testing {

// Plays `far` (mono) on every channel, then silence.
class FarTalker final : public AudioDevicePlayCallback {
 public:
  explicit FarTalker(std::vector<int16_t> far) : far_(std::move(far)) {}
  void OnGetDataToPlay(AudioFrame* frame) override {
    auto* out = reinterpret_cast<int16_t*>(frame->buffer);
    const int32_t frames = frame->data_size / 2 / std::max(frame->channels, 1);
    for (int32_t i = 0; i < frames; ++i, ++at_) {
      const int16_t v = at_ < far_.size() ? far_[at_] : 0;
      for (int32_t c = 0; c < frame->channels; ++c) out[i * frame->channels + c] = v;
    }
  }

 private:
  std::vector<int16_t> far_;
  size_t at_ = 0;
};

// Keeps every delivered frame's samples (mono or the first channel).
class CaptureSink final : public AudioDeviceCapCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = frame->sample_rate;
    channels_ = frame->channels;
    sizes_.push_back(frame->data_size);
    const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
    const int32_t channels = std::max(frame->channels, 1);
    for (int32_t i = 0; i < frame->data_size / 2 / channels; ++i) samples_.push_back(s[i * channels]);
  }
  std::vector<int16_t> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<int32_t> sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  int32_t rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  int32_t channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::vector<int32_t> sizes_;
  int32_t rate_ = 0;
  int32_t channels_ = 0;
};

struct EchoRun {
  bool aec = true;
  bool ans = true;
  bool agc = true;
  int32_t capture_rate = 48000;  // what the engine asks for
  double mic_rate = 48000;       // the microphone's own rate
  uint32_t delay_ms = 60;
  float gain = 0.3f;
  uint32_t cycles = 300;         // 10 ms each
  float mic_noise = 0;           // the room's own noise at the microphone (0..1)
  // The near end's own signal (a talker), in place of the noise.
  std::shared_ptr<platform::audiohw::InputSignal> mic_signal;
  std::vector<int16_t> far;      // 48 kHz mono
};

struct EchoRunResult {
  bool ok = false;
  std::vector<int16_t> captured;
  int32_t rate = 0;
  int32_t channels = 0;
  Ulvo3AStrategyResult strategy;
};

inline EchoRunResult RunEchoPath(platform::audiohw::VirtualAudioBackend& backend,
                                 const platform::audiohw::StandardVirtualDevices& devices, const EchoRun& run) {
  EchoRunResult result;
  backend.SetNominalSampleRate(devices.built_in_microphone, run.mic_rate);
  backend.SetInputSignal(devices.built_in_microphone,
                         run.mic_signal      ? run.mic_signal
                         : run.mic_noise > 0 ? platform::audiohw::MakeNoiseSignal(7, run.mic_noise)
                                             : platform::audiohw::MakeSilenceSignal());
  backend.SetEchoPath(devices.built_in_microphone, devices.built_in_output, run.delay_ms, run.gain);
  auto device = ZoCAudioDeviceAppleImpl::Create();
  if (!device) return result;
  auto talker = std::make_shared<FarTalker>(run.far);
  auto sink = std::make_shared<CaptureSink>();
  device->setDataPlayCallback(talker);
  device->setDataCaptureCallback(sink);
  device->enableSoftAEC(run.aec);
  device->enableSoftANS(run.ans);
  device->enableSoftAGC(run.agc);
  device->startPlay();
  device->startCapture(run.capture_rate, 1);
  if (!device->WaitUntilIdle()) return result;
  for (uint32_t i = 0; i < run.cycles; ++i) {
    if (!backend.AdvanceCycles(1)) return result;
    // The worker may fall behind a loaded machine; it catches up every
    // 100 ms so that the final wait stays short.
    if (i % 10 == 9 && !device->WaitUntilIdle()) return result;
  }
  if (!device->WaitUntilIdle()) return result;
  result.strategy = device->getUlvo3AStrategyResult();
  device->stopCapture();
  device->stopPlay();
  if (!device->WaitUntilIdle()) return result;
  result.captured = sink->samples();
  result.rate = sink->rate();
  result.channels = sink->channels();
  result.ok = true;
  return result;
}

}  // namespace zomirel::audio::device_testing

// The 3A chain run synchronously on the caller's thread, in place: the
// frame is cut into 20 ms mono pieces that pass echo cancellation and noise
// suppression, then gain control. The device's 3A processor holds one (its
// levels are 0 on this device path); the audio engine holds another for the
// PCM the application pushes in itself.
//
// The echo canceller keeps the rate it was made for; a frame of another rate
// makes a new one. A rate the voice library does not take passes without
// echo cancellation and noise suppression, with one warning per rate.
//
// Every public call is serialised by one mutex; OnCaptureData runs only
// inside ProcessCaptureData and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ATypes.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/FormattedCaptureDataCallbacker.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAECANSProcessor.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessor.h"

namespace zomirel::audio {

class Ulvo3APlayedDataReceiver {
 public:
  virtual ~Ulvo3APlayedDataReceiver() = default;
  virtual void ReceivePlayedData(AudioFrame* frame) = 0;
};

class Ulvo3ASyncProcessor : public AudioFrameCallback,
                            public Ulvo3APlayedDataReceiver,
                            public std::enable_shared_from_this<Ulvo3ASyncProcessor> {
 public:
  Ulvo3ASyncProcessor() = default;
  ~Ulvo3ASyncProcessor() override;
  Ulvo3ASyncProcessor(const Ulvo3ASyncProcessor&) = delete;
  Ulvo3ASyncProcessor& operator=(const Ulvo3ASyncProcessor&) = delete;

  // Drops the echo canceller and the cutter and sets every level to 0.
  void Reset();
  void SetAECLevel(int32_t level);
  void SetANSLevel(int32_t level);
  void SetAGCLevel(int32_t level);
  void SetLevels(const Ulvo3ALevels& levels);
  // Processes the frame in place.
  void ProcessCaptureData(AudioFrame* frame);
  void ReceivePlayedData(AudioFrame* frame) override;
  // One 20 ms mono piece of the frame in ProcessCaptureData.
  void OnCaptureData(AudioFrame* piece);

  // AudioFrameCallback: the cutter's pieces.
  void OnAudioFrame(AudioFrame& frame) override { OnCaptureData(&frame); }

  Ulvo3ALevels levels() const;
  // The echo canceller's output rate; 0 without one.
  int32_t ProcessorRate() const;

 private:
  // Mutex held.
  void CreateProcessorIfNeeded(int32_t sample_rate);

  mutable std::mutex mutex_;
  int32_t AEC_level_ = 0;
  int32_t ANS_level_ = 0;
  int32_t AGC_Level_ = 0;
  std::shared_ptr<UlvoAECANSProcessor> aecans_processor_;
  std::shared_ptr<UlvoAGCProcessor> agc_processor_;
  std::unique_ptr<FormattedCaptureDataCallbacker> callbacker_;
  int32_t refused_rate_ = 0;  // the last rate warned about
};

}  // namespace zomirel::audio

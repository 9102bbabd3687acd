// The voice library's gain control for the device layer: levels 16-bit
// frames of whole 10 ms in place, one library instance per (rate, channels).
// Frames longer than 20 ms go to the library in 20 ms pieces (and a last
// 10 ms one), the longest call it takes at every rate. Frames of another
// length or width pass unchanged, as does everything while the library
// cannot be set up.
//
// Not locked: one thread at a time.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/DataBasicDescription.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessorInterface.h"
#include "modules/libAecmaec/AgcInst.h"

namespace zomirel::audio {

class UlvoAGCProcessor : public UlvoAGCProcessorInterface {
 public:
  // As the device layer configures the library: mode 0, DC removal on, at
  // most 30 dB of gain, 10 dB to start with.
  static constexpr float kMaxGainDb = 30.0f;
  static constexpr float kInitialGainDb = 10.0f;

  UlvoAGCProcessor();
  ~UlvoAGCProcessor() override;
  UlvoAGCProcessor(const UlvoAGCProcessor&) = delete;
  UlvoAGCProcessor& operator=(const UlvoAGCProcessor&) = delete;

  void Process(AudioFrame* frame) override;

  const DataBasicDescription& format() const { return format_; }
  bool has_instance() const { return agc_ != nullptr; }

 private:
  void FreeInstance();
  bool CreateInstanceIfNeeded();

  DataBasicDescription format_{0, 0, 16};
  AgcInst* agc_ = nullptr;
  AudioFrame work_frame_;
};

}  // namespace zomirel::audio

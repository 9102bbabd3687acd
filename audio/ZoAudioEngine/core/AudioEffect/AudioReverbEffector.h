// The reverb of the effect chain. Types 1 to 6 run the plate reverberator
// with a fixed preset each; types 7 to 10 run the karaoke reverb (voice
// reverb, then the ten-band equaliser) with a per-type table; any other
// type has no engine and leaves audio untouched, as do frames at 16 kHz or
// below. The samples of a piece are one signal in stored order: channels
// are not separated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffector.h"
#include "audio/ZoAudioEngine/core/AudioEffect/AudioPlateReverb.h"
#include "audio/ZoAudioEngine/core/AudioEffect/libKaraoke.h"

namespace zomirel::audio {

inline bool IsPlateReverbType(int32_t type) { return type >= 1 && type < 7; }
inline bool IsKaraokeReverbType(int32_t type) { return type >= 7 && type < 11; }

struct UlvoReverbParams {
  std::array<float, kKaraokeEqValues> eq_gains;
  std::array<float, kKaraokeReverbValues> reverb;
};

// The karaoke table for types 7 to 10; false for any other type.
bool GenerateUlvoReverbParams(int32_t type, UlvoReverbParams* params);

// Frees a karaoke handle, logging a failure.
struct UlvoReverbFree {
  void operator()(Karaoke* handle) const;
};
using UlvoReverbPtr = std::unique_ptr<Karaoke, UlvoReverbFree>;

class AudioReverbEffector : public AudioEffector {
 public:
  AudioReverbEffector(int32_t type, int32_t sample_rate, int32_t channels);

  bool HasEngine() const { return plate_ != nullptr || karaoke_ != nullptr; }
  const AudioPlateReverb* plate() const { return plate_.get(); }

 protected:
  bool CanProcess(const AudioFrame& frame) override;
  void ProcessEffect(const uint8_t* piece, uint32_t length, AudioFrame& out) override;

 private:
  std::vector<float> float_in_;
  std::vector<float> float_out_;
  std::unique_ptr<AudioPlateReverb> plate_;
  UlvoReverbPtr karaoke_;
};

// The karaoke engine for types 7 to 10, set up for the format; null for
// other types or when a step fails (the failure is logged).
UlvoReverbPtr CreateUlvoReverb(int32_t type, int32_t sample_rate, int32_t channels);

}  // namespace zomirel::audio

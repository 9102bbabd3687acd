// The voice library's echo-cancellation and noise-suppression front end for
// the device layer. It takes captured frames of exactly 20 ms (16-bit mono,
// or stereo that it mixes down), keeps the played audio in a ring as the
// far-end reference, hands the library one 20 ms far frame per captured
// frame, and restarts the library when the captured and played durations
// drift 200 ms apart. Played audio is accepted only once 200 ms of capture
// went through the canceller, so the reference starts in step.
//
// Not locked: one thread at a time (the 3A worker's queue, the synchronous
// processor's mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataBasicDescription.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAECANSProcessorInterface.h"
#include "modules/libAecmaec/AecmaecInst.h"

namespace zomirel::audio {

class UlvoAECANSProcessor : public UlvoAECANSProcessorInterface {
 public:
  // Rates the library takes for played and captured audio, and for its
  // output. Any other rate is converted to LibraryRateFor(rate) first.
  static bool IsLibraryInputRate(int32_t rate);
  static bool IsLibraryOutputRate(int32_t rate);
  // The rate itself when the library takes it as output, else the nearest
  // listed rate above it (48 kHz at most).
  static int32_t LibraryRateFor(int32_t rate);

  static constexpr int64_t kWarmupMs = 200;
  static constexpr int64_t kMaxDriftMs = 200;

  UlvoAECANSProcessor(int32_t out_sample_rate, std::string name);
  ~UlvoAECANSProcessor() override;
  UlvoAECANSProcessor(const UlvoAECANSProcessor&) = delete;
  UlvoAECANSProcessor& operator=(const UlvoAECANSProcessor&) = delete;

  // AEC levels 0, 30, 60, 100 and ANS levels 0, 20, 40, 60, 100; any other
  // value is ignored.
  void SetAECLevel(int32_t level) override;
  void SetANSLevel(int32_t level) override;
  void InitializeProcessor() override;
  AudioFrame* Process(AudioFrame* frame) override;
  void ReceivePlayedData(const AudioFrame* frame) override;

  int32_t aec_level() const { return aec_level_; }
  int32_t ans_level() const { return ans_level_; }
  const DataBasicDescription& out_format() const { return out_format_; }
  const DataBasicDescription& play_format() const { return play_format_; }
  const DataBasicDescription& capture_format() const { return capture_format_; }
  const std::string& name() const { return name_; }
  int64_t capture_ms() const { return capture_ms_; }
  int64_t capture_ms_after_warmup() const { return capture_ms_after_warmup_; }
  int64_t play_ms() const { return play_ms_; }
  // Bytes of played audio waiting to become the far end.
  int32_t BufferedPlayBytes() const { return play_buffer_ ? play_buffer_->AvailableReadBytes() : 0; }
  // The library's instance, for its rates; null while there is none.
  const AecmaecInst* instance() const { return instance_; }
  // Successful (re)initialisations of the library so far.
  int32_t initializations() const { return initializations_; }

 private:
  bool Enabled() const { return aec_level_ != 0 || ans_level_ != 0; }
  void CreateProcessorIfNeeded();
  void ResetCounters();
  void FeedFarEnd();
  void HandleAECProcessedDatasInvalidDifference();

  DataBasicDescription out_format_;
  DataBasicDescription play_format_;
  DataBasicDescription capture_format_;
  std::string name_;
  int32_t aec_level_ = 0;
  int32_t ans_level_ = 0;
  AecmaecInst* instance_ = nullptr;
  AudioFrame out_frame_;
  std::unique_ptr<AudioFrameRingBuffer> play_buffer_;
  int64_t capture_ms_ = 0;
  int64_t capture_ms_after_warmup_ = 0;
  int64_t play_ms_ = 0;
  int64_t log_elapsed_ms_ = 0;
  int32_t initializations_ = 0;
};

}  // namespace zomirel::audio

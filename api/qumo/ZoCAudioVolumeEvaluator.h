// One timer for everything that wants audio levels: the engine's volume
// evaluation and the device manager's microphone and speaker tests. While any
// of the three is on, the timer reads the capture and the playout level and
// hands them to the callbacks that are set; the level measurement of the
// audio engine runs exactly as long as the timer does.
//
// Not thread-safe by design: every method is called on the evaluator's
// queue, the queue its timer fires on, so the mask, the callbacks and the
// timer are only ever touched from that one serial queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "qumo/QumoDispatch.h"

namespace zomirel {
namespace platform {
class DispatchTimer;
}  // namespace platform
namespace audio {
class AudioEngine;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

// Where the evaluator reads levels, and switches their measurement.
class ZoIVolumeLevelSource {
 public:
  virtual ~ZoIVolumeLevelSource() = default;
  virtual void EnableAudioVolumeEvaluation(bool enable, int32_t interval_ms) = 0;
  // Both 0 while measurement is off.
  virtual int32_t GetCaptureVolumeLevel() = 0;
  virtual int32_t GetPlayoutVolumeLevel() = 0;
};

// The audio engine the factory answers at each call; none: no measurement
// and levels of 0.
std::shared_ptr<ZoIVolumeLevelSource> MakeAudioEngineLevelSource(
    std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine);

// Made shared: the timer's handler holds it weakly, so a tick after the
// evaluator is gone does nothing.
class ZoCAudioVolumeEvaluator : public std::enable_shared_from_this<ZoCAudioVolumeEvaluator> {
 public:
  using EvaluationCallback = std::function<void(int64_t capture, int64_t playout)>;
  using LevelCallback = std::function<void(int64_t level)>;

  // Bits of enableFlag().
  static constexpr int64_t kEvaluation = 1;
  static constexpr int64_t kMicTest = 2;
  static constexpr int64_t kSpeakerTest = 4;
  static constexpr int64_t kDefaultIntervalMs = 300;
  // Lets the system coalesce ticks with other timers.
  static constexpr int64_t kLeewayMs = 100;

  // A null queue: the global queue of utility quality of service.
  ZoCAudioVolumeEvaluator(std::shared_ptr<QumoDispatchQueue> queue, std::shared_ptr<ZoIVolumeLevelSource> levels);
  ~ZoCAudioVolumeEvaluator();
  ZoCAudioVolumeEvaluator(const ZoCAudioVolumeEvaluator&) = delete;
  ZoCAudioVolumeEvaluator& operator=(const ZoCAudioVolumeEvaluator&) = delete;

  // A new interval restarts a running timer at that period, for the tests
  // as well.
  void startVolumeEvaluation(uint64_t intervalMs, EvaluationCallback onTimer);
  void stopVolumeEvaluation();
  // The tests keep whatever interval is current.
  void startMicTestOnTimer(LevelCallback onTimer);
  void stopMicTest();
  void startSpeakerTestOnTimer(LevelCallback onTimer);
  void stopSpeakerTest();

  // One tick: both levels read, then the evaluation, the microphone test
  // and the speaker test, each when set.
  void onVolumeTimer();

  const std::shared_ptr<QumoDispatchQueue>& queue() const { return queue_; }
  int64_t enableFlag() const { return enable_flag_; }
  int64_t interval() const { return interval_; }
  bool isTimerRunning() const { return volume_timer_ != nullptr; }
  // Replaces where levels come from, for a test.
  void setLevelSource(std::shared_ptr<ZoIVolumeLevelSource> levels) { levels_ = std::move(levels); }

 private:
  void startVolumeTimerIfNeeded(int64_t intervalMs);
  void startVolumeTimerIfNeeded();
  void stopVolumeTimerIfNeeded();
  void cancelTimer();

  std::shared_ptr<QumoDispatchQueue> queue_;
  std::shared_ptr<ZoIVolumeLevelSource> levels_;
  EvaluationCallback evaluation_callback_;
  LevelCallback mic_test_callback_;
  LevelCallback speaker_test_callback_;
  std::shared_ptr<platform::DispatchTimer> volume_timer_;
  int64_t enable_flag_ = 0;
  int64_t interval_ = kDefaultIntervalMs;
};

}  // namespace zomirel::api

/*
 * Shares one repeating timer among up to three consumers of audio levels. Each start method stores
 * its callback, sets its bit in enable_flag_ and then asks for the timer; each stop method clears
 * both and releases the timer once no bit is left. The engine's measurement is switched in the
 * same two places where the timer is made and cancelled, which keeps the two in step.
 */
#include "api/qumo/ZoCAudioVolumeEvaluator.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

// The global queue of utility quality of service.
constexpr int kUtilityQueuePriority = -1;

class AudioEngineLevelSource : public ZoIVolumeLevelSource {
 public:
  explicit AudioEngineLevelSource(std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine)
      : audio_engine_(std::move(audio_engine)) {}
  // The engine is fetched anew for each call, so one that is created or replaced later is picked
  // up without rebuilding this object.
  void EnableAudioVolumeEvaluation(bool enable, int32_t interval_ms) override {
    if (auto audio = Engine()) audio->EnableAudioVolumeEvaluation(enable, interval_ms);
  }
  int32_t GetCaptureVolumeLevel() override {
    auto audio = Engine();
    return audio ? audio->GetCaptureVolumeLevel() : 0;
  }
  int32_t GetPlayoutVolumeLevel() override {
    auto audio = Engine();
    return audio ? audio->GetPlayoutVolumeLevel() : 0;
  }

 private:
  std::shared_ptr<audio::AudioEngine> Engine() const { return audio_engine_ ? audio_engine_() : nullptr; }
  std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine_;
};

// Narrows to the engine's 32-bit type without wrapping: 3000000000 becomes 2147483647 and a
// negative interval becomes 0.
int32_t AudioEngineIntervalMs(int64_t interval) {
  return static_cast<int32_t>(std::clamp<int64_t>(interval, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::shared_ptr<ZoIVolumeLevelSource> MakeAudioEngineLevelSource(
    std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine) {
  return std::make_shared<AudioEngineLevelSource>(std::move(audio_engine));
}

ZoCAudioVolumeEvaluator::ZoCAudioVolumeEvaluator(std::shared_ptr<QumoDispatchQueue> queue,
                                                 std::shared_ptr<ZoIVolumeLevelSource> levels)
    : queue_(queue ? std::move(queue) : platform::DispatchQueue::GetGlobalQueue(kUtilityQueuePriority)),
      levels_(std::move(levels)) {}

// The audio engine outlives the evaluator: its measurement is switched off
// with the timer.
ZoCAudioVolumeEvaluator::~ZoCAudioVolumeEvaluator() {
  if (volume_timer_) cancelTimer();
}

void ZoCAudioVolumeEvaluator::startVolumeEvaluation(uint64_t intervalMs, EvaluationCallback onTimer) {
  evaluation_callback_ = std::move(onTimer);
  enable_flag_ |= kEvaluation;
  // Capped before the cast, since a larger unsigned value would turn into a negative interval.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  startVolumeTimerIfNeeded(static_cast<int64_t>(std::min(intervalMs, limit)));
}

void ZoCAudioVolumeEvaluator::stopVolumeEvaluation() {
  evaluation_callback_ = nullptr;
  enable_flag_ &= ~kEvaluation;
  stopVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::startMicTestOnTimer(LevelCallback onTimer) {
  mic_test_callback_ = std::move(onTimer);
  enable_flag_ |= kMicTest;
  startVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::stopMicTest() {
  mic_test_callback_ = nullptr;
  enable_flag_ &= ~kMicTest;
  stopVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::startSpeakerTestOnTimer(LevelCallback onTimer) {
  speaker_test_callback_ = std::move(onTimer);
  enable_flag_ |= kSpeakerTest;
  startVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::stopSpeakerTest() {
  speaker_test_callback_ = nullptr;
  enable_flag_ &= ~kSpeakerTest;
  stopVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::startVolumeTimerIfNeeded(int64_t intervalMs) {
  // The caller must have set its bit already: the overload called below creates no timer while the
  // mask is 0.
  if (intervalMs == interval_ && volume_timer_) return;
  if (volume_timer_) cancelTimer();
  interval_ = intervalMs;
  startVolumeTimerIfNeeded();
}

void ZoCAudioVolumeEvaluator::startVolumeTimerIfNeeded() {
  if (enable_flag_ == 0 || volume_timer_) return;
  // Measurement goes on before the timer starts, because the first tick is due with no delay and
  // reads the levels.
  if (levels_) levels_->EnableAudioVolumeEvaluation(true, AudioEngineIntervalMs(interval_));
  volume_timer_ = platform::DispatchTimer::Create(queue_);
  // The evaluator owns the timer, so a strong pointer in the handler could keep both alive
  // forever. The pointer locked in the handler keeps the evaluator alive through a tick even if a
  // callback drops the last other reference.
  std::weak_ptr<ZoCAudioVolumeEvaluator> weak = weak_from_this();
  volume_timer_->Start(0, interval_, kLeewayMs, [weak] {
    if (auto evaluator = weak.lock()) evaluator->onVolumeTimer();
  });
}

void ZoCAudioVolumeEvaluator::stopVolumeTimerIfNeeded() {
  // With evaluation and microphone test on the mask is 3; stopping the test leaves 1, so the timer
  // runs on.
  if (enable_flag_ > 0 || !volume_timer_) return;
  cancelTimer();
}

void ZoCAudioVolumeEvaluator::cancelTimer() {
  volume_timer_->Cancel();
  volume_timer_.reset();
  if (levels_) levels_->EnableAudioVolumeEvaluation(false, 0);
}

void ZoCAudioVolumeEvaluator::onVolumeTimer() {
  // Both levels are read once up front, so the consumers of one tick see the same values. Each
  // callback is looked up only at its turn: one that stops a later consumer silences it within the
  // same tick.
  const int64_t capture = levels_ ? levels_->GetCaptureVolumeLevel() : 0;
  const int64_t playout = levels_ ? levels_->GetPlayoutVolumeLevel() : 0;
  // Copied: a callback may stop its own consumer.
  if (auto callback = evaluation_callback_) callback(capture, playout);
  if (auto callback = mic_test_callback_) callback(capture);
  if (auto callback = speaker_test_callback_) callback(playout);
}

}  // namespace zomirel::api

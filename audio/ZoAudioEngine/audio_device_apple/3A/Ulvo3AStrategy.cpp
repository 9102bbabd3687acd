/*
 * Turns the device state and the stored switches into the 3A levels of one frame. getResult checks
 * that capture runs, then asks each step's strategy, which stores the default through
 * ApplyDefault, reads the winning value back and maps it to level 100 or 0. The application's
 * switches change the same three values through Write. Each step locks the mutex for itself, so a
 * switch flipped during getResult may show in a later step's level and not in an earlier one.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AStrategy.h"

#include <mutex>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"

namespace zomirel::audio {

namespace {

constexpr char kStrategyEventTag[] = "audio|Event|local|";
constexpr int32_t kEventEnableSoftAec = 10014;
constexpr int32_t kEventDisableSoftAec = 10015;
constexpr int32_t kEventEnableSoftAns = 10016;
constexpr int32_t kEventDisableSoftAns = 10017;

}  // namespace

Ulvo3AStrategy::Ulvo3AStrategy() { reset(); }

// Puts new values in place of all three, which drops the application's priority along with its
// setting. The sync 3A flag keeps its value.
void Ulvo3AStrategy::reset() {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  _UlvoAecState = getDefault3AStatePriorityValue();
  _UlvoAnsState = getDefault3AStatePriorityValue();
  _UlvoAgcState = getDefault3AStatePriorityValue();
}

std::unique_ptr<PriorityValue<bool>> Ulvo3AStrategy::getDefault3AStatePriorityValue() {
  auto value = std::make_unique<PriorityValue<bool>>();
  value->priority = kPriorityInitial;
  value->value = true;
  return value;
}

// The test is <=, so a writer can replace its own earlier setting. The answer compares values and
// not priorities: with (1, on) stored, an application "on" makes it (2, on) and answers false, yet
// from then on the default can no longer change it.
bool Ulvo3AStrategy::Write(std::unique_ptr<PriorityValue<bool>>& state, int32_t priority, bool value) {
  if (!state) state = getDefault3AStatePriorityValue();
  const bool old = state->value;
  if (state->priority <= priority) {
    state->priority = priority;
    state->value = value;
  }
  return old != state->value;
}

void Ulvo3AStrategy::enableAEC(bool enable) {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  // An unchanged value sends no event, but Write may already have raised the priority, so the call
  // still counts.
  if (!Write(_UlvoAecState, kPriorityApplication, enable)) return;
  if (enable) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventEnableSoftAec, kStrategyEventTag)
        << "AudioEngine: enable soft AEC" << " ";
  } else {
    AudioEventMessage(AudioEventMessage::kEvent, kEventDisableSoftAec, kStrategyEventTag)
        << "AudioEngine: disable soft AEC" << " ";
  }
}

void Ulvo3AStrategy::enableANS(bool enable) {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  if (!Write(_UlvoAnsState, kPriorityApplication, enable)) return;
  if (enable) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventEnableSoftAns, kStrategyEventTag)
        << "AudioEngine: enable soft ANS" << " ";
  } else {
    AudioEventMessage(AudioEventMessage::kEvent, kEventDisableSoftAns, kStrategyEventTag)
        << "AudioEngine: disable soft ANS" << " ";
  }
}

void Ulvo3AStrategy::enableAGC(bool enable) {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  // The answer is dropped because AGC has no event to report.
  Write(_UlvoAgcState, kPriorityApplication, enable);
}

// Sets just the flag that the two headset queries answer with; the values of the three steps and
// their priorities stay as they are.
void Ulvo3AStrategy::enableSync3A(bool enable) { setDoesServerConfigEnableDefualtSync3A(enable); }

// Takes the lock itself, so it must not be called with the mutex held. After enableANS(false) the
// stored (2, off) fails the priority test and false comes back whatever the default; after a reset
// (0, on) becomes (1, default). A missing value counts as on.
bool Ulvo3AStrategy::ApplyDefault(std::unique_ptr<PriorityValue<bool>>& state, bool default_value) {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  if (!state) return true;
  if (state->priority <= kPriorityStrategy) {
    state->priority = kPriorityStrategy;
    state->value = default_value;
  }
  return state->value;
}

UlvoLevelPair<UlvoAECLevel> Ulvo3AStrategy::AecStrategy(const Ulvo3AStrategyFactors* factors) {
  const bool value = ApplyDefault(_UlvoAecState, AecDefaultEnablingStrategy(factors));
  // Echo cancellation also needs playout, since without played audio there is no echo to remove.
  // The stored value is not touched by this test, so the setting holds when playout starts again.
  const bool enabled = factors != nullptr && factors->isCaptureStarted && factors->isPlayStarted && value;
  return AecLevelStrategy(factors, enabled);
}

UlvoLevelPair<UlvoANSLevel> Ulvo3AStrategy::AnsStrategy(const Ulvo3AStrategyFactors* factors) {
  const bool value = ApplyDefault(_UlvoAnsState, AnsDefaultEnablingStrategy(factors));
  return AnsLevelStrategy(factors, value);
}

UlvoLevelPair<UlvoAGCLevel> Ulvo3AStrategy::AgcStrategy(const Ulvo3AStrategyFactors* factors) {
  const bool value = ApplyDefault(_UlvoAgcState, AgcInternalStrategy(factors));
  UlvoLevelPair<UlvoAGCLevel> pair;
  // Only the asynchronous level is raised; the synchronous one keeps its 0, as in the AEC and ANS
  // level methods.
  if (value) pair.async_level = kEnabledLevel;
  return pair;
}

UlvoLevelPair<UlvoAECLevel> Ulvo3AStrategy::AecLevelStrategy(const Ulvo3AStrategyFactors*, bool enabled) {
  UlvoLevelPair<UlvoAECLevel> pair;
  if (enabled) pair.async_level = kEnabledLevel;
  return pair;
}

UlvoLevelPair<UlvoANSLevel> Ulvo3AStrategy::AnsLevelStrategy(const Ulvo3AStrategyFactors*, bool enabled) {
  UlvoLevelPair<UlvoANSLevel> pair;
  if (enabled) pair.async_level = kEnabledLevel;
  return pair;
}

bool Ulvo3AStrategy::AecDefaultEnablingStrategy(const Ulvo3AStrategyFactors*) { return true; }
bool Ulvo3AStrategy::AnsDefaultEnablingStrategy(const Ulvo3AStrategyFactors*) { return true; }
bool Ulvo3AStrategy::AgcInternalStrategy(const Ulvo3AStrategyFactors*) { return true; }

Ulvo3AStrategyResult Ulvo3AStrategy::getResult(const Ulvo3AStrategyFactors* factors) {
  Ulvo3AStrategyResult result;
  // Returns all zeros before any default is written, so a stopped capture leaves stored values and
  // priorities alone.
  if (factors == nullptr || !factors->isCaptureStarted) return result;
  const auto aec = AecStrategy(factors);
  const auto ans = AnsStrategy(factors);
  const auto agc = AgcStrategy(factors);
  // The braces fill Ulvo3ALevels by position, so the order must stay AEC, ANS, AGC.
  result.async_levels = {aec.async_level, ans.async_level, agc.async_level};
  result.sync_levels = {aec.sync_level, ans.sync_level, agc.sync_level};
  return result;
}

bool Ulvo3AStrategy::is3ADefaultEnabledWhenUsingHeadset() { return doesServerConfigEnableDefualtSync3A(); }
bool Ulvo3AStrategy::isSync3AEnabledWhenUsingHeadset() { return doesServerConfigEnableDefualtSync3A(); }

bool Ulvo3AStrategy::doesServerConfigEnableDefualtSync3A() {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  return _doesServerConfigEnableDefualtSync3A;
}

void Ulvo3AStrategy::setDoesServerConfigEnableDefualtSync3A(bool enable) {
  std::lock_guard<ZoCMutex> lock(_priorityValueMutex);
  _doesServerConfigEnableDefualtSync3A = enable;
}

}  // namespace zomirel::audio

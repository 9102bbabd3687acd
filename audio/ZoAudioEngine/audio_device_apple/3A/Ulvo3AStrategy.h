// Decides, for every captured and played frame, which 3A steps run and at
// which level: a per-step on/off value, set by default or by the
// application's soft-3A switches, combined with whether capture and playout
// run. A value's writer wins only with a priority not below the stored one,
// so the strategy's own default (1) never overrides an application setting
// (2); only Reset goes back to the initial default (0, on).
//
// Safe from any thread: the values are read and written under one mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ATypes.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel::audio {

template <typename T>
struct PriorityValue {
  int32_t priority = 0;
  T value{};
};

// (leading 0, asynchronous level, synchronous level) of one step.
struct UlvoAECLevel {};
struct UlvoANSLevel {};
struct UlvoAGCLevel {};
template <typename Step>
struct UlvoLevelPair {
  int32_t reserved = 0;
  int32_t async_level = 0;
  int32_t sync_level = 0;
};

class Ulvo3AStrategy {
 public:
  static constexpr int32_t kPriorityInitial = 0;
  static constexpr int32_t kPriorityStrategy = 1;
  static constexpr int32_t kPriorityApplication = 2;
  static constexpr int32_t kEnabledLevel = 100;

  Ulvo3AStrategy();
  Ulvo3AStrategy(const Ulvo3AStrategy&) = delete;
  Ulvo3AStrategy& operator=(const Ulvo3AStrategy&) = delete;

  void reset();
  static std::unique_ptr<PriorityValue<bool>> getDefault3AStatePriorityValue();

  // The application's setting of one step. AEC and ANS report a change as
  // an engine event (10014/10015, 10016/10017).
  void enableAEC(bool enable);
  void enableANS(bool enable);
  void enableAGC(bool enable);
  void enableSync3A(bool enable);

  Ulvo3AStrategyResult getResult(const Ulvo3AStrategyFactors* factors);
  UlvoLevelPair<UlvoAECLevel> AecStrategy(const Ulvo3AStrategyFactors* factors);
  UlvoLevelPair<UlvoANSLevel> AnsStrategy(const Ulvo3AStrategyFactors* factors);
  UlvoLevelPair<UlvoAGCLevel> AgcStrategy(const Ulvo3AStrategyFactors* factors);
  UlvoLevelPair<UlvoAECLevel> AecLevelStrategy(const Ulvo3AStrategyFactors* factors, bool enabled);
  UlvoLevelPair<UlvoANSLevel> AnsLevelStrategy(const Ulvo3AStrategyFactors* factors, bool enabled);
  bool AecDefaultEnablingStrategy(const Ulvo3AStrategyFactors* factors);
  bool AnsDefaultEnablingStrategy(const Ulvo3AStrategyFactors* factors);
  bool AgcInternalStrategy(const Ulvo3AStrategyFactors* factors);
  bool is3ADefaultEnabledWhenUsingHeadset();
  bool isSync3AEnabledWhenUsingHeadset();

  bool doesServerConfigEnableDefualtSync3A();
  void setDoesServerConfigEnableDefualtSync3A(bool enable);

 private:
  // Stores `value` with `priority` unless a higher priority holds it;
  // answers whether the value changed. Called under the mutex.
  static bool Write(std::unique_ptr<PriorityValue<bool>>& state, int32_t priority, bool value);
  // The strategy default written at its priority, then the value read.
  bool ApplyDefault(std::unique_ptr<PriorityValue<bool>>& state, bool default_value);

  std::unique_ptr<PriorityValue<bool>> _UlvoAecState;
  std::unique_ptr<PriorityValue<bool>> _UlvoAnsState;
  std::unique_ptr<PriorityValue<bool>> _UlvoAgcState;
  ZoCMutex _priorityValueMutex{false};
  bool _doesServerConfigEnableDefualtSync3A = false;
};

}  // namespace zomirel::audio

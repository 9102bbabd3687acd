// Audio options the service pushes at room entry: applied to the audio
// engine at once and kept in the user defaults, from which the next start
// of the program reads them back.
#include <cstdlib>
#include <optional>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/UserDefaults.h"
#include "qumo/src/QumoNetwork/QumoAudioServerConfig.h"

namespace zomirel::api {

namespace {

// These texts are what earlier runs stored their values under. Changing one, even the odd spelling
// of "synce" below, would make the value stored under it unreachable.
constexpr const char* kDefaultsAutoRestart = "Qumo.0x0.AudioDeviceAutoRestart";
constexpr const char* kDefaultsInbandFec = "Qumo.Audio.enable.inbandfec";
constexpr const char* kDefaultsDurationFactor = "Qumo.0x0.AudioCaptureAndPlayDurationFactor";
constexpr const char* kDefaultsRestartInterval = "Qumo.AudioDevice.restart.interval";
constexpr const char* kDefaults16kStrategy = "Qumo.Audio.16K.package.strategy";
constexpr const char* kDefaultsMaxPlayStreams = "Qumo.Audio.max.selected.play.streams";
constexpr const char* kDefaultsSync3A = "Qumo.Audio.enable.synce.3a";
constexpr const char* kDefaultsInactivateSession = "Qumo.Audio.enable.inactivate.audio.session";

// The stored number, when the key holds a number.
std::optional<uint64_t> StoredNumber(platform::UserDefaults& defaults, const char* key) {
  // A missing key is kept apart from a stored 0, because 0 is a real setting that has to be
  // applied.
  if (!defaults.Has(key)) return std::nullopt;
  // Getters answer the fallback for another kind of value: two different
  // fallbacks tell a stored number from anything else.
  const uint64_t first = defaults.GetUInt64(key, 0);
  // A stored 5 is returned by the first test. A stored 0 answers 0 for both fallbacks and is
  // returned as 0. A text answers 0 and then 1, which shows that both were fallbacks, so there is
  // no number.
  if (first != 0 || defaults.GetUInt64(key, 1) == 0) return first;
  return std::nullopt;
}

// The stored value taken as a number whatever it was stored as: a number,
// or a text that starts with one.
std::optional<uint64_t> StoredValue(platform::UserDefaults& defaults, const char* key) {
  // Real numbers are taken first; the text conversion below is for what is left.
  if (auto number = StoredNumber(defaults, key)) return number;
  if (!defaults.Has(key)) return std::nullopt;
  const std::string text = defaults.GetString(key);
  char* end = nullptr;
  // strtoull reads as far as the digits go, so "7" gives 7 and "12ms" gives 12.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The end pointer has not moved, so no digits were found, as with "soon". Testing the value
  // would not do, since "0" also converts to 0.
  if (end == text.c_str()) {
    QUMO_ENGINE_LOG(kZoLogWarning, "audio option %s is not a number, skipped", key);
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

}  // namespace

// Values above 1 are ignored and not taken as on, so the device keeps its present setting. The
// argument is a number because pushed and stored values arrive here unchecked.
void QumoEngine::enableAudioDeviceAutoRestart(uint32_t enable) {
  if (enable > 1) return;
  if (auto audio = audioEngine()) audio->EnableAutoRestartDevice(enable == 1);
}

// Follows the same rule as the method above: 0 and 1 switch, a 2 changes nothing.
void QumoEngine::enableAudioInbandFEC(uint32_t enable) {
  if (enable > 1) return;
  if (auto audio = audioEngine()) audio->EnableInbandFEC(enable == 1);
}

// Each option is handled on its own, so a missing or unusable key leaves that one setting of the
// audio engine as it was. The first three keys must hold a number; the others also accept a text
// that starts with one.
void QumoEngine::applyAudioServerConfigByUserDefaults() {
  auto audio = audioEngine();
  if (!audio) return;
  auto& defaults = platform::UserDefaults::Standard();
  if (auto value = StoredNumber(defaults, kDefaultsAutoRestart)) {
    // The casts keep the low 32 bits, and the unsigned result then meets the limit of 1 in the
    // called method, so a stored 2 is refused here just as it is when pushed.
    enableAudioDeviceAutoRestart(static_cast<uint32_t>(static_cast<int32_t>(*value)));
  }
  if (auto value = StoredNumber(defaults, kDefaultsInbandFec)) {
    enableAudioInbandFEC(static_cast<uint32_t>(static_cast<int32_t>(*value)));
  }
  if (auto value = StoredNumber(defaults, kDefaultsDurationFactor)) {
    audio->SetIOBufferDurationFactor(static_cast<int32_t>(*value));
  }
  if (auto value = StoredValue(defaults, kDefaultsRestartInterval)) {
    audio->SetAutoRestartInterval(static_cast<uint32_t>(*value));
  }
  if (auto value = StoredValue(defaults, kDefaultsMaxPlayStreams)) {
    audio->SetMaxSelectedStreamCount(static_cast<int32_t>(static_cast<uint32_t>(*value)));
  }
  if (auto value = StoredValue(defaults, kDefaultsSync3A)) audio->EnableSync3A(*value != 0);
  if (auto value = StoredValue(defaults, kDefaultsInactivateSession)) {
    audio->EnableInactivateAudioSession(static_cast<int32_t>(*value));
  }
}

// The record is copied before the work is queued, so the caller may change or free its own as soon
// as this returns. The target is looked up when the block runs, and nothing happens if there is
// none by then.
void QumoEngine::onRecvAudioServerConfig(const QumoAudioServerConfig* config) {
  if (!config) return;
  asyncRun([copy = *config](QumoEngine& engine) {
    if (auto target = engine.serverConfigTarget()) target->applyAudioCaptureServerConfig(copy);
  });
}

void QumoEngine::applyAudioCaptureServerConfig(const QumoAudioServerConfig& config) {
  // Logged before anything is applied, so the line shows the values as received, including those
  // that are refused below.
  QUMO_ENGINE_LOG(kZoLogInfo,
                  "onRecvAudioServerConfig iobufferDurationFactor:%u restartInterval:%u 16kStrategy:%u "
                  "maxSelectedPlayStreams:%u enableSync3A:%u  inbandfec:%u",
                  config.audiounit_iobuffer_duration_factor, config.device_auto_restart_interval,
                  config.audio_16k_package_strategy, config.audio_max_selected_play_streams, config.enable_sync_3A,
                  config.enable_inbandfec);
  // The two switches go through the engine's own methods for their range check; the other options
  // are handed to the audio engine directly.
  enableAudioDeviceAutoRestart(config.enable_auto_restart_device);
  enableAudioInbandFEC(config.enable_inbandfec);
  // A missing audio engine skips the applying only. The values are still stored below and can take
  // effect at the next start.
  if (auto audio = audioEngine()) {
    audio->SetMaxSelectedStreamCount(static_cast<int32_t>(config.audio_max_selected_play_streams));
    audio->SetAutoRestartInterval(config.device_auto_restart_interval);
    audio->SetIOBufferDurationFactor(static_cast<int32_t>(config.audiounit_iobuffer_duration_factor));
    audio->EnableSync3A(config.enable_sync_3A == 1);
    audio->EnableInactivateAudioSession(static_cast<int32_t>(config.enable_inactivate_audio_session));
  }
  // Everything is stored as received, zeros and refused values included. A pushed in-band FEC
  // value of 2 is kept as 2 and refused again on reading back. Storing as numbers matters, because
  // the keys read with StoredNumber would skip a text.
  auto& defaults = platform::UserDefaults::Standard();
  defaults.SetUInt32(kDefaultsAutoRestart, config.enable_auto_restart_device);
  defaults.SetUInt32(kDefaultsInbandFec, config.enable_inbandfec);
  defaults.SetUInt32(kDefaultsDurationFactor, config.audiounit_iobuffer_duration_factor);
  defaults.SetUInt32(kDefaultsRestartInterval, config.device_auto_restart_interval);
  defaults.SetUInt32(kDefaults16kStrategy, config.audio_16k_package_strategy);
  defaults.SetUInt32(kDefaultsMaxPlayStreams, config.audio_max_selected_play_streams);
  defaults.SetUInt32(kDefaultsSync3A, config.enable_sync_3A);
  defaults.SetUInt32(kDefaultsInactivateSession, config.enable_inactivate_audio_session);
}

}  // namespace zomirel::api

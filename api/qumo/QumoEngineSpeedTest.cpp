// The network speed test, the video QoS preference and the capture of the
// computer's own sound output: each request goes to the room core's facade,
// the publishing cloud's QoS setting or the audio engine, and the answers
// come back to the application on the delegate queue.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "api/audio_driver/ZoCAudioPluginInstaller.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

using Method = QumoCloudDelegate::Method;

// Loopback modes of the audio engine: 0 and 1 feed the loopback into the
// local and remote streams.
constexpr uint32_t kLoopbackModeDriverPresent = 0;
constexpr uint32_t kLoopbackModeInstalling = 1;
constexpr uint32_t kLoopbackModeInstalled = 2;
constexpr uint32_t kLoopbackModeFailed = 3;
constexpr uint32_t kInstallResultOnlineLogLevel = 2;

// A loss rate fit to hand on: none when it is not a number (the server sent
// nothing usable), else held to the fraction it stands for.
std::optional<float> SpeedTestLossRate(float rate) {
  if (std::isnan(rate)) return std::nullopt;
  return std::clamp(rate, 0.0f, 1.0f);
}

std::string SignatureForLog(const std::optional<std::string>& userSig) {
  return userSig ? StringFormat("(length %zu)", userSig->size()) : std::string("(null)");
}

}  // namespace

// ---- speed test ----

void QumoEngine::startSpeedTest(uint32_t sdkAppId, const std::optional<std::string>& userId,
                                const std::optional<std::string>& userSig, QumoSpeedTestCompletion completion) {
  // The signature is a credential: the log gets its length only.
  apiLog(StringFormat("startSpeedTest sdkAppId:%u userId:%s userSig:%s", sdkAppId,
                      userId ? userId->c_str() : "(null)", SignatureForLog(userSig).c_str()));
  if (!userId || !userSig) return;
  // From here on the earlier block gets nothing, also what is already on its
  // way to the delegate queue.
  const uint64_t generation = speed_test_generation_.fetch_add(1) + 1;
  asyncRun([sdkAppId, userId = *userId, userSig = *userSig, completion = std::move(completion),
            generation](QumoEngine& engine) {
    engine.speed_test_completion_ = completion;
    engine.speed_test_completion_generation_ = generation;
    if (!engine.network_) return;
    engine.network_->StartSpeedTest(sdkAppId, userId, userSig, engine.network_adapter_);
  });
}

void QumoEngine::stopSpeedTest() {
  apiLog("stopSpeedTest");
  speed_test_generation_.fetch_add(1);
  asyncRun([](QumoEngine& engine) {
    engine.speed_test_completion_ = nullptr;
    if (engine.network_) engine.network_->StopSpeedTest();
  });
}

void QumoEngine::onNetworkTestCallback(const std::shared_ptr<QumoSpeedTestResult>& result, uint32_t finished,
                                       uint32_t total) {
  if (!result) return;
  QUMO_ENGINE_LOG(kZoLogInfo,
                  "onNetworkTestCallback finishedCount:%u, totalCount:%u, quality:%u, upLostRate:%.2f, "
                  "downLostRate:%.2f, rtt:%u self:%p",
                  finished, total, static_cast<uint32_t>(result->quality), static_cast<double>(result->upLostRate),
                  static_cast<double>(result->downLostRate), result->rtt, static_cast<void*>(this));
  asyncRun([result, finished, total](QumoEngine& engine) {
    if (!engine.speed_test_completion_) return;
    engine.rateSpeedTestResult(*result);
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, result, finished, total, completion = engine.speed_test_completion_,
                                    generation = engine.speed_test_completion_generation_] {
      if (self->speed_test_generation_.load() != generation) return;
      completion(result, finished, total);
    });
  });
}

void QumoEngine::rateSpeedTestResult(QumoSpeedTestResult& result) const {
  const std::optional<float> up = SpeedTestLossRate(result.upLostRate);
  const std::optional<float> down = SpeedTestLossRate(result.downLostRate);
  // A rate that is not a number would reach the application as one; with
  // neither rate known the quality stays unknown.
  result.upLostRate = up.value_or(0.0f);
  result.downLostRate = down.value_or(0.0f);
  if (!up && !down) {
    result.quality = QumoQuality_Unknown;
    return;
  }
  const float worst = std::max(up.value_or(0.0f), down.value_or(0.0f));
  const auto loss = static_cast<uint32_t>(std::lround(worst * 100.0f));
  result.quality = calcNetworkQualityWithLoss(loss, result.rtt);
}

// ---- QoS preference ----

void QumoEngine::setNetworkQosParam(std::shared_ptr<QumoNetworkQosParam> param) {
  if (!param) {
    QUMO_ENGINE_LOG(kZoLogError, "setNetworkQosParam param nil! self:%p", static_cast<void*>(this));
    return;
  }
  apiLog(StringFormat("setNetworkQosParam qosControl:%u qosPreference:%u", static_cast<uint32_t>(param->controlMode),
                      static_cast<uint32_t>(param->preference)));
  if (param->preference != QumoVideoQosPreferenceSmooth && param->preference != QumoVideoQosPreferenceClear) {
    param->preference = QumoVideoQosPreferenceClear;
  }
  const int64_t mode = param->controlMode;
  const int64_t preference = param->preference;
  qos_mode_.store(mode);
  qos_preference_.store(preference);
  asyncRun([mode, preference](QumoEngine& engine) { engine.setVideoQuality(mode, preference); });
}

// ---- system audio loopback ----

void QumoEngine::startSystemAudioLoopback() {
  apiLog("startSystemAudioLoopback", true);
  asyncRun([](QumoEngine& engine) {
    if (auto audio = engine.audioEngine()) audio->NotifyAudioPluginInstallStatus(kLoopbackModeInstalling);
    if (!engine.services_.install_audio_plugin) {
      QUMO_ENGINE_LOG(kZoLogError, "startSystemAudioLoopback: no driver installer. self:%p",
                      static_cast<void*>(&engine));
      engine.onSystemAudioPluginInstalled(QumoAudioPluginInstallFail);
      return;
    }
    // The result is dropped once the engine is gone: a torn-down engine
    // must not start capturing the system's sound.
    std::weak_ptr<QumoEngine> weak = engine.weak_from_this();
    engine.services_.install_audio_plugin(
        "",
        [](int32_t progress) {
          QUMO_ENGINE_LOG(kZoLogInfo, "onSystemLoopbackPluginInstallProgress progress=%d", progress);
        },
        [weak](int32_t state) {
          if (auto self = weak.lock()) {
            self->asyncRun([state](QumoEngine& later) { later.onSystemAudioPluginInstalled(state); });
          }
        });
  });
}

void QumoEngine::onSystemAudioPluginInstalled(int32_t state) {
  std::optional<uint32_t> mode;
  bool driverInPlace = false;
  int32_t code = 0;
  switch (state) {
    case QumoAudioPluginInstallSuccess:
      mode = kLoopbackModeInstalled;
      driverInPlace = true;
      break;
    case QumoAudioPluginInstalled:
      mode = kLoopbackModeDriverPresent;
      driverInPlace = true;
      break;
    case QumoAudioPluginInstallFail:
      mode = kLoopbackModeFailed;
      code = kErrLoopbackInstallFailed;
      break;
    case QumoAudioPluginInstallAuthCancel:
    case QumoAudioPluginInstallAuthFail:
      mode = kLoopbackModeFailed;
      code = kErrLoopbackAuthorization;
      break;
    default:
      break;
  }
  if (auto audio = audioEngine()) {
    if (mode) audio->NotifyAudioPluginInstallStatus(*mode);
    if (driverInPlace) audio->InitSystemAudioLoopback();
  }
  const std::string line =
      StringFormat("audio plugin install result: %s", ZoCAudioPluginInstaller::stringFromInstallState(state));
  mirel::monitor::OnlineLog(kInstallResultOnlineLogLevel, line.c_str());
  QumoEngine* self = this;
  asyncRunOnDelegateQueue([self, code] {
    auto delegate = self->currentDelegate();
    if (delegate && delegate->implements(Method::onSystemAudioLoopbackError)) {
      delegate->onSystemAudioLoopbackError(code);
    }
  });
}

void QumoEngine::stopSystemAudioLoopback() {
  apiLog("stopSystemAudioLoopback", true);
  asyncRun([](QumoEngine& engine) {
    if (auto audio = engine.audioEngine()) audio->StopSystemAudioLoopback();
  });
}

void QumoEngine::setSystemAudioLoopbackVolume(uint32_t volume) {
  apiLog(StringFormat("setSystemAudioLoopbackVolume %u", volume));
  asyncRun([volume](QumoEngine& engine) {
    if (auto audio = engine.audioEngine()) audio->SetSystemAudioLoopbackVolume(volume);
  });
}

void QumoEngine::setSubStreamMixVolume(int64_t /*volume*/) {}

}  // namespace zomirel::api

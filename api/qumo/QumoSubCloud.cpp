/*
 * Decides, for each call in the cloud's method list, whether a sub cloud passes it to its own room
 * engine or answers it on the spot, and builds that engine from a reduced set of the main cloud's
 * services. The decision is made at compile time by looking the call's selector up in two lists; a
 * call in neither is forwarded. Muting the local camera or microphone goes another way: it runs as
 * a task on the sub engine and asks the main cloud, held weakly, to act for that engine.
 */
#include "api/qumo/QumoSubCloud.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// Calls that would reach capture, devices, effects or the process-wide
// audio and speed-test services, which belong to the main cloud: a sub cloud
// ignores them.
constexpr std::string_view kSubCloudIgnored[] = {
    // Local capture and encoding.
    "startLocalPreview:", "stopLocalPreview", "setVideoEncoderParam:", "setNetworkQosParam:",
    "setLocalViewFillMode:", "setLocalViewRotation:", "setVideoEncoderRotation:", "setLocalViewMirror:",
    "setVideoEncoderMirror:", "setGSensorMode:", "startLocalAudio", "stopLocalAudio", "setAudioRoute:",
    "setAudioCaptureVolume:", "setAudioPlayoutVolume:", "stopAudioRecording", "setSystemVolumeType:",
    "setCurrentMicDeviceVolume:", "setWatermark:streamType:rect:", "startScreenCapture:streamType:encParam:",
    "startScreenCapture:", "selectScreenCaptureTarget:rect:capturesCursor:highlight:", "startSystemAudioLoopback",
    "stopSystemAudioLoopback", "setSystemAudioLoopbackVolume:", "setSubStreamEncoderParam:",
    "setSubStreamMixVolume:", "enableCustomVideoCapture:", "sendCustomVideoData:", "enableCustomAudioCapture:",
    "sendCustomAudioData:", "releaseAudioCapture",
    // Music and effects.
    "playBGM:withBeginNotify:withProgressNotify:andCompleteNotify:", "stopBGM", "pauseBGM", "resumeBGM",
    "setBGMVolume:", "setBGMPlayoutVolume:", "setBGMPublishVolume:", "setReverbType:", "setVoiceChangerType:",
    "playAudioEffect:", "setAudioEffectVolume:volume:", "stopAudioEffect:", "stopAllAudioEffects",
    "setAllAudioEffectsVolume:", "pauseAudioEffect:", "resumeAudioEffect:", "setMicVolumeOnMixing:",
    // Speed test and device tests.
    "startSpeedTest:userId:userSig:completion:", "stopSpeedTest", "startCameraDeviceTestInView:",
    "stopCameraDeviceTest", "startMicDeviceTest:testEcho:", "stopMicDeviceTest",
    "startSpeakerDeviceTest:onVolumeChanged:", "stopSpeakerDeviceTest",
    // Beauty.
    "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel:", "setFilter:", "setFilterConcentration:",
    "setGreenScreenFile:",
    // Getters answering 0 or empty.
    "getAudioCaptureVolume", "getAudioPlayoutVolume", "getBGMDuration:", "getCurrentMicDeviceVolume",
    "getCurrentSpeakerDeviceVolume", "getCameraDevicesList", "getCurrentCameraDevice", "getMicDevicesList",
    "getCurrentMicDevice", "getSpeakerDevicesList", "getCurrentSpeakerDevice", "getBeautyManager",
    "getScreenCaptureSourcesWithThumbnailSize:iconSize:", "createSubCloud",
};
// Ignored calls whose answer is -1 rather than 0 or empty.
constexpr std::string_view kSubCloudRefused[] = {
    "enableEncSmallVideoStream:withQuality:", "startAudioRecording:", "setCurrentCameraDevice:",
    "setCurrentMicDevice:", "setCurrentSpeakerDevice:", "setCurrentSpeakerDeviceVolume:", "stopScreenCapture",
    "pauseScreenCapture", "resumeScreenCapture", "setLocalVideoRenderDelegate:pixelFormat:bufferType:",
    "setBGMPosition:",
};

// The whole selector is compared, colons included, so overloads are listed separately:
// "startScreenCapture:" does not cover "startScreenCapture:streamType:encParam:".
template <size_t N>
constexpr bool SubCloudListed(const std::string_view (&list)[N], std::string_view selector) {
  return std::find(std::begin(list), std::end(list), selector) != std::end(list);
}

// kIgnore and kRefuse both do nothing; they differ only in the number a numeric call returns, 0 or
// -1.
enum class SubCloudAnswer { kForward, kIgnore, kRefuse };

// Forwarding is the fallback, so a new method that touches capture or devices has to be listed
// above, and a misspelt entry silently lets its call through.
constexpr SubCloudAnswer SubCloudAnswerFor(std::string_view selector) {
  if (SubCloudListed(kSubCloudRefused, selector)) return SubCloudAnswer::kRefuse;
  if (SubCloudListed(kSubCloudIgnored, selector)) return SubCloudAnswer::kIgnore;
  return SubCloudAnswer::kForward;
}

// Makes the answer of a call that is not forwarded. "stopScreenCapture" is in the refused list, so
// it gives -1 where it returns a number; "getAudioPlayoutVolume" is in the ignored list and gives
// 0. Types that are not arithmetic come back value-initialised in both cases.
template <typename R>
R SubCloudIgnoredResult(SubCloudAnswer answer) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_arithmetic_v<R>) {
    return answer == SubCloudAnswer::kRefuse ? static_cast<R>(-1) : R();
  } else {
    return R();
  }
}

// What the room connection is made from: the main cloud's services without
// capture, the audio engine, the driver installer or the report cache.
QumoEngineServices SubCloudServices(const QumoEngineServices& main) {
  // Starts from empty services and copies only what is named, so a service added to the struct
  // later stays unset for sub clouds until it gets a line here.
  QumoEngineServices services;
  services.make_network = main.make_network;
  services.make_remote_render = main.make_remote_render;
  services.play_manager = main.play_manager;
  services.make_audio_effect_manager = main.make_audio_effect_manager;
  services.documents_dir = main.documents_dir;
  // Only the screen size is taken from the screen sources; the other members keep their defaults.
  services.screen_sources.main_screen_size = main.screen_sources.main_screen_size;
  return services;
}

}  // namespace

// The main cloud is held weakly and the room engine strongly, so a sub cloud never keeps the main
// cloud alive.
QumoSubCloudTable::QumoSubCloudTable(std::weak_ptr<QumoEngine> mainCloud, std::shared_ptr<QumoEngine> engine)
    : main_cloud_(std::move(mainCloud)), engine_(std::move(engine)) {}

// Defines one method per entry of the list. The answer is a compile-time constant, so each body
// comes down to either the forwarded call or the fixed result, and an ignored call never touches
// the engine.
#define QUMO_DETAIL_SUB_CLOUD_ANSWER(ret, name, selector, params, args)                 \
  ret QumoSubCloudTable::name params {                                                  \
    static constexpr SubCloudAnswer answer = SubCloudAnswerFor(selector);               \
    if constexpr (answer == SubCloudAnswer::kForward) {                                  \
      return engine_->name args;                                                         \
    } else {                                                                             \
      return SubCloudIgnoredResult<ret>(answer);                                         \
    }                                                                                    \
  }

QUMO_CLOUD_METHODS(QUMO_DETAIL_SUB_CLOUD_ANSWER)

#undef QUMO_DETAIL_SUB_CLOUD_ANSWER

std::shared_ptr<QumoSubCloud> QumoSubCloud::Create(const std::shared_ptr<QumoEngine>& mainCloud,
                                                   const QumoEngineServices& services) {
  // Null is returned when there is no main cloud, and below when the engine cannot be made.
  if (!mainCloud) return nullptr;
  // Running on the main cloud's queue lets a task of the sub engine call the main cloud directly,
  // as the mute methods do.
  auto engine = QumoEngine::CreateOnQueue(SubCloudServices(services), mainCloud->queue());
  if (!engine) return nullptr;
  engine->setMainCloud(mainCloud);
  // The constructor is not public, which rules out make_shared.
  return std::shared_ptr<QumoSubCloud>(new QumoSubCloud(mainCloud, std::move(engine)));
}

void QumoSubCloud::muteLocalVideo(bool mute) {
  // The task captures the weak pointer and the flag rather than this object, so it does not depend
  // on the sub cloud still existing when it runs.
  engine_->asyncRun([main = main_cloud_, mute](QumoEngine& sub) {
    // Room 0 is logged when the engine has no parameters.
    const uint32_t roomId = sub.param() ? sub.param()->roomId : 0;
    sub.apiLog(StringFormat("muteLocalVideo mute:%u roomId:%u", mute ? 1u : 0u, roomId), true);
    auto mainCloud = main.lock();
    // With the main cloud gone the request is logged and has no other effect.
    if (!mainCloud) return;
    // The sub engine is passed along so that the main cloud knows whose room is meant. Pushing is
    // started only after an unmute, once that call has returned.
    mainCloud->muteLocalVideo(sub, mute);
    if (!mute) mainCloud->startPushingForSubCloud();
  });
}

// Works like muteLocalVideo, but without a separate start of pushing after an unmute.
void QumoSubCloud::muteLocalAudio(bool mute) {
  engine_->asyncRun([main = main_cloud_, mute](QumoEngine& sub) {
    const uint32_t roomId = sub.param() ? sub.param()->roomId : 0;
    sub.apiLog(StringFormat("muteLocalAudio mute:%u roomId:%u", mute ? 1u : 0u, roomId), true);
    if (auto mainCloud = main.lock()) mainCloud->muteLocalAudio(sub, mute);
  });
}

void QumoSubCloud::destroyClean() { engine_->destroyClean(); }

}  // namespace zomirel::api

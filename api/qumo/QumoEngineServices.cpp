/*
 * Composes the engine's real services by filling each std::function of a QumoEngineServices with a
 * lambda over the platform, audio and network modules. Nothing is created while it runs: an object
 * comes into being, or a singleton is looked up, when the engine calls the matching factory.
 * Concrete capture, screen, render and network objects are wrapped in adapters, so the engine sees
 * just the interfaces of the header, and tests can put fakes in the same slots.
 */
#include "api/qumo/QumoEngineServices.h"

#include <utility>

#include "api/audio_driver/ZoCAudioPluginInstaller.h"
#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCRenderAndDec.h"
#include "api/common/ZoCScreenAndEnc.h"
#include "api/common/ZoCScreenCaptureHelper.h"
#include "api/qumo/QumoAudioEffectControl.h"
#include "api/qumo/QumoCaptureAndEncAdapter.h"
#include "api/qumo/QumoScreenAndEncAdapter.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "platform/Directories.h"
#include "platform/capture/CameraHotplug.h"
#include "platform/capture/XWindowServer.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace zomirel::api {

// No lambda here captures anything, so the returned struct can be copied and kept for as long as
// the engine likes without referring back to this call.
QumoEngineServices MakeEngineServices() {
  QumoEngineServices services;
  services.make_network = [](uint32_t terminal_type, uint32_t sdk_version) {
    return std::make_shared<QumoNetworkFacade>(std::make_shared<QumoNetwork>(terminal_type, sdk_version));
  };
  services.make_capture = [](int32_t stream_type) -> std::shared_ptr<ZoICaptureAndEnc> {
    return std::make_shared<QumoCaptureAndEncAdapter>(ZoCCaptureAndEnc::initWithStreamType(stream_type));
  };
  services.make_screen_capture = []() -> std::shared_ptr<ZoIScreenAndEnc> {
    return std::make_shared<QumoScreenAndEncAdapter>(ZoCScreenAndEnc::init());
  };
  services.make_audio_effect_manager = [](std::shared_ptr<QumoDispatchQueue> engine_queue,
                                          std::shared_ptr<QumoDispatchQueue> delegate_queue) {
    return MakeAudioEffectControl(ZoAudioEffectManager::initWithQueue(engine_queue, delegate_queue));
  };
  services.audio_engine = [] { return audio::AudioEngine::GetInstance(); };
  // A plain pointer to the process-wide instance: the caller doesn't own it and must not delete
  // it.
  services.play_manager = [] { return &audio::AudioPlayManager::GetInstance(); };
  services.load_report_cache = [](const std::string& path) {
    ZoCKeyPointReportModule::getInstance()->loadCacheFile(path);
  };
  services.documents_dir = [] { return platform::DocumentsDir(); };
  // Remote members. Their audio is played through the process's play
  // manager, which counts the sessions (engine and sub clouds) playing each
  // member and which the engine's teardown stops by session.
  services.make_remote_render = []() -> std::shared_ptr<ZoIRemoteRender> {
    auto module = ZoCRenderAndDec::init(nullptr, MakeEngineRemoteAudioPlay(nullptr));
    return std::make_shared<QumoRenderAndDecAdapter>(std::move(module));
  };
  services.screen_sources.screen_list = [] { return ZoCScreenCaptureHelper::screenList(); };
  services.screen_sources.window_list = [] { return ZoCScreenCaptureHelper::windowList(); };
  services.screen_sources.display_size = [](int64_t display_id) -> std::optional<ZoSize> {
    platform::capture::CaptureRect bounds;
    // The bounds are read only after the lookup succeeds; an unknown display id gives nullopt, not
    // a 0 by 0 size.
    if (!platform::capture::XWindowServer::DisplayBounds(display_id, &bounds)) return std::nullopt;
    return ZoSize{static_cast<double>(bounds.width), static_cast<double>(bounds.height)};
  };
  services.screen_sources.main_screen_size = []() -> std::optional<ZoSize> {
    // The first display listed counts as the main one. The empty check has to come before front(),
    // which is undefined on an empty vector.
    const auto displays = platform::capture::XWindowServer::Displays();
    if (displays.empty()) return std::nullopt;
    return ZoSize{static_cast<double>(displays.front().bounds.width),
                  static_cast<double>(displays.front().bounds.height)};
  };
  services.screen_sources.activate_process = [](int32_t pid) {
    platform::capture::XWindowServer::ActivateProcess(pid);
  };
  // Device manager: the platform's cameras, and udev's plug events.
  services.camera_sources.camera_list = [] { return platform::capture::CameraDevices(); };
  services.camera_sources.default_camera = [] { return platform::capture::DefaultCameraDevice(); };
  // The handle is type-erased, so the engine can hold the monitor without knowing its class;
  // shared_ptr<void> still runs the original deleter when the last copy goes.
  services.watch_cameras = []() -> std::shared_ptr<void> { return platform::capture::CameraHotplugMonitor::Start(); };
  services.install_audio_plugin = [](const std::string& path, std::function<void(int32_t)> progress,
                                     std::function<void(int32_t)> completion) {
    ZoCAudioPluginInstaller::installAudioPlugin(path, std::move(progress), std::move(completion));
  };
  services.make_external_audio = [](std::shared_ptr<audio::AudioEngine> audio) {
    // A null argument falls back to the process's audio engine, so the stream is built over an
    // engine either way. The move happens only in the branch where the pointer is set.
    return std::make_shared<audio::AudioSubStreamApple>(audio ? std::move(audio) : audio::AudioEngine::GetInstance());
  };
  return services;
}

}  // namespace zomirel::api

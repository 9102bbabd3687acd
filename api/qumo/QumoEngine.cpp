/*
 * Builds, wires and tears down the engine and supplies the queue primitives that its other parts
 * use. Create starts a serial queue and runs init, then initInternal; CreateOnQueue borrows a
 * queue and runs init alone, for a sub cloud. Work reaches the engine as blocks on that queue,
 * while the delegate, the sub-cloud list and the publisher map have mutexes of their own because
 * other threads use them too. destroyClean queues the orderly shutdown, and the destructor
 * releases what is left when the last holder lets go.
 */
#include "api/qumo/QumoEngine.h"

#include <charconv>
#include <utility>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/ZoCAudioVolumeEvaluator.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"
#include "basic/datareport/monitor_api.h"
#include "basic/log/ZoCLog.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/zog_time_util.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace zomirel::api {

namespace {

// Reads leading digits only: "7-beta" gives 7. Text without leading digits, or a number too large
// for 32 bits, leaves the value at 0.
uint32_t VersionPart(std::string_view text) {
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::shared_ptr<QumoEngine> QumoEngine::Create(QumoEngineServices services) {
  auto queue = platform::DispatchQueue::CreateSerial(kQueueLabel);
  if (!queue) {
    QUMO_ENGINE_LOG(kZoLogError, "QumoEngine: cannot start queue %s", kQueueLabel);
    return nullptr;
  }
  std::shared_ptr<QumoEngine> engine(new QumoEngine(std::move(services), std::move(queue)));
  // Both steps run after the shared pointer exists, not in the constructor: they hand out
  // weak_from_this(), which would be empty before then.
  engine->init();
  engine->initInternal();
  return engine;
}

std::shared_ptr<QumoEngine> QumoEngine::CreateOnQueue(QumoEngineServices services,
                                                      std::shared_ptr<QumoDispatchQueue> queue) {
  if (!queue) return nullptr;
  std::shared_ptr<QumoEngine> engine(new QumoEngine(std::move(services), std::move(queue)));
  // Without initInternal, this engine gets no capture or screen modules and registers no audio
  // callbacks; it still has a network facade of its own when the service makes one.
  engine->init();
  engine->sub_cloud_engine_ = true;
  engine->current_role_.store(QumoRoleAudience);
  engine->target_role_.store(QumoRoleAudience);
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine init:%p", static_cast<void*>(engine.get()));
  return engine;
}

QumoEngine::QumoEngine(QumoEngineServices services, std::shared_ptr<QumoDispatchQueue> queue)
    : services_(std::move(services)), queue_(std::move(queue)) {}

uint32_t QumoEngine::PackedSdkVersion(const std::string& version) {
  std::vector<std::string_view> parts;
  std::string_view rest(version);
  // An empty version still yields one empty part, so parts[0] below exists.
  while (true) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const uint32_t major = VersionPart(parts[0]);
  const uint32_t minor = parts.size() > 1 ? VersionPart(parts[1]) : 0;
  const uint32_t build = parts.size() > 2 ? VersionPart(parts.back()) : 0;
  return QumoNetwork::PackSdkVersion(major, minor, build);
}

void QumoEngine::init() {
  // Chosen here rather than at the first audio or video frame, whose
  // real-time thread would otherwise read the settings file.
  zof_prepare_pts();
  {
    std::lock_guard<std::mutex> lock(publish_clouds_mutex_);
    // The engine starts as the publisher of all four stream types; setPublishCloud can move one to
    // a sub cloud later. The entries are weak because a strong reference to itself would keep the
    // engine from ever being freed.
    for (int32_t type : {2, 3, 7, 1}) current_publish_clouds_.emplace_back(type, weak_from_this());
    publishCloudsChangedLocked();
  }
  delegate_queue_ = platform::DispatchQueue::MainQueue();
  // Without this service network_ stays null, so code that uses it has to check, as the teardown
  // does.
  if (services_.make_network) {
    network_ = services_.make_network(kTerminalType, PackedSdkVersion(zomirel_sdk_version()));
  }
  dash_board_ = QumoDashBoard::Create(getSDKVersion());
  dashboard_ = dash_board_;
  self_status_module_ = std::make_unique<ZoCStatusModule>();
  self_status_module_->SetID(std::string(kLocalUserId));
  network_adapter_ = std::make_shared<QumoEngineAdapter>();
  network_adapter_->setEngine(weak_from_this());
  volume_evaluator_ =
      std::make_shared<ZoCAudioVolumeEvaluator>(queue_, MakeAudioEngineLevelSource(services_.audio_engine));
  identifyQumoFrameworkType();
  initLocalMedia();
}

void QumoEngine::initInternal() {
  ZoCLog::init();
  const std::string local_id(kLocalUserId);
  if (services_.make_capture) {
    capture_ = services_.make_capture(2);
    sub_stream_capture_ = services_.make_capture(7);
  }
  for (const auto& module : {capture_, sub_stream_capture_}) {
    if (!module) continue;
    module->setID(local_id);
    module->setNotifyDelegate(moduleSinkNotify());
    // Each token raises the end mark's pending count: with the camera, sub-stream and screen
    // modules it goes from 1 to 4, and the engine counts as ended only when all four are released.
    module->holdUntilEnd(endToken());
  }
  // Camera frames reach the application's pre-processor through the engine.
  if (capture_) capture_->setCustomPreprocessDelegate(weak_from_this());
  // Local media: the modules start from the engine's configuration.
  applyCaptureConfig();
  applySubStreamCaptureConfig();
  // The camera module is handed the effect manager, so it is made here.
  if (auto effects = audioEffectManager(); effects && capture_) {
    if (auto manager = effects->manager()) capture_->setAudioEffectManager(std::move(manager));
  }
  if (services_.make_screen_capture) screen_capture_ = services_.make_screen_capture();
  if (screen_capture_) screen_capture_->holdUntilEnd(endToken());
  applyScreenConfig();
  observeCaptureDevices();

  if (auto engine = audioEngine()) {
    engine->Clean();
    audio_file_write_callback_ = std::make_shared<QumoAudioFileWriteAdapter>(weak_from_this());
    engine->SetSoftwarePlayVolume(100);
  }
  // Audio events and frames from the audio engine, and the audio options of
  // the last room.
  registerAudioCallbacks();
  applyAudioServerConfigByUserDefaults();
  if (auto effects = audioEffectManager()) effects->setVoiceVolume(100);

  // Both services are needed, one to name the folder and one to read the file: the folder "/docs"
  // gives "/docs/ssoreport.txt".
  if (services_.load_report_cache && services_.documents_dir) {
    services_.load_report_cache(services_.documents_dir() + "/" + kReportCacheFile);
  }
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine init self:%p", static_cast<void*>(this));
}

void QumoEngine::identifyQumoFrameworkType() {
  // No framework is probed for by name: the code stays 1 until the
  // application names its framework.
  QUMO_ENGINE_LOG(kZoLogInfo, "identify QumoFrameworkType : %d", framework_);
}

// Weak pointers to the engine no longer lock at this point, so blocks still queued for it are
// skipped and everything here has to be done directly, without asyncRun.
QumoEngine::~QumoEngine() {
  stopObservingCaptureDevices();
  for (const auto& module : {capture_, sub_stream_capture_}) {
    if (!module) continue;
    // Detached first, so the stop that follows has no engine to report to.
    module->detachDelegates();
    module->stopCustomCapture();
  }
  capture_.reset();
  sub_stream_capture_.reset();
  // The field is read directly because audioEffectManager() would create a manager merely to stop
  // it.
  if (audio_effect_manager_) audio_effect_manager_->stopAllEffects();
  if (screen_capture_) screen_capture_->detachDelegates();
  screen_capture_.reset();
  network_.reset();
  if (dash_board_) dash_board_->stop();
  dash_board_.reset();
  if (auto engine = audioEngine()) engine->Clean();
  if (statistic_timer_) statistic_timer_->Cancel();
  if (status_timer_) status_timer_->Cancel();
  if (audio_device_timer_) audio_device_timer_->Cancel();
  {
    std::lock_guard<std::mutex> lock(publish_clouds_mutex_);
    current_publish_clouds_.clear();
    // Refreshes the snapshot that encoder threads read; clearing the map alone would leave them
    // with the old entries.
    publishCloudsChangedLocked();
  }
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine dealloc self:%p", static_cast<void*>(this));
}

std::shared_ptr<audio::AudioEngine> QumoEngine::audioEngine() const {
  return services_.audio_engine ? services_.audio_engine() : nullptr;
}

std::shared_ptr<ZoIAudioEffectControl> QumoEngine::audioEffectManager() {
  // The manager is given the delegate queue of the first call, and a later setDelegateQueue does
  // not pass it the new one. With no factory the result stays null.
  std::call_once(audio_effect_manager_once_, [this] {
    if (!services_.make_audio_effect_manager) return;
    audio_effect_manager_ = services_.make_audio_effect_manager(queue_, delegateQueue());
  });
  return audio_effect_manager_;
}

void QumoEngine::addSubCloud(const std::shared_ptr<QumoEngine>& cloud) {
  if (!cloud) return;
  std::lock_guard<std::mutex> lock(sub_clouds_mutex_);
  // Stored weakly, so the list does not keep a sub cloud alive; readers skip entries that no
  // longer lock. The cloud's delegate queue is not changed here.
  sub_clouds_.push_back(cloud);
}

// ---- delegate and delegate queue ----

void QumoEngine::setDelegate(std::weak_ptr<QumoCloudDelegate> delegate) {
  asyncRun([delegate = std::move(delegate)](QumoEngine& engine) {
    {
      // Released before the statistics calls below, because currentDelegate() takes this same
      // non-recursive mutex.
      std::lock_guard<std::mutex> lock(engine.delegate_mutex_);
      engine.delegate_ = delegate;
    }
    // Statistics run while the new delegate wants them.
    auto current = delegate.lock();
    // The delegate may have gone before this block ran; `current` is then null and statistics
    // stop, just as when the application sets none.
    if (current && (current->implements(QumoCloudDelegate::Method::onStatistics) ||
                    current->implements(QumoCloudDelegate::Method::onNetworkQuality))) {
      engine.tryStartStatistics();
    } else {
      engine.stopStatistics();
    }
  });
}

std::shared_ptr<QumoCloudDelegate> QumoEngine::delegate() { return currentDelegate(); }

std::shared_ptr<QumoCloudDelegate> QumoEngine::currentDelegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void QumoEngine::setDelegateQueue(std::shared_ptr<QumoDispatchQueue> queue) {
  asyncRun([queue = std::move(queue)](QumoEngine& engine) {
    {
      std::lock_guard<std::mutex> lock(engine.delegate_mutex_);
      engine.delegate_queue_ = queue;
    }
    // Strong references are collected under the list's lock and used after it is released, so this
    // method never holds the list's mutex together with a cloud's delegate mutex.
    std::vector<std::shared_ptr<QumoEngine>> clouds;
    {
      std::lock_guard<std::mutex> lock(engine.sub_clouds_mutex_);
      for (const auto& weak : engine.sub_clouds_) {
        if (auto cloud = weak.lock()) clouds.push_back(std::move(cloud));
      }
    }
    // The sub clouds share this queue, so their copy is made in place.
    for (const auto& cloud : clouds) {
      std::lock_guard<std::mutex> lock(cloud->delegate_mutex_);
      cloud->delegate_queue_ = queue;
    }
  });
}

std::shared_ptr<QumoDispatchQueue> QumoEngine::delegateQueue() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_queue_;
}

// ---- queue primitives ----

void QumoEngine::asyncRun(Block block) {
  if (!block) return;
  queue_->Async([weak = weak_from_this(), block = std::move(block)] {
    // The strong reference lasts while the block runs. If it turns out to be the last one, the
    // engine is destroyed here on the queue, after the block has returned.
    if (auto engine = weak.lock()) block(*engine);
  });
}

bool QumoEngine::syncRun(Block block) {
  if (!block) return false;
  // Sub clouds run on their main engine's queue, so a call on a sub cloud from a block of the main
  // engine is refused as well.
  if (queue_->IsCurrent()) {
    QUMO_ENGINE_LOG(kZoLogError, "syncRun called on %s, refused self:%p", kQueueLabel, static_cast<void*>(this));
    return false;
  }
  // Capturing the block by reference works because Sync does not return before it has run; the
  // asynchronous forms have to move it.
  queue_->Sync([weak = weak_from_this(), &block] {
    if (auto engine = weak.lock()) block(*engine);
  });
  return true;
}

void QumoEngine::runAfter(int32_t delayMs, Block block) {
  if (!block) return;
  // Nothing is returned to cancel the delayed block with, so it has to check for itself whether
  // its work is still wanted.
  queue_->After(delayMs, [weak = weak_from_this(), block = std::move(block)] {
    if (auto engine = weak.lock()) block(*engine);
  });
}

void QumoEngine::asyncRunOnDelegateQueue(std::function<void()> block) {
  // The queue is chosen when the block is posted: a later setDelegateQueue does not move blocks
  // already waiting on the old one.
  auto queue = delegateQueue();
  if (!queue || !block) return;
  queue->Async([weak = weak_from_this(), block = std::move(block)] {
    // The block takes no engine argument; the lock is there to keep engine pointers it captured
    // valid while it runs.
    if (auto engine = weak.lock()) block();
  });
}

// ---- teardown ----

void QumoEngine::destroyClean() {
  // Held strongly: the proxy lets go right after this call, and the
  // teardown must still run.
  queue_->Async([engine = shared_from_this()] {
    QUMO_ENGINE_LOG(kZoLogWarning, "QumoEngine destroyClean self:%p", static_cast<void*>(engine.get()));
    if (engine->audio_effect_manager_) engine->audio_effect_manager_->stopAllEffects();
    if (auto audio = engine->audioEngine()) {
      // The audio engine comes from a service and may outlive this engine, so both volumes go back
      // to 100.
      audio->SetSoftwarePlayVolume(100);
      audio->StopSystemAudioLoopback();
      audio->SetSystemAudioLoopbackVolume(100);
    }
    if (engine->enable_custom_video_capture_ && engine->capture_) engine->capture_->stopCustomCapture();
    if (engine->started_preview_) {
      engine->started_preview_ = false;
      if (engine->capture_ && engine->capture_->isPushing()) engine->capture_->stop();
      // The camera ends with the engine: the capture module itself may live
      // on a moment in a task that holds it, and frames it still captured
      // would then reach the image-processing queue while the program ends.
      if (engine->capture_ && !engine->enable_custom_video_capture_) engine->capture_->stopVideoCapture();
    }
    if (engine->network_) {
      // Covers state 1, still entering, as well as state 2, in the room. The exit has to come
      // before Uninit, which shuts the connection it needs.
      if (engine->room_state_ != 0) engine->network_->ExitRoom();
      engine->network_->Uninit();
    }
    std::vector<std::weak_ptr<QumoEngine>> clouds;
    {
      std::lock_guard<std::mutex> lock(engine->sub_clouds_mutex_);
      // The swap empties the list under the lock and leaves the loop below free to run without it.
      clouds.swap(engine->sub_clouds_);
    }
    for (const auto& weak : clouds) {
      // This only queues the cloud's own teardown, which on the shared queue runs after the
      // current block.
      if (auto cloud = weak.lock()) cloud->destroyClean();
    }
    {
      std::lock_guard<std::mutex> lock(engine->publish_clouds_mutex_);
      engine->current_publish_clouds_.clear();
      engine->publishCloudsChangedLocked();
    }
    if (engine->services_.play_manager) {
      if (auto* manager = engine->services_.play_manager()) {
        // The engine's address serves as the session id, so the stop is aimed at this engine's
        // remote audio and not at another's.
        manager->StopRemoteAudioBySessionId(reinterpret_cast<uintptr_t>(engine.get()));
      }
    }
  });
}

}  // namespace zomirel::api

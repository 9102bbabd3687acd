// The engine behind QumoCloud: what it owns, how it comes into being and goes
// away, and the queue discipline every other part of the API layer relies
// on. All engine state is read and written on the serial queue
// "QumoEngineQueue"; public methods check and log on the caller's thread and
// queue a block; every delegate callback runs on the delegate queue (the
// main queue unless the application set another, dropped when it set none).
//
// Blocks queued for the engine hold it weakly and do nothing once it is
// gone; only the teardown holds it until its block has run, so the engine
// is freed on its own queue after the last of its work.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoConfig.h"
#include "api/qumo/QumoEngineServices.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/QumoCloud.h"

namespace zomirel {
class QumoNetwork;
class ZoCStatusModule;
}  // namespace zomirel

namespace zomirel::api {

class QumoEngineAdapter;
class QumoAudioFileWriteAdapter;
class QumoDashBoard;

// Where the dashboard lines of the engine go (the debug dashboard).
class ZoIDashboardLog {
 public:
  virtual ~ZoIDashboardLog() = default;
  virtual void appendLocalLog(const std::string& line) = 0;
  virtual void appendRemoteLog(const std::optional<std::string>& userId, const std::string& line) = 0;
};

#define QUMO_DETAIL_OVERRIDE_METHOD(ret, name, selector, params, args) ret name params override;

class QumoEngine : public QumoCloud, public std::enable_shared_from_this<QumoEngine> {
 public:
  using Block = std::function<void(QumoEngine& engine)>;

  // The module name handed to the log delegate, and the source file of the
  // engine's own log lines.
  static constexpr const char* kModuleName = "QumoCloud";
  // The local user's id towards the status store and the modules.
  static constexpr const char* kLocalUserId = "18446744073709551615";
  static constexpr const char* kQueueLabel = "QumoEngineQueue";
  static constexpr const char* kReportCacheFile = "ssoreport.txt";
  static constexpr uint32_t kTerminalType = 2;
  static constexpr int32_t kWarningAudience = 6001;
  static constexpr int32_t kWarningAudioWriteFail = 7001;
  // The texts of warning 6001, one per local publishing operation refused
  // to an audience member.
  static constexpr const char* kAudienceUpstreamIgnored = "ignore upstream for audience";
  static constexpr const char* kAudiencePreviewIgnored = "ignore start local preview,for role audience";
  static constexpr const char* kAudienceScreenCaptureIgnored = "ignore start screen capture, for role audience";
  static constexpr const char* kAudienceAudioIgnored = "ignore audio upload for role audience";
  static constexpr const char* kAudienceCustomVideoIgnored = "ignore start send custom video,for role audience";
  static constexpr const char* kAudienceSubCustomVideoIgnored =
      "ignore start send sub custom video,for role audience";
  static constexpr const char* kAudienceExternalAudioIgnored = "ignore start mix external audio,for role audience";
  static constexpr const char* kAudienceCustomAudioIgnored = "ignore start send custom audio,for role audience";

  // The shared engine, with a queue of its own.
  static std::shared_ptr<QumoEngine> Create(QumoEngineServices services);
  // An engine on another engine's queue, as an audience member (sub clouds).
  static std::shared_ptr<QumoEngine> CreateOnQueue(QumoEngineServices services,
                                                   std::shared_ptr<QumoDispatchQueue> queue);
  ~QumoEngine() override;
  QumoEngine(const QumoEngine&) = delete;
  QumoEngine& operator=(const QumoEngine&) = delete;

  // "major.minor.build" packed as the network core expects; missing parts
  // count 0 and the build is read only from a third part.
  static uint32_t PackedSdkVersion(const std::string& version);

  QUMO_CLOUD_METHODS(QUMO_DETAIL_OVERRIDE_METHOD)

  // ---- queue primitives ----
  // Queued behind the work already there, also when called on the queue.
  void asyncRun(Block block);
  // Waits for the block. Refused (logged, false) on the engine queue itself,
  // which would wait for itself.
  bool syncRun(Block block);
  void runAfter(int32_t delayMs, Block block);
  // Dropped when there is no delegate queue, or when the engine is gone by
  // the time it runs.
  void asyncRunOnDelegateQueue(std::function<void()> block);

  // The teardown through the proxy: leaves the room, stops what runs and
  // lets go of the sub clouds. The engine is freed after it.
  void destroyClean();

  // ---- API lines and the dashboard ----
  // "(%p) qumo_api <text>" at info level; toOnlineLog also sends
  // "<text> self:%p" to the online log.
  void apiLog(const std::string& text, bool toOnlineLog = false) const;
  void appendDashboardLogForUID(const std::optional<std::string>& userId, int32_t errCode,
                                const char* format, ...) __attribute__((format(printf, 4, 5)));
  // "[hh:mm:ss.mmm] <message>" for UTC milliseconds, in the local zone on a
  // 12-hour clock.
  static std::string DashboardLine(uint64_t utcMs, const std::string& message);
  // A dashboard line for the local user of the current room.
  void appendLocalDashboardLog(int32_t errCode, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // ---- errors, warnings and results of the network core ----
  void sendErrorToDelegate(int32_t code, const std::string& message);
  void sendWarningToDelegate(int32_t code, const std::string& message);
  void onStreamPublished(int32_t code, const std::string& msg);
  void onStreamUnpublished(int32_t code, const std::string& msg);
  void onTranscodingUpdated(int32_t code, const std::string& msg);
  void onCancelTranscoding(int32_t code, const std::string& msg);
  void onStartPublishing(int32_t code, const std::string& msg);
  void onStopPublishing(int32_t code, const std::string& msg);
  void onChangeRole(int32_t code, const std::string& msg);
  // The internal stream type (2, 3 or 7).
  void onSendFirstLocalVideoFrame(int32_t streamType);
  void onSendFirstLocalAudioFrame();
  void onLocalAudioWriteFail();
  // For a local publishing operation: true, with warning 6001 and `text`,
  // when the engine is an audience member.
  bool refusedForAudience(const char* text);

  // ---- fields other parts reach ----
  const std::shared_ptr<QumoDispatchQueue>& queue() const { return queue_; }
  // Written on the delegate queue by role results, read on any thread.
  int64_t currentRole() const { return current_role_.load(); }
  int64_t targetRole() const { return target_role_.load(); }
  void setCurrentRole(int64_t role) { current_role_.store(role); }
  void setTargetRole(int64_t role) { target_role_.store(role); }
  int32_t framework() const { return framework_; }
  QumoConfig& config() { return config_; }
  QumoConfig& subStreamConfig() { return sub_stream_config_; }
  // The parameters of the current room; engine queue only.
  const std::shared_ptr<QumoParams>& param() const { return param_; }
  void setParam(std::shared_ptr<QumoParams> param) { param_ = std::move(param); }
  uint64_t roomState() const { return room_state_; }
  void setRoomState(uint64_t state) { room_state_ = state; }
  const std::shared_ptr<QumoNetwork>& qumoNetWork() const { return network_; }
  const std::shared_ptr<QumoEngineAdapter>& networkListener() const { return network_adapter_; }
  const std::shared_ptr<ZoICaptureAndEnc>& capture() const { return capture_; }
  const std::shared_ptr<ZoICaptureAndEnc>& subStreamCapture() const { return sub_stream_capture_; }
  const std::shared_ptr<ZoIScreenAndEnc>& screenCapture() const { return screen_capture_; }
  std::shared_ptr<audio::AudioEngine> audioEngine() const;
  // Made on the first call from any thread, exactly once.
  std::shared_ptr<ZoIAudioEffectControl> audioEffectManager();
  // The debug overlay made with the engine; dashboard lines go to it unless
  // setDashboard put another sink in its place.
  const std::shared_ptr<QumoDashBoard>& dashBoard() const { return dash_board_; }
  void setDashboard(std::shared_ptr<ZoIDashboardLog> dashboard) { dashboard_ = std::move(dashboard); }
  // Sub clouds made by this engine; they follow its delegate queue.
  void addSubCloud(const std::shared_ptr<QumoEngine>& cloud);

 private:
  QumoEngine(QumoEngineServices services, std::shared_ptr<QumoDispatchQueue> queue);
  // Common field initialisation.
  void init();
  // The rest of the shared engine's initialisation.
  void initInternal();
  void identifyQumoFrameworkType();
  void postDashboardLine(bool local, std::optional<std::string> userId, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  std::shared_ptr<QumoCloudDelegate> currentDelegate() const;
  // One publishing result: the delegate method when answered, then the
  // online API line (always for stop-publishing).
  void reportPublishingResult(const char* name, QumoCloudDelegate::Method method,
                              void (QumoCloudDelegate::*call)(int32_t, const std::string&), int32_t code,
                              const std::string& msg, bool logAlways);

  const QumoEngineServices services_;
  std::shared_ptr<QumoDispatchQueue> queue_;

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<QumoCloudDelegate> delegate_;
  std::shared_ptr<QumoDispatchQueue> delegate_queue_;

  std::shared_ptr<QumoParams> param_;
  QumoConfig config_;
  QumoConfig sub_stream_config_;
  uint64_t room_state_ = 0;
  std::shared_ptr<QumoEngineAdapter> network_adapter_;
  std::unique_ptr<ZoCStatusModule> self_status_module_;
  std::shared_ptr<QumoDashBoard> dash_board_;
  std::shared_ptr<ZoIDashboardLog> dashboard_;
  ZoCopyOnWriteBuffer token_0x0_;
  int32_t remote_prior_stream_type_ = 2;
  int32_t net_type_ = -1;
  int32_t recv_mode_ = 1;
  int32_t framework_ = 1;
  int64_t qos_mode_ = 1;
  int64_t qos_preference_ = 2;
  uint32_t room_type_ = 0;
  std::atomic<int64_t> current_role_{QumoRoleAnchor};
  std::atomic<int64_t> target_role_{QumoRoleAnchor};
  bool started_preview_ = false;
  bool enable_custom_video_capture_ = false;
  bool request_quit_room_when_terminated_ = true;
  bool is_auto_face_focus_ = true;
  int64_t capture_volume_ = 100;
  int64_t playout_volume_ = 100;
  std::string str_room_id_;

  std::mutex sub_clouds_mutex_;
  std::vector<std::weak_ptr<QumoEngine>> sub_clouds_;
  // Stream type (1, 2, 3, 7) -> the cloud that publishes it; locked because
  // sub clouds and module callbacks read it too.
  std::mutex publish_clouds_mutex_;
  std::vector<std::pair<int32_t, std::weak_ptr<QumoEngine>>> current_publish_clouds_;

  std::shared_ptr<QumoNetwork> network_;
  std::shared_ptr<ZoICaptureAndEnc> capture_;
  std::shared_ptr<ZoICaptureAndEnc> sub_stream_capture_;
  std::shared_ptr<ZoIScreenAndEnc> screen_capture_;
  std::shared_ptr<QumoAudioFileWriteAdapter> audio_file_write_callback_;

  std::once_flag audio_effect_manager_once_;
  std::shared_ptr<ZoIAudioEffectControl> audio_effect_manager_;
};

#undef QUMO_DETAIL_OVERRIDE_METHOD

}  // namespace zomirel::api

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
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDecDelegates.h"
#include "api/common/audio/ZoCAudioEventCallback.h"
#include "api/qumo/QumoCloudMethods.h"
#include "api/qumo/QumoConfig.h"
#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/QumoRoomInfo.h"
#include "api/qumo/QumoUserInfo.h"
#include "qumo/src/QumoNetwork/QumoEncodeConfig.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/util/zog_platform_util.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"
#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel {
class AudioFrame;
class ZoCStatusModule;
namespace platform {
class DispatchTimer;
struct Notification;
class JsonText;
}  // namespace platform
}  // namespace zomirel

namespace zomirel::api {

class QumoEngineAdapter;
class QumoAudioFileWriteAdapter;
class QumoEngineModuleSink;
class ZoCRenderAndDec;
class QumoDashBoard;
class QumoAudioFrameAdapter;
class ZoCAudioVolumeEvaluator;
class ZoCDeviceManager;

// Where the dashboard lines of the engine go (the debug dashboard).
class ZoIDashboardLog {
 public:
  virtual ~ZoIDashboardLog() = default;
  virtual void appendLocalLog(const std::string& line) = 0;
  virtual void appendRemoteLog(const std::optional<std::string>& userId, const std::string& line) = 0;
};

#define QUMO_DETAIL_OVERRIDE_METHOD(ret, name, selector, params, args) ret name params override;

// Tells when an engine's destruction has finished, its members included, on
// whichever thread its last holder let go: as a base it ends after them.
// What the engine made and a task of its own may keep a moment longer (a
// capture module finishing a frame) holds an end token, and the engine has
// ended once they are gone too.
class QumoEngineEndMark {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    int pending = 1;  // the engine and its end tokens
    bool ended() const { return pending == 0; }
    void Release() {
      // Notified under the lock: a waiter may drop the state once it sees it.
      std::lock_guard<std::mutex> lock(mutex);
      if (--pending == 0) ended_cv.notify_all();
    }
  };
  QumoEngineEndMark() : end_state_(std::make_shared<State>()) {}
  ~QumoEngineEndMark() { end_state_->Release(); }
  QumoEngineEndMark(const QumoEngineEndMark&) = delete;
  QumoEngineEndMark& operator=(const QumoEngineEndMark&) = delete;
  std::shared_ptr<State> endState() const { return end_state_; }
  // The engine has not ended while the token is held.
  std::shared_ptr<void> endToken() const {
    struct Token {
      explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
      ~Token() { state->Release(); }
      std::shared_ptr<State> state;
    };
    {
      std::lock_guard<std::mutex> lock(end_state_->mutex);
      ++end_state_->pending;
    }
    return std::make_shared<Token>(end_state_);
  }

 private:
  std::shared_ptr<State> end_state_;
};

class QumoEngine : public QumoEngineEndMark,
                   public QumoCloud,
                   public ZoCAudioEventDelegate,
                   public ZoIRenderAndDecDelegate,
                   public ZoICustomRenderDelegate,
                   public ZoICustomPreprocessDelegate,
                   public ZoBeautyManagerTraitControl,
                   public ZoIRemoteAudioFrameReceiver,
                   public std::enable_shared_from_this<QumoEngine> {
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
  static constexpr const char* kTokenDefaultsKey = "Qumo.0x0.Token";
  // Room entry refusals, reported as a failed entry.
  static constexpr int32_t kErrEnterParamNil = -3316;
  static constexpr int32_t kErrEnterAppIdInvalid = -3317;
  static constexpr int32_t kErrEnterRoomIdInvalid = -3318;
  static constexpr int32_t kErrEnterUserIdInvalid = -3319;
  static constexpr int32_t kErrEnterUserSigInvalid = -3320;
  // Room states.
  static constexpr uint64_t kNotInRoom = 0;
  static constexpr uint64_t kEnteringRoom = 1;
  static constexpr uint64_t kInRoom = 2;
  // _exitedRoomFlags: the room has been left; the notification is held back
  // while local audio stops; the reason sits in the upper 32 bits.
  static constexpr uint64_t kExitedRoomLeft = 1;
  static constexpr uint64_t kExitedRoomHeldBack = 2;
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

  // ---- room entry and exit ----
  // Runs on the engine queue. stopCapture also stops capture and preview
  // and notifies the delegate; reqExit asks the server to confirm.
  void exitRoomInternal(bool stopCapture, bool reqExit, const std::string& reason);
  // Takes "strGroupId" out of a JSON business-information text, with
  // "Role"; other keys and text that is not JSON are left alone.
  static void extractBizInfoAndProcess(std::string* bizInfo, const std::string& key, std::string* value);
  // The whole list of local up streams is announced to a new facade.
  void makeStreamsEffectiveAfterNetworkInited();
  // Engine queue; hands the cached token to the facade's Init.
  void initNetwork(uint32_t sdkAppId, const std::string& userId, const std::string& userSig);
  // The exit notification, once both flags allow it.
  void notifyExitRoomIfDone(const char* line);
  // An exit waiting for audio capture to stop is reported after a bounded
  // wait even when the stop is never reported.
  void boundExitWaitForAudioCapture();
  // What every room exit ends with, the main engine's and a sub cloud's: the
  // members and their streams go, the up streams are taken back and the
  // room is left (when asked), and the statistics stop.
  void leaveRoomConnection(bool reqExit);

  // ---- room reports of the network core (any thread) ----
  void onRequestToken(int32_t code, const std::string& msg, uint64_t tinyId, const ZoCopyOnWriteBuffer& token);
  void onRequestAccIP(int32_t code, const std::string& msg, bool isAcc);
  void onEnterRoom(int32_t code, const std::string& msg);
  void onExitRoom(int32_t code, const std::string& msg);
  void onKickOut(int32_t code, const std::string& msg);
  void onConnectOtherRoom(const std::string& userId, int32_t code, const std::string& msg);
  void onDisconnectOtherRoom(int32_t code, const std::string& msg);
  void onSwitchRoom(int32_t code, const std::string& msg);
  void onConnectionLost();
  void onTryToReconnect();
  void onConnectionRecovery();

  // ---- reports the member, stream, message and server-configuration
  // handling takes over; until then each is logged and dropped ----
  using UserList = std::vector<std::shared_ptr<QumoUserInfo>>;
  void onCallExperimentalAPI(int32_t code, const std::string& msg);
  void onAVUserListChange(const UserList& entered, const UserList& exited, const UserList& changed);
  void onWholeUserListChange(const UserList& all, const UserList& exited);
  void onAddUpStream(int32_t code, const std::string& msg, int32_t streamType);
  void onRemoveUpStream(int32_t code, const std::string& msg, int32_t streamType);
  void onRequestDownStream(int32_t code, const std::string& msg, uint64_t tinyId, int32_t streamType);
  void onNotify(uint64_t tinyId, int32_t streamType, int32_t code, const std::string& msg);
  void onNetworkTestCallback(const std::shared_ptr<QumoSpeedTestResult>& result, uint32_t finished, uint32_t total);
  void onVideoQosChange(const VideoQosPara* para);
  void onAudioQosChange(const AudioQosPara* para);
  void onIdrFpsChanged(int32_t fps);
  void onVideoBlockThresholdChanged(uint32_t thresholdMs);
  void onVideoConfigChanged(const ZoVideoConfig* config);
  void onRecvFirstAudio(uint64_t tinyId);
  void onRecvFirstVideo(uint64_t tinyId, int32_t streamType);
  void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t seq, int32_t code, const std::string& msg);
  void onRecvCustomCmdMsg(const ZoSMsgItem* item);
  void onRecvSEIMsg(uint64_t tinyId, int32_t streamType, const ZoCopyOnWriteBuffer& msg);
  void onRecvVideoServerConfig(const QumoVideoServerConfig* config);
  void onRecvAudioServerConfig(const QumoAudioServerConfig* config);

  // ---- remote members: records, availability, views and streams ----
  // Engine queue only, unless said otherwise.
  void onAVMemberEnter(const std::shared_ptr<QumoUserInfo>& user);
  void onAVMemberExit(const std::shared_ptr<QumoUserInfo>& user);
  // `stored` may be null; `changed` carries the new state bits.
  void handleStateChange(const std::shared_ptr<QumoUserInfo>& stored, const std::shared_ptr<QumoUserInfo>& changed);
  // Any thread. The user id of the member whose tiny id reads `strTinyId`.
  std::optional<std::string> userIDFromTinyID(const std::string& strTinyId) const;
  std::shared_ptr<QumoUserInfo> createDefaultUserInfo(const std::string& userId);
  std::shared_ptr<ZoIRemoteRender> createDefaultRemoteRender();
  std::shared_ptr<ZoIRemoteRender> createDefaultRemoteSubRender();
  // True when the view was taken (also when kept for a member not yet in).
  bool startRemoteRenderInternal(const std::string& userId, const std::shared_ptr<platform::View>& view);
  bool startRemoteScreenRenderInternal(const std::string& userId, const std::shared_ptr<platform::View>& view);
  // onlyVideo keeps decoding, audio and the record. True when the member
  // is known.
  bool stopRemoteRenderInternal(const std::string& userId, bool onlyVideo);
  bool stopRemoteScreenRenderInternal(const std::string& userId, bool onlyVideo);
  // A stream the application muted is cancelled instead.
  void requestDownStream(const QumoUserInfo& user, int32_t streamType, bool setReqTick);
  void cancelMainVideoDownStream(const std::string& userId, bool muteStream);
  void cancelSubVideoDownStream(const std::string& userId, bool muteStream);
  void muteRemoteVideoStreamInternal(const QumoUserInfo& user, bool mute);
  // Engine queue. The members' perceived-stall figures start over.
  void resetFeelingBlockReport();
  void muteRemoteAudioInternal(const QumoUserInfo& user, bool mute);
  // The fill mode of a member's main or sub module; a member not seen yet
  // gets a record to keep it.
  void setRemoteFillMode(const std::string& userId, bool subStream, int64_t mode);
  // Every member's and the engine's remote mute requests back to "not set".
  void clearMuteStates();
  // The room's members go: their modules stop and their records are dropped.
  void removeAllMembers();
  // 1 audio and video received automatically, 2 audio only, 3 video only,
  // 4 neither.
  int32_t recvMode() const { return recv_mode_; }
  void setRecvMode(int32_t mode) { recv_mode_ = mode; }
  int32_t remotePriorStreamType() const { return remote_prior_stream_type_; }
  int32_t remoteAudioMute() const { return remote_audio_mute_; }
  int32_t remoteVideoMute() const { return remote_video_mute_; }
  QumoRoomInfo& roomInfo() { return room_info_; }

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
  const std::shared_ptr<ZoINetworkFacade>& qumoNetWork() const { return network_; }
  // Engine queue only, as the rest of the room state.
  const QumoRoomInfo& roomInfo() const { return room_info_; }
  const std::string& strRoomId() const { return str_room_id_; }
  uint64_t exitedRoomFlags() const { return exited_room_flags_; }
  void setExitedRoomFlags(uint64_t flags) { exited_room_flags_ = flags; }
  bool isNetworkModuleReady() const { return is_network_module_ready_; }
  bool connectLost() const { return connect_lost_; }
  bool enterRoomOptionKeepAVCapture() const { return enter_room_option_keep_av_capture_; }
  void setEnterRoomOptionKeepAVCapture(bool keep) { enter_room_option_keep_av_capture_ = keep; }
  const ZoCopyOnWriteBuffer& token0x0() const { return token_0x0_; }
  // Local up streams (1, 2, 3, 7) announced to the facade at each entry.
  std::vector<int32_t>& streamsTypes() { return streams_types_; }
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

  // ---- sound effects and the background music: their ids in the audio
  // effect manager ----
  static constexpr int64_t kLegacyBGMID = 0x100000000;
  static constexpr int64_t kEffectIDBase = 0x200000000;
  // The effect id's low 32 bits, taken as unsigned, under kEffectIDBase.
  static int64_t newEffectIDFrom(int64_t effectId);
  static int64_t legacyBGMID() { return kLegacyBGMID; }
  // The API line, then the delegate on the delegate queue.
  void onAudioEffectFinished(int32_t effectId, int32_t code);

  // ---- beauty manager traits and snapshots ----
  // The engine takes green-screen settings and has no split-view filter.
  bool enterpriseSorraEnabled() override { return true; }
  bool slidingFilterEnabled() override { return false; }
  static constexpr int32_t kStatusAppBackground = 11004;
  static constexpr int kEventAppBackground = 2001;
  // Engine queue, with the block snapshotVideo made: it answers the
  // application once, on the delegate queue, also when the engine or the
  // module goes first (then with null).
  void snapshotLocalVideoFrom(uint32_t sourceType, QumoSnapshotBlock completion);
  void snapshotScreenFrom(uint32_t sourceType, QumoSnapshotBlock completion);
  void snapshotRemoteVideo(const std::string& userId, bool isMainStream, uint32_t sourceType,
                           QumoSnapshotBlock completion);
  const ZoCStatusModule* selfStatusModule() const { return self_status_module_.get(); }

  // ---- local media: capture and encode sizes, encode configuration and up
  // streams, local preview, encoder parameters, the small stream, module
  // events and local audio (engine queue unless said otherwise) ----
  static constexpr int32_t kStreamAudio = 1;
  static constexpr int32_t kStreamBig = 2;
  static constexpr int32_t kStreamSmall = 3;
  static constexpr int32_t kStreamSub = 7;
  static constexpr int64_t kDefaultFps = 15;
  static constexpr int32_t kMaxFps = 30;
  // Encode sizes: the custom size when both sides are above 0, else the
  // resolution code's size (portrait for resolution mode 1).
  ZoSize getEncVideoSize() const;
  ZoSize getSubStreamEncVideoSize() const;
  ZoSize getSmallEncVideoSize() const;
  static ZoSize getEncVideoSizeWithParam(const QumoVideoEncParam& param, ZoSize customSize);
  // Set the module's size only when it differs from the module's own.
  void setEncVideoSize();
  void setSubStreamEncVideoSize();
  void setScreenVideoSizeWithParam(const QumoVideoEncParam& param, ZoSize customSize);
  static int64_t convertRotation(int64_t rotation);
  bool rpsAvailableWithScene(int64_t scene, ZoSize size) const;
  // The info line of a video call encoded as live for want of RPS.
  void logVideoCallSwitchToLive(ZoSize size) const;
  // The longer side becomes 1920 and the shorter snaps to 1440, 1200 or
  // 1080; sizes within 1920 stay; a side not above 0 gives 1920x1080.
  static void calcScreenResolution(int32_t* width, int32_t* height);
  void applyCaptureConfig();
  void applySubStreamCaptureConfig();
  // A new remote render module: the engine's fill mode, no rotation, and
  // the server's stall threshold (600 ms while it sent none).
  void applyRenderConfig(ZoCRenderAndDec& render) const;
  // Frame rates lowered to the camera's capture limit when one is known.
  int32_t getBigStreamVideoFPS() const;
  int32_t getSmallStreamVideoFPS() const;
  int32_t getSubStreamVideoFPS() const;
  void flushBigVideoEncodeConfig();
  void flushSmallVideoEncodeConfig();
  void flushSubStreamVideoEncodeConfig();
  _QumoEncodeConfigParam encodeConfigFrom(ZoRect area) const;
  void flushVideoEncodeConfig(int32_t streamType, const _QumoEncodeConfigParam& param);
  void muteUpStream(int32_t streamType, bool mute);
  void addUpStream(int32_t streamType);
  void removeUpStream(int32_t streamType);
  void setNetworkAudioEncodeConfig();
  void enableNetworkBlackStream(bool enable);
  void enableNetworkSmallStream(bool enable);
  void setVideoQuality(int64_t controlMode, int64_t preference);
  // Any thread (the encoder's): the frame goes to the network of the cloud
  // that publishes its stream type, or nowhere.
  void pushVideo(const ZoSNALPacket& packet);
  // Any thread.
  bool isPublishingInCloud(const QumoEngine* cloud, uint32_t streamType);
  std::shared_ptr<QumoEngine> publishCloudOf(int32_t streamType);
  // A sub cloud that starts publishing has the camera module push.
  void startPushingForSubCloud();
  // Another cloud (a sub cloud) takes over publishing `streamType`.
  void setPublishCloud(int32_t streamType, const std::shared_ptr<QumoEngine>& cloud);
  void doSetVideoEncoderParam(const std::shared_ptr<QumoVideoEncParam>& param, ZoSize customSize);
  void dosetSubStreamEncoderParam(const std::shared_ptr<QumoVideoEncParam>& param, ZoSize customSize);
  void doSetSmallVideoEncParam(const QumoVideoEncParam& param, bool enable, ZoSize customSize);
  void stopPreviewInternal();
  void _setLocalViewMirror(int64_t mirrorType);
  bool stopLocalAudioInternal();
  // `cloud` is the engine or a sub cloud asking for its own audio.
  void muteLocalAudio(QumoEngine& cloud, bool mute);
  void setAudioQualityByScene(int64_t scene);
  // Every numbered event of the media modules (any thread).
  void onNotifyEvent(int32_t event, const ZoEventParams& params);
  // The user id of a member's tiny id in decimal, with whether it publishes
  // a small and a sub stream; none for an unknown tiny id (the local user).
  struct MemberStreams {
    std::string userId;
    bool hasSmallStream = false;
    bool hasSubStream = false;
  };
  std::optional<MemberStreams> memberForTinyId(const std::string& tinyId) const;
  // What the engine hands its modules as their delegates: it holds the
  // engine weakly, so a module never keeps the engine alive.
  std::weak_ptr<ZoICaptureAndEncDelegate> moduleSinkDelegate() const;
  std::weak_ptr<ZoINotifyDelegate> moduleSinkNotify() const;
  bool startedPreview() const { return started_preview_; }
  bool startedLocalAudio() const { return started_local_audio_; }
  bool enableSmallVideoStream() const { return enable_small_video_; }
  const QumoVideoEncParam& smallVideoEncParam() const { return small_video_enc_param_; }
  const std::shared_ptr<platform::View>& localPreviewView() const { return local_preview_view_; }
  void setEnableBlackStream(bool enable) { enable_black_stream_ = enable; }
  void setEnableCustomVideoCapture(bool enable) { enable_custom_video_capture_ = enable; }
  void setEnableCustomAudioCapture(bool enable) { enable_custom_audio_capture_ = enable; }
  void setCameraMaxCaptureFps(uint32_t fps) { camera_max_capture_fps_ = fps; }
  void setScreenFrame(ZoRect frame) { screen_frame_ = frame; }
  void setPublishesScreenInBigStream(bool big) { publishes_screen_in_big_stream_ = big; }
  bool autoSetScreenParam() const { return auto_set_screen_param_; }
  // ---- audio engine callbacks, audio frames and recording ----
  void onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                          const std::string& params) override;
  void onAudioEngineWarning(const std::string& id, int32_t code, const std::string& message,
                            const std::string& params) override;
  void onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                          const std::string& params) override;
  // Events and warnings after their online-log line.
  void onAudioEngineEventInternal(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params);
  // An audio event for the application, on the delegate queue: handed to
  // the module event routing.
  void routeAudioEngineEvent(int32_t code, const ZoEventParams& params);
  // Audio threads. The bytes are the audio engine's, valid during the call.
  void onRecordRawPcmData(std::span<const uint8_t> data, uint64_t timeStamp, int32_t sampleRate, int32_t channels,
                          bool withBgm);
  void onRecordPcmData(std::span<const uint8_t> data, uint64_t timeStamp, int32_t sampleRate, int32_t channels);
  void onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate, int32_t channels);
  // A member's audio as it is played, from its record (audio thread).
  void onRemoteUserPlayedAudio(const std::shared_ptr<std::vector<uint8_t>>& data, uint64_t timeStampMs,
                               int32_t sampleRate, int32_t channels, const std::string& userId) override;
  // Copies the frame and delivers it on the delegate queue.
  void onAudioEngineMixedAllAudioFrame(const AudioFrame& frame);
  std::shared_ptr<QumoAudioFrameDelegate> audioFrameDelegate() const;
  // A member's render module asks for a key frame (any thread).
  void onRequestKeyFrame(const std::string& memberId, int32_t streamType) override;
  // ---- statistics every 2 s while in a room ----
  // Engine queue. Starts the timer when the delegate wants statistics or
  // network quality and the engine is in a room.
  void tryStartStatistics();
  void startStatistics();
  void stopStatistics();
  bool statisticsRunning() const { return statistic_timer_ != nullptr; }
  // Status-store figures of a local stream and of a member's stream
  // (internal stream type; the member's tiny id in decimal).
  static std::shared_ptr<QumoLocalStatistics> localStatistics(int32_t streamType);
  static std::shared_ptr<QumoRemoteStatistics> remoteStatistics(int32_t streamType, const std::string& tinyId);
  // 1 excellent .. 5 bad from loss percent and round trip; 6 while the
  // connection is lost.
  static int64_t calcNetworkQuality(uint32_t loss, uint32_t rtt, bool connectLost);
  int64_t calcNetworkQualityWithLoss(uint32_t loss, uint32_t rtt) const;
  // ---- status collection every 1 s while in a room (engine queue) ----
  void startCollectStatus();
  void stopCollectStatus();
  bool isCollectingStatus() const { return is_collecting_; }
  // One sample: the machine, the members' render load, the custom capture
  // rate and the dashboard.
  void collectStatus();
  void collectDeviceInfo();
  void collectCustomCaptureFps();
  // A frame pushed by custom camera capture (any thread).
  void countCaptureFrame() { capture_frame_count_.fetch_add(1, std::memory_order_relaxed); }
  // ---- audio device watcher (engine queue) ----
  // Polls the current microphone and speaker every 500 ms and reports
  // changes of volume and mute.
  void startAudioDeviceStatusCheckTimer();
  void stopAudioDeviceStatusCheckTimer();
  bool isCheckingAudioDevices() const { return audio_device_timer_ != nullptr; }
  void checkAudioDeviceStatus();
  // A device volume as reported: rounded half up.
  static int64_t DeviceVolumeLevel(float volume);
  // The current microphone and speaker as the watcher reads them.
  struct AudioDeviceLevels {
    float captureVolume = 0;
    bool captureMuted = false;
    float playoutVolume = 0;
    bool playoutMuted = false;
  };
  // Where the watcher reads the devices; unset, from the audio engine.
  void setAudioDeviceLevelSource(std::function<AudioDeviceLevels()> source) {
    audio_device_level_source_ = std::move(source);
  }
  // ---- audio options: pushed by the service, kept in user defaults ----
  // The options of the last room, read back at start.
  void applyAudioServerConfigByUserDefaults();
  // Engine queue. Applies the options and stores them for the next start.
  void applyAudioCaptureServerConfig(const QumoAudioServerConfig& config);
  // Engine queue. The camera's frame-rate cap, both encoder configurations
  // flushed under it, and the beauty filter's complexity.
  void applyVideoCaptureServerConfig(const QumoVideoServerConfig& config);
  // Only 0 and 1 do anything.
  void enableAudioDeviceAutoRestart(uint32_t enable);
  void enableAudioInbandFEC(uint32_t enable);
  // Engine queue. Room entry hooks the mixed playout for a frame delegate
  // that is set; the exit unhooks it.
  void hookPlayoutFrames(bool hook);

  // ---- screen sharing and video muting (engine queue) ----
  void applyScreenConfig();
  // The shared area's configuration to the network, for the sharing's stream.
  void flushScreenCaptureVideoEncodeConfig();
  // Only while the engine sizes the sharing itself and a source was measured.
  void flushScreenCaptureEncodeConfig();
  void startScreenCaptureInternal(const std::shared_ptr<platform::View>& view, bool inBigStream);
  int32_t stopScreenCaptureInternal(bool removeUpstream);
  // Below 1920x1080 pixels each side rounded down to a multiple of 16, else
  // 1920x1080 on its side.
  static ZoSize autoScreenSize(ZoSize source);
  bool startedScreenCapture() const { return started_screen_capture_; }
  bool publishesScreenInBigStream() const { return publishes_screen_in_big_stream_; }
  ZoRect screenFrame() const { return screen_frame_; }
  // `cloud` is the engine or a sub cloud muting its own video.
  void muteLocalVideo(QumoEngine& cloud, bool mute);
  bool shouldMuteVideo() const;
  void enableLocalVideoInternal(bool enable);
  bool isVideoMuted() const { return is_video_muted_; }

  // ---- JSON commands and application frames (engine queue unless said
  // otherwise) ----
  // One command of the chain with its "params" object (null when there is
  // none) and the whole text, as the engine queue runs it.
  void runExperimentalCommand(const std::string& api, const platform::JsonText* params, const std::string& json);
  // Checks on the calling thread; the settings are applied there when it is
  // the engine queue, else queued.
  void setVideoEncodeParamExWith(const platform::JsonText* params, bool onEngineQueue);
  // The encode size asked for, before alignment: a side under 90 is raised
  // to 90 and a side over 1920 lowered to 1920, keeping the aspect.
  static ZoSize encodeParamExSize(uint32_t width, uint32_t height);
  // Any thread: the dictionary forms of three network settings.
  void setEncodedDataProcessingListenerWith(const platform::JsonText* params);
  void setHeartBeatTimeoutSecWith(const platform::JsonText* params);
  void setAVSyncPlaySourcesWith(const platform::JsonText* params);
  // The longest JSON text callExperimentalAPI takes; a longer one is refused
  // with an error line and changes nothing. Every command fits in far less.
  static constexpr size_t kExperimentalJsonMaxBytes = 64 * 1024;
  // `json` with the values of "privateMapKey", "sign" and "userSig" hidden,
  // at any depth, also when it does not parse; linear in the length.
  static std::string RedactedJson(const std::string& json);
  bool enableAudioEosMode() const { return enable_audio_eos_mode_; }
  bool requestQuitRoomWhenTerminated() const { return request_quit_room_when_terminated_; }
  uint32_t roomType() const { return room_type_; }
  bool enableCustomVideoCaptureOn() const { return enable_custom_video_capture_; }
  bool enableSubCustomVideoCaptureOn() const { return enable_sub_custom_video_capture_; }
  bool enableCustomAudioCaptureOn() const { return enable_custom_audio_capture_; }
  // The frame-rate window of the sub stream's custom capture.
  uint64_t subStreamCaptureFrameCount() const { return sub_stream_capture_frame_count_; }
  uint64_t subStreamLastCaptureCalculateTS() const { return sub_stream_last_capture_calculate_ts_; }
  uint64_t captureFrameCount() const { return capture_frame_count_.load(); }
  uint64_t lastCaptureCalculateTS() const { return last_capture_calculate_ts_; }
  const std::shared_ptr<audio::AudioSubStreamApple>& externalAudioStream() const { return audio_sub_stream_; }
  // ---- volume evaluation and voice volumes (engine queue), screen-sharing
  // states and application messages ----
  // Starts the evaluator when the stored interval is 100 ms or more.
  void startAudioVolumeEvaluation();
  // Also forgets the interval, so the next room reports no volumes until the
  // application asks again.
  void stopAudioVolumeEvaluation();
  // One tick: the local level and every member who is not silent, with the
  // playout level, to onUserVoiceVolume.
  void volumeCallbackWithMicVolume(int64_t micVolume, int64_t totalVolume);
  // Shared with the device manager's microphone and speaker tests.
  const std::shared_ptr<ZoCAudioVolumeEvaluator>& volumeEvaluator() const { return volume_evaluator_; }
  uint32_t volumeCallbackIntervalMs() const { return volume_callback_interval_ms_; }
  // Screen sharing as the screen-share module reports it (any thread),
  // passed on to the delegate.
  void onScreenShareStart();
  void onScreenShareStop(int32_t reason);
  void onScreenSharePause(int32_t reason);
  void onScreenShareResume(int32_t reason);

 private:
  void reportScreenShareState(const char* name, QumoCloudDelegate::Method method,
                              void (QumoCloudDelegate::*call)(int32_t), int32_t reason);
  // Custom and SEI messages share one budget per window; any thread.
  bool takeSendMsgBudget(size_t length);
  std::mutex send_msg_mutex_;
  // Start of the current window (0: none yet), and what it accepted.
  uint64_t last_send_msg_time_ms_ = 0;
  uint32_t send_msg_count_ = 0;
  uint64_t send_msg_size_ = 0;
  std::shared_ptr<ZoCAudioVolumeEvaluator> volume_evaluator_;
  // 0: the application wants no volumes.
  uint32_t volume_callback_interval_ms_ = 0;

 public:
  // ---- device manager and cameras plugged in and removed ----
  // Made on the first call from any thread, exactly once, with the engine
  // queue and the delegate queue of that moment.
  std::shared_ptr<ZoCDeviceManager> deviceManager();
  // Where the device tests read their levels in place of the volume
  // evaluator; set before the first device call.
  void setDeviceTestVolumes(std::shared_ptr<ZoIDeviceTestVolumes> volumes) {
    device_test_volumes_ = std::move(volumes);
  }
  // 2 for a notification about a video capture device, -1 otherwise.
  static int64_t _typeOfDevice(const platform::Notification& notification);
  // On the posting thread; the delegate hears of it on the delegate queue.
  void onDeviceWasConnected(const platform::Notification& notification);
  void onDeviceWasDisconnected(const platform::Notification& notification);

 private:
  void observeCaptureDevices();
  void stopObservingCaptureDevices();
  std::once_flag device_manager_once_;
  std::shared_ptr<ZoCDeviceManager> device_manager_;
  std::shared_ptr<ZoIDeviceTestVolumes> device_test_volumes_;
  uint64_t device_connected_observer_ = 0;
  uint64_t device_disconnected_observer_ = 0;
  std::shared_ptr<void> camera_watch_;

 private:
  // ---- JSON commands and application frames ----
  void enableCustomVideoCaptureOnQueue(bool enable);
  void enableSubCustomVideoCaptureOnQueue(bool enable);
  // Checked frame, on the engine queue: to its stream's module, counted.
  void deliverCustomVideoFrame(int64_t streamType, ZoSVFrame frame);
  std::atomic<bool> custom_video_switched_on_{false};
  uint64_t sub_stream_capture_frame_count_ = 0;
  uint64_t sub_stream_last_capture_frame_count_ = 0;
  uint64_t sub_stream_last_capture_calculate_ts_ = 0;
  std::shared_ptr<audio::AudioSubStreamApple> audio_sub_stream_;

  QumoEngine(QumoEngineServices services, std::shared_ptr<QumoDispatchQueue> queue);
  // Common field initialisation.
  void init();
  // The rest of the shared engine's initialisation.
  void initInternal();
  void identifyQumoFrameworkType();
  // The module sink, the video send log and the small-stream defaults.
  void initLocalMedia();
  // One checked entry, from the caller's thread to the engine queue.
  struct EnterRequest {
    std::shared_ptr<QumoParams> copy;
    std::shared_ptr<const QumoParams> given;
    std::string strRoomId;
    // After "strGroupId" and "Role" were taken out.
    std::string bizInfo;
    uint64_t tick = 0;
    uint32_t scene = 0;
  };
  void enterRoomOnQueue(const EnterRequest& request);
  // A change of the connection: the API line, then on the engine queue the
  // lost flag (when given), the delegate call and the dashboard line.
  void reportConnectionState(const char* name, std::optional<bool> lost, QumoCloudDelegate::Method method,
                             void (QumoCloudDelegate::*call)(), const char* dashboardLine);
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
  uint32_t room_type_ = 0;
  std::atomic<int64_t> current_role_{QumoRoleAnchor};
  std::atomic<int64_t> target_role_{QumoRoleAnchor};
  bool started_preview_ = false;
  bool enable_custom_video_capture_ = false;
  bool request_quit_room_when_terminated_ = true;
  bool is_auto_face_focus_ = true;
  std::string str_room_id_;
  QumoRoomInfo room_info_;
  bool is_switching_room_ = false;
  bool is_network_module_ready_ = false;
  bool connect_lost_ = false;
  bool enter_room_option_keep_av_capture_ = false;
  uint64_t enter_starting_time_ = 0;
  uint64_t exited_room_flags_ = 0;
  // Which bounded exit wait is the current one.
  uint64_t exit_wait_round_ = 0;
  std::vector<int32_t> streams_types_;
  // Remote members: the application's mute of all remote audio and video
  // (0 not set, 1 muted, 2 unmuted).
  int32_t remote_audio_mute_ = 0;
  int32_t remote_video_mute_ = 0;

  std::mutex sub_clouds_mutex_;
  std::vector<std::weak_ptr<QumoEngine>> sub_clouds_;
  // Stream type (1, 2, 3, 7) -> the cloud that publishes it; locked because
  // sub clouds and module callbacks read it too.
  std::mutex publish_clouds_mutex_;
  std::vector<std::pair<int32_t, std::weak_ptr<QumoEngine>>> current_publish_clouds_;
  // What readers off the engine queue see: a copy of the map, replaced whole
  // under the mutex after each change, so an encoder thread looking up its
  // publisher never waits for a writer.
  using PublishClouds = std::vector<std::pair<int32_t, std::weak_ptr<QumoEngine>>>;
  std::atomic<std::shared_ptr<const PublishClouds>> publish_clouds_snapshot_;
  // With publish_clouds_mutex_ held.
  void publishCloudsChangedLocked();

  std::shared_ptr<ZoINetworkFacade> network_;
  std::shared_ptr<ZoICaptureAndEnc> capture_;
  std::shared_ptr<ZoICaptureAndEnc> sub_stream_capture_;
  std::shared_ptr<ZoIScreenAndEnc> screen_capture_;
  std::shared_ptr<QumoAudioFileWriteAdapter> audio_file_write_callback_;

  // ---- local media ----
  std::shared_ptr<QumoEngineModuleSink> module_sink_;
  QumoVideoEncParam small_video_enc_param_;
  ZoSize small_video_size_;
  bool enable_small_video_ = false;
  bool enable_black_stream_ = false;
  bool enable_custom_audio_capture_ = false;
  bool enable_audio_eos_mode_ = false;
  bool started_local_audio_ = false;
  bool auto_set_screen_param_ = false;
  bool publishes_screen_in_big_stream_ = false;
  bool started_screen_capture_ = false;
  bool is_video_muted_ = false;
  bool enable_sub_custom_video_capture_ = false;
  uint32_t camera_max_capture_fps_ = 0;
  ZoRect screen_frame_;
  std::shared_ptr<platform::View> local_preview_view_;
  std::atomic<int64_t> capture_volume_{100};
  std::atomic<int64_t> playout_volume_{100};
  std::mutex video_send_logger_mutex_;
  ZoThrottleBlock video_send_logger_;
  // Audio engine callbacks and audio frames. The frame delegate is read on
  // the audio threads.
  mutable std::mutex audio_frame_delegate_mutex_;
  std::weak_ptr<QumoAudioFrameDelegate> audio_frame_delegate_;
  // Changes with every setting, unique in the process: an audio thread
  // keeps its copy of the delegate until this differs from the copy's.
  std::atomic<uint64_t> audio_frame_delegate_version_{NextAudioFrameDelegateVersion()};
  static uint64_t NextAudioFrameDelegateVersion();
  std::shared_ptr<ZoCAudioEventCallback> audio_event_callback_;
  std::shared_ptr<QumoAudioFrameAdapter> audio_capture_raw_callback_;
  std::shared_ptr<QumoAudioFrameAdapter> audio_capture_processed_callback_;
  std::shared_ptr<QumoAudioFrameAdapter> audio_playout_callback_;
  std::shared_ptr<QumoAudioFrameAdapter> audio_engine_callback_adapter_;
  // Hooks the frame adapters and the event bridge to the audio engine.
  void registerAudioCallbacks();
  // Statistics: the timer runs on a global utility queue.
  void onStatisticsTimer();
  std::shared_ptr<platform::DispatchTimer> statistic_timer_;
  std::shared_ptr<QumoDispatchQueue> statistic_timer_queue_;
  // Audio device watcher.
  std::shared_ptr<platform::DispatchTimer> audio_device_timer_;
  std::function<AudioDeviceLevels()> audio_device_level_source_;
  int64_t last_audio_device_capture_volume_ = 0;
  bool last_audio_device_capture_muted_ = false;
  int64_t last_audio_device_playout_volume_ = 0;
  bool last_audio_device_playout_muted_ = false;
  // Status collection.
  std::shared_ptr<platform::DispatchTimer> status_timer_;
  bool is_collecting_ = false;
  std::atomic<uint64_t> capture_frame_count_{0};
  uint64_t last_capture_frame_count_ = 0;
  uint64_t last_capture_calculate_ts_ = 0;

  std::once_flag audio_effect_manager_once_;
  std::shared_ptr<ZoIAudioEffectControl> audio_effect_manager_;

  // ---- custom rendering and pre-processing: frames for the application's
  // renderers and pre-processor, on the modules' threads ----
 public:
  static constexpr int32_t kErrRenderPixelFormat = -1327;
  static constexpr int32_t kErrRenderBufferType = -1328;
  // A frame the camera or screen module offers the local renderer. With
  // BGRA the renderer's edits go back into the frame, which the module may
  // encode next.
  void onRenderVideoFrame(ZoSVFrame* frame, int32_t steamType);
  // A member module's decoded frame for that member's renderer; the module
  // draws it all the same.
  using ZoICustomRenderDelegate::onCustomRender;
  void onCustomRender(ZoCRenderAndDec& module, const std::shared_ptr<platform::SampleBuffer>& sample,
                      int64_t rotation, uint64_t pts) override;
  // The application's processing of a camera frame: `destination` gets its
  // result, or the source's pixels when that cannot be used.
  void onCustomPreprocessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t format) override;
  void onTextureDestoryed() override;
  // The camera module's PCM hooks are left to their empty bodies: captured
  // audio reaches the engine from the audio engine (the span forms).
  using ZoICustomPreprocessDelegate::onRecordPcmData;
  using ZoICustomPreprocessDelegate::onRecordRawPcmData;
  // The two frames every pre-processing call reuses.
  std::shared_ptr<QumoVideoFrame> srcVideoFrame();
  std::shared_ptr<QumoVideoFrame> dstVideoFrame();
  std::shared_ptr<QumoVideoRenderDelegate> localRenderDelegate() const;
  std::shared_ptr<QumoVideoFrameDelegate> preprocessDelegate() const;

 private:
  // Guards the two delegates below and the render choices of config_
  // (localPixelFormat, localBufferType, localProcessBufferType,
  // remoteRenderConfigMap): written on the engine queue, read per frame on
  // the modules' threads.
  mutable std::mutex custom_render_mutex_;
  std::weak_ptr<QumoVideoRenderDelegate> local_render_delegate_;
  std::weak_ptr<QumoVideoFrameDelegate> preprocess_delegate_;
  std::once_flag process_frames_once_;
  std::shared_ptr<QumoVideoFrame> src_video_frame_;
  std::shared_ptr<QumoVideoFrame> dst_video_frame_;

  // ---- speed test, QoS preference and system audio loopback ----
 public:
  // Engine queue: the outcome of the loopback driver's installation.
  void onSystemAudioPluginInstalled(int32_t state);
  // Engine queue: the quality from the worse loss rate and the round trip;
  // rates that are not numbers become 0, and with both unknown so is the
  // quality.
  void rateSpeedTestResult(QumoSpeedTestResult& result) const;
  // Error codes of the loopback start.
  static constexpr int32_t kErrLoopbackAuthorization = -1331;
  static constexpr int32_t kErrLoopbackInstallFailed = -1332;

  // ---- publishing, relay and cloud mixing; other rooms ----
  static constexpr int32_t kErrEmptyStreamId = -3334;
  static constexpr int32_t kKeyPointEmptyStreamId = -4002;
  static constexpr int32_t kErrAudienceOtherRoom = -3330;
  static constexpr int32_t kErrSwitchRoomInvalidId = -3301;
  // Engine queue: an unset side of a screen-mode mix becomes the main
  // screen's size, held to 1920 on its longer side.
  void getScreenResolution(QumoTranscodingConfigInternal* record) const;
  // Neither 0 nor 0xFFFFFFFF.
  static bool isNumericRoom(uint32_t roomId);
  void switchRoomOnQueue(const QumoSwitchRoomConfig& config);
  // On the delegate queue, when the delegate answers it.
  void answerSwitchRoom(int32_t code, const std::string& message);
  // An engine made on another's queue, a sub cloud's room connection. The
  // process-wide parts stay the shared engine's: it neither starts nor shuts
  // the online-log monitor, leaves the audio-device watcher alone and
  // reports no total volume of its own.
  bool isSubCloudEngine() const { return sub_cloud_engine_; }
  // The process-wide reports' picture of the room being entered.
  void reportEntryBasics(uint32_t sdkAppId, uint32_t scene, const std::string& deviceName,
                         const std::string& osVersion, const std::string& sdkVersion);
  // The capture settings the service pushes and the room's quality
  // decisions are the main cloud's: a sub cloud's engine hands them there,
  // and drops them once it is gone.
  void setMainCloud(std::weak_ptr<QumoEngine> main) { main_cloud_ = std::move(main); }
  std::shared_ptr<QumoEngine> serverConfigTarget();
  // What both kinds of engine make of an entry alike: the banner with the
  // system's names, whether the facade stays initialised, and the record.
  struct EntryEnvironment {
    std::string osVersion;
    std::string deviceName;
    std::string sdkVersion;
  };
  EntryEnvironment logEntryBanner() const;
  bool keepsNetworkFor(const EnterRequest& request) const;
  QumoParamsInternal enterRecordFor(const EnterRequest& request, const EntryEnvironment& environment) const;
  // A sub cloud's own entry, exits and JSON commands: the room connection
  // alone, nothing of the local media, the audio engine or the process-wide
  // reports.
  void subCloudEnterRoomOnQueue(const EnterRequest& request);
  void subCloudExitRoom();
  void subCloudExitRoomInternal(bool stopCapture, bool reqExit, const std::string& reason);
  void runSubCloudExperimentalCommand(const std::string& api, const platform::JsonText* params,
                                      const std::string& json);
  // JSON commands on the engine's own connection that a sub cloud runs too;
  // `end` closes their refusal lines.
  void setSEIPayloadTypeWith(const std::string& api, const platform::JsonText* params, const char* end);
  void muteRemoteAudioInSpeakerWith(const platform::JsonText* params, const char* end);
  void sendJsonCMDWith(const platform::JsonText* params, const std::string& json, const char* end);
  void updatePrivateMapKeyWith(const platform::JsonText* params, const char* end);
  // A quality decision of `cloud`'s room, applied to the local modules while
  // `cloud` publishes the stream it concerns.
  void onAudioQosChange(const QumoEngine& cloud, const AudioQosPara& qos);
  void onVideoQosChange(const QumoEngine& cloud, const VideoQosPara& qos);
  void onIdrFpsChanged(const QumoEngine& cloud, int32_t idrFps);
  void onVideoConfigChanged(const QumoEngine& cloud, const ZoVideoConfig& config);
  // Stream 7, or the big stream while the screen is shared in it.
  bool isStreamForScreenShare(int32_t streamType) const;

 private:
  // Engine queue only.
  QumoSpeedTestCompletion speed_test_completion_;
  uint64_t speed_test_completion_generation_ = 0;
  // Raised by every start and stop on the caller's thread; a result for an
  // older block is dropped on the delegate queue.
  std::atomic<uint64_t> speed_test_generation_{0};
  // Written on callers' threads, read on the engine queue.
  std::atomic<int64_t> qos_mode_{QumoQosControlModeServer};
  std::atomic<int64_t> qos_preference_{QumoVideoQosPreferenceClear};
  bool sub_cloud_engine_ = false;
  std::weak_ptr<QumoEngine> main_cloud_;
};

#undef QUMO_DETAIL_OVERRIDE_METHOD

}  // namespace zomirel::api

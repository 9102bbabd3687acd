// The room session core: one per engine instance, owned by the facade
// QumoNetwork. It owns the three core threads ("QumoWorkThread" for every
// public operation, signaling callback and timer; "QumoNetThread" for
// socket work; "QumoUpThread" for sending), the room's UDP channel and the
// signaling client, runs the room-entry state machine, queries the server
// configuration, keeps the room alive with heartbeats, and reports every
// result through one QumoNetworkListener that it holds weakly.
//
// A public operation runs at once on the work thread, else it is posted
// there; posted tasks and timers hold the core weakly and do nothing once
// it is gone.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/ZoCStatusModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoAudioPlayConfig.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoParamsInternal.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/QumoSignaling.h"
#include "qumo/src/Signaling/QumoSignalingListener.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Signaling/Wn_Server.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"

namespace zomirel {

class QumoNetworkImpl : public QumoUDPChannelListener,
                        public std::enable_shared_from_this<QumoNetworkImpl>,
                        public QumoSignalingListener {
 public:
  // Room-entry states.
  enum : uint32_t {
    kStateIdle = 0,
    kStateRetrying = 1,
    kStateRequestingToken = 2,
    kStateTokenReceived = 3,
    kStateRequestingAccIp = 4,
    kStateEntering = 5,
    kStateInRoom = 6,
  };
  // Why an entry request is sent.
  enum : uint32_t {
    kReasonEnter = 1,
    kReasonNetworkChange = 2,
    kReasonRoleChange = 3,
    kReasonHeartBeatTimeout = 4,
    kReasonRoleFallback = 5,
  };
  static constexpr uint32_t kRoleAnchor = 20;
  static constexpr uint32_t kRoleAudience = 21;

  // The status id of the core's own values.
  static constexpr const char* kStatusId = "18446744073709551615";
  static constexpr int kStatusAccAddr = 10001;
  static constexpr int kStatusNetQuality = 12005;
  static constexpr int kStatusRtt = 12002;
  static constexpr int kStatusUpLoss = 12003;
  static constexpr int kStatusVideoBlock = 17020;
  static constexpr int kStatusCpu = 11002;
  static constexpr int kStatusCpu2 = 11007;
  static constexpr int kStatusNetType = 11006;
  static constexpr int kStatusAudioLost = 14010;
  static constexpr int kStatusAudioExpected = 14009;
  static constexpr int kStatusAudioFinalLoss = 14011;
  static constexpr int kStatusAudioFec = 14012;
  static constexpr int kStatusAudioArq = 14013;
  static constexpr int kStatusVideoLost = 13010;
  static constexpr int kStatusVideoExpected = 13009;
  static constexpr int kStatusVideoFinalLoss = 13011;
  static constexpr int kStatusVideoFec = 13012;
  static constexpr int kStatusVideoArq = 13013;
  static constexpr int kStatusVideoFps = 13014;

  // Codes the core reports on its own.
  static constexpr int32_t kErrTokenTimeout = -3306;
  static constexpr int32_t kErrAccIpTimeout = -3307;
  static constexpr int32_t kErrEnterRoomTimeout = -3308;
  static constexpr int32_t kErrEnterFailed = -3301;
  static constexpr int32_t kErrTokenMissing = -3329;
  static constexpr int32_t kErrRoomNotExist = -102005;

  static constexpr uint32_t kHeartBeatPeriodMs = 500;
  static constexpr uint32_t kDefaultMissLimit = 16;
  // A tick counts as a miss once the last good reply is older than this.
  static constexpr uint64_t kMissAfterMs = 1000;
  static constexpr uint64_t kFirstEntryRetryLimitMs = 20000;
  static constexpr uint64_t kRoleChangePatienceMs = 15000;
  static constexpr uint32_t kRetryDelayMs = 3000;
  static constexpr uint32_t kRoleFallbackDelayMs = 100;
  static constexpr uint64_t kUnknownPacketLogIntervalMs = 5000;
  static constexpr uint64_t kLossWindowMs = 1800;
  static constexpr uint32_t kStatusCollectPeriodMs = 1000;
  // Consecutive overloaded ticks before the low-performance switch.
  static constexpr uint32_t kLowPerformanceTicks = 13;
  // How long requestQuitRoom waits for the work thread to send.
  static constexpr std::chrono::milliseconds kQuitWait{500};
  static constexpr uint32_t kQuitRetries = 5;
  static constexpr uint32_t kQuitRetryIntervalMs = 1000;
  static constexpr uint32_t kQuitReasonTerminate = 2;
  // Bound of the token record handed out.
  static constexpr uint32_t kTokenBufferBytes = 1024;

  // Loss of one stream kind over the current window.
  struct LossStat {
    uint32_t lost = 0;
    uint32_t expected = 0;
    uint32_t final_loss = 0;
    uint32_t percent = 0;
    uint64_t time_ms = 0;
  };

  // Starts the loopers and the channel; `services` supplies the objects of
  // other subsystems (any may be missing).
  QumoNetworkImpl(uint32_t terminal_type, uint32_t sdk_version,
                  QumoNetworkServices services = QumoNetworkServices());
  // Shutdown, unless done before.
  ~QumoNetworkImpl() override;
  QumoNetworkImpl(const QumoNetworkImpl&) = delete;
  QumoNetworkImpl& operator=(const QumoNetworkImpl&) = delete;

  // Stops the speed test, releases the signaling client on the work thread,
  // closes the channel and stops and joins the three threads. Tasks still
  // queued then do nothing. Called by the owner before it lets go, on none
  // of the core's threads, so that the core is never destroyed on one.
  void Shutdown();

  // Must be called on a core owned by a shared pointer. Always 0.
  int32_t Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param);
  void Uninit();
  int32_t EnterRoom(const QumoParamsInternal& param);
  // Sends the quit request for `reason` from the work thread and waits (at
  // most kQuitWait) until it went out, so that a terminating application
  // does not race the core.
  void requestQuitRoom(uint32_t reason);
  void setHeartBeatTimeoutSec(uint32_t seconds);

  // ---- room entry (work thread) ----
  int32_t EnterRoomInternal(const QumoParamsInternal& param);
  bool StepNext(uint32_t expected);
  void StepToRetry(uint32_t delay_ms);
  void CleanAllInfo();
  void ReportEnterResult(int32_t code, const std::string& msg);
  void HandleRequestFailure(int32_t code, const std::string& msg);
  // The failure of an entry step's request (token, access list, enter room).
  void FailEntryRequest(int32_t code, const std::string& msg, int32_t timeout_code, int32_t key_point);
  void onHandleSignalError(int32_t code, const std::string& msg);
  void ParseUcParams(const std::string& business_info);
  bool CheckStreamId();
  static bool IsValidStreamId(const std::string& text, bool dot_allowed);
  void SetUcParam(const std::string& key, const std::string& value);

  // ---- server configuration (work thread) ----
  void requestQueryConfig();

  // ---- heartbeat (work thread) ----
  void StartHeartBeat();
  void OnHeartBeatTimer();
  void UpdateNetworkQuality();
  void RecordLossStat(uint32_t lost, uint32_t expected, uint32_t final_loss, int32_t key);
  void LowPerformance();

  // ---- QumoUDPChannelListener ----
  void OnStatus(uint32_t status, uint32_t reason) override;
  void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                uint64_t receive_ms) override;
  void OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from, uint64_t tiny_id,
                 uint32_t stream_type, uint64_t receive_ms) override;
  void OnRecv(const ZoCopyOnWriteBuffer& datagram, const sockaddr_storage& from,
              uint64_t receive_ms) override;

  // ---- QumoSignalingListener ----
  void onRequestToken(int32_t code, const std::string& msg, const TokenRecord* record) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                      const Wn_Server& from) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const QueryConfigRsp* reply) override;
  void onRequestEnterRoom(int32_t code, const std::string& msg, const ACC_C2S_Rsp_EnterRoom* reply,
                          const Wn_Server& from) override;
  void onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt_ms,
                          const ACC_C2S_Rsp_HeartBeat* reply) override;

  // ---- read on the work thread ----
  uint32_t state() const { return state_; }
  uint32_t miss_limit() const { return miss_limit_; }
  const QumoAudioPlayConfig& play_config() const { return play_config_; }
  std::shared_ptr<IOLooper> work_looper() const { return work_looper_; }

 private:
  std::shared_ptr<QumoNetworkListener> Listener() const { return listener_.lock(); }
  ZoCKeyPointReportModule* KeyPoints() const;
  ZoCLogUploader* LogUploader() const;
  bool IsReentry() const { return entry_count_ != 0; }
  // Runs `body` on the work thread while the core lives: at once when
  // called there, else posted.
  void RunOnWork(const Location& location, std::function<void(QumoNetworkImpl&)> body);
  // A single run `delay_ms` from now, or a repeating one; the task id, or 0.
  uint32_t PostTimer(const Location& location, uint32_t period_ms, bool repeat,
                     std::function<void(QumoNetworkImpl&)> body);
  void CancelTimer(uint32_t* id);
  void CancelRoomTimers();
  void EndKeyPoint(int32_t key, int32_t code);
  // Clears a pending role change after a failure and makes the user an
  // audience member for the next entry.
  void FallBackFromRoleChange(int32_t code, const std::string& msg);
  void OnHeartBeatTimeout();
  void CreateQos();
  void RestartChannel();

  const uint32_t terminal_type_;
  const uint32_t sdk_version_;
  QumoNetworkServices services_;
  const PlayConfigAppIds app_ids_;
  // Keeps the core's status id registered for as long as the core lives.
  ZoCStatusModule status_module_;

  std::shared_ptr<IOLooper> work_looper_;
  std::shared_ptr<IOLooper> net_looper_;
  std::shared_ptr<IOLooper> up_looper_;
  std::shared_ptr<QumoUDPChannel> channel_;
  std::shared_ptr<QumoSignaling> signaling_;
  std::shared_ptr<PingTool> ping_tool_;
  std::shared_ptr<QumoSpeedTest> speed_test_;
  std::shared_ptr<LiveTranscodingAdapter> transcoding_;
  std::shared_ptr<MixTemplateMgr> mix_template_;
  std::shared_ptr<QumoQosControl> qos_;

  // Set by the init task, never cleared.
  std::weak_ptr<QumoNetworkListener> listener_;

  // Everything below is touched on the work thread alone.
  uint32_t sdk_app_id_ = 0;
  std::string user_id_;
  std::string user_sig_;
  uint64_t tiny_id_ = 0;
  std::string identifier_;
  TokenRecord last_token_;

  uint32_t state_ = kStateIdle;
  uint32_t entry_count_ = 0;
  uint64_t entry_start_ms_ = 0;
  uint64_t in_room_ms_ = 0;
  QumoParamsInternal room_;
  uint32_t scene_code_ = 1;
  uint32_t qos_control_mode_ = 1;
  uint32_t quality_preference_ = 2;
  uint8_t role_change_pending_ = 0;
  uint64_t role_change_ms_ = 0;
  uint8_t switching_ = 0;
  std::string custom_main_stream_id_;
  std::string custom_aux_stream_id_;
  uint8_t pure_audio_ = 0;
  uint32_t room_num_ = 0;
  uint32_t location_id_ = 0;
  Wn_Server current_acc_;
  Wn_Server config_server_;
  int64_t access_type_ = -1;
  uint8_t isbgp_ = 0;
  uint8_t mcu_mix_ = 1;

  QumoAudioPlayConfig play_config_;

  uint32_t status_task_ = 0;
  uint32_t heartbeat_task_ = 0;
  uint32_t retry_task_ = 0;
  uint32_t full_list_task_ = 0;
  uint32_t ability_task_ = 0;
  uint32_t self_state_task_ = 0;

  uint32_t miss_count_ = 0;
  uint32_t miss_limit_ = kDefaultMissLimit;
  uint64_t last_reply_ms_ = 0;
  uint32_t rtt_ = 0;
  uint32_t up_loss_ = 0;
  uint32_t age_level_ = 1;
  std::map<int32_t, LossStat> loss_stats_;
  uint32_t low_perf_count_ = 0;
  bool low_perf_applied_ = false;
  bool low_perf_allowed_ = true;
  uint32_t rps_support_ = 1;
  uint32_t last_net_type_ = 0;

  // Set once by Shutdown; every queued task and timer then does nothing.
  std::atomic<bool> closed_{false};
  // OnRecv runs on the network thread.
  std::atomic<uint64_t> last_unknown_log_ms_{0};
  std::atomic<bool> unknown_logged_{false};
};

}  // namespace zomirel

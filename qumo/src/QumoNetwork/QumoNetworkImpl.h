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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basic/module/ZoCStatusModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/DownStream/QumoDownStream.h"
#include "qumo/src/DownStream/QumoDownStreamListener.h"
#include "qumo/src/Misc/ReceiveRateCounter.h"
#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoAudioPlayConfig.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoParamsInternal.h"
#include "qumo/src/QumoNetwork/QumoSwitchRoomConfig.h"
#include "qumo/src/QumoNetwork/QumoUserListListener.h"
#include "qumo/src/QumoNetwork/QumoEncodeConfig.h"
#include "qumo/src/Qos/QumoQosListener.h"
#include "qumo/src/QumoNetwork/QumoUserListManager.h"
#include "qumo/src/QumoNetwork/ZoEncodedDataProcessingAdapter.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/QumoSignaling.h"
#include "qumo/src/Signaling/QumoSignalingListener.h"
#include "qumo/src/Signaling/QumoTokenStore.h"
#include "qumo/src/Signaling/MediaSeqAllocator.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Signaling/Wn_Server.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "qumo/src/UpStream/EncodedAudioPacket.h"
#include "qumo/src/UpStream/QumoUpStream.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"

namespace zomirel {

// An encoded frame kept while the room is not yet entered.
struct PendingFrameHolder {
  uint32_t stream_type = 0;
  EncodedAudioPacket audio;
  ZoSVideoFrame video;
};

class QumoNetworkImpl : public QumoUDPChannelListener,
                        public std::enable_shared_from_this<QumoNetworkImpl>,
                        public QumoSignalingListener,
                        public QumoDownStreamListener,
                        public QumoUserListListener,
                        public QumoQosListener,
                        public QumoMsgChannelListener {
 public:
  // Local and remote stream types.
  enum : uint32_t {
    kStreamAudio = 1,
    kStreamBigVideo = 2,
    kStreamSmallVideo = 3,
    kStreamSubVideo = 7,
  };
  // A member of the AV user list: the member as reported, the video type
  // chosen for it (2 or 3, 0 after a cancel) and the streams wanted from it
  // (VideoReceive::kRecv* bits).
  struct AVUserEntry {
    AVUserInfo info;
    uint32_t videoType = 0;
    uint32_t recvFlags = 0;
  };
  // One remote stream the core receives.
  struct DownStreamEntry {
    std::shared_ptr<QumoDownStream> stream;
    // Last request with the requested mark; 0 = not requested.
    uint64_t request_ms = 0;
    // Latest packet; 0 = none since the entry was made or last requested.
    uint64_t last_packet_ms = 0;
    // First audio packet or first decodable key frame; 0 = none.
    uint64_t first_media_ms = 0;
    uint32_t sender_state = 0;
    // A request that brought nothing for 45 s was reported failed; it is
    // reported once per request.
    bool never_received_reported = false;
  };
  // The down-stream map's order: tiny id, then the type as 16 bits.
  struct StreamKeyLess {
    bool operator()(const StreamKey& a, const StreamKey& b) const {
      if (a.uint64_tinyid != b.uint64_tinyid) return a.uint64_tinyid < b.uint64_tinyid;
      return static_cast<uint16_t>(a.uint32_stream_type) <
             static_cast<uint16_t>(b.uint32_stream_type);
    }
  };
  using DownStreamMap = std::map<StreamKey, DownStreamEntry, StreamKeyLess>;

  // Up streams.
  static constexpr uint64_t kCounterCarry = 50;
  // Request sequences under one key: their low 14 bits are all of the
  // sequence that reaches a long request head's nonce, so a key numbers at
  // most kSignalSeqBudget requests over all its runs. A run reserves them in
  // the stored record kSignalSeqBlock at a time, the next block once half of
  // the last is used (checked every kSignalSeqCheckMs).
  static constexpr uint32_t kSignalSeqBudget = uint32_t{1} << 14;
  static constexpr uint32_t kSignalSeqBlock = 1024;
  static constexpr uint32_t kSignalSeqCheckMs = 1000;
  static constexpr uint32_t kSelfStateDelayMs = 300;
  static constexpr uint32_t kSetVideoReceiveRetries = 2;
  static constexpr uint32_t kSetVideoReceiveIntervalMs = 500;
  static constexpr uint32_t kAudioResendLimit = 51200;
  static constexpr uint32_t kAudioFecPercent = 25;
  static constexpr uint32_t kSeatApply = 3;
  static constexpr uint32_t kSeatRelease = 4;
  static constexpr int32_t kErrSubStreamApply = -102015;
  static constexpr int32_t kErrSubStreamApply2 = -102016;
  static constexpr int kStatusRefDistance = 13007;
  // Audio kept before entry: at most this much, counted by the packets'
  // own timestamps, so a long reconnect cannot grow the list without bound.
  static constexpr uint32_t kPendingAudioMs = 2000;
  // And never more than this many frames of any kind.
  static constexpr size_t kPendingFrameLimit = 600;

  // Down streams.
  static constexpr size_t kManyDownStreams = 5;
  static constexpr uint32_t kManyStreamsFrameFactor = 3;
  // Streams received at once; a sender beyond this gets no new stream, so
  // that no one can make the core start threads without bound.
  static constexpr size_t kMaxDownStreams = 64;
  static constexpr uint32_t kRemoteVideoDelayMs = 1000;

  // Receive dispatch.
  static constexpr uint64_t kSelfPacketLogIntervalMs = 5000;
  static constexpr uint64_t kNoRoomLogIntervalMs = 10001;
  static constexpr uint64_t kRoleChangeFilterMs = 3000;

  // Feedback.
  static constexpr uint64_t kKeyFrameThrottleMs = 1000;
  static constexpr int kKeyFrameRequestCopies = 2;
  // A key-frame push for our stream this soon after the last one taken is
  // one of a request's copies (or a second member's request the first key
  // frame serves too): one key frame answers both.
  static constexpr uint64_t kKeyFramePushCopyMs = 100;
  // A key-frame request that no answer follows went astray with all its
  // copies (or their answers did): it goes out again, at most this often.
  static constexpr uint32_t kKeyFrameRequestResends = 2;
  static constexpr uint32_t kKeyFrameAnswerMarginMs = 50;
  static constexpr uint32_t kKeyFrameAnswerMinWaitMs = 100;
  static constexpr uint32_t kKeyFrameAnswerMaxWaitMs = 1000;
  // Before the first heartbeat has measured the round trip.
  static constexpr uint32_t kKeyFrameAnswerDefaultWaitMs = 300;

  // Receive settings and supervision.
  static constexpr uint32_t kRequestUpdateDelayMs = 100;
  static constexpr uint32_t kCancelUpdateDelayMs = 300;
  static constexpr uint32_t kEntryUpdateDelayMs = 300;
  static constexpr uint64_t kUnrequestedSilenceMs = 10000;
  static constexpr uint64_t kUnrequestedFlowMs = 5000;
  static constexpr uint64_t kRequestedSilenceMs = 3000;
  static constexpr uint64_t kNeverReceivedMs = 45000;
  static constexpr uint64_t kRetryIntervalMs = 2000;
  static constexpr int32_t kErrRequestDownStream = -3310;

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

  // ---- up streams ----
  int32_t AddUpStream(const std::vector<uint32_t>& stream_types);
  int32_t RemoveUpStream(const uint32_t& stream_type);
  void MuteUpStream(const uint32_t& stream_type, bool mute);
  int32_t pushVideo(const ZoSVideoFrame& frame);
  void onVideoEnc(const ZoSVideoFrame& frame);
  void onAudioEnc(const EncodedAudioPacket& packet);
  int32_t sendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count);
  void SetSEIPayloadType(uint32_t payload_type);
  // Black frames keep the big stream up while muted; the small stream comes
  // back with the big one.
  void enableBlackStream(const bool& enable);
  void enableSmallStream(const bool& enable);
  // Work thread.
  void setSelfBitState();
  bool AddUpStreamInternal(const uint32_t& stream_type);
  bool RemoveUpStreamInternal(const uint32_t& stream_type);
  // The core's status module records under the own id while at least one
  // up stream exists, and under none otherwise.
  void UpdateLocalStatusId();
  // The send-side figures of the QoS input record, from the live up streams
  // (the channel's two rates, [10] and [11], excepted).
  std::array<uint32_t, 12> QosFigures();
  // Tells the controller what the video up streams sent since the last tick
  // and how much of it the service asked for again.
  void ReportUpLinkAsks();
  void FlushPendingFrames();
  void NotifyFirstLocalFrame(uint32_t stream_type);
  // The up stream of a type, or null; safe on any thread.
  std::shared_ptr<QumoUpStream> UpStream(uint32_t stream_type) const;

  // ---- down streams ----
  int32_t RequestDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                            const uint8_t& set_req_tick);
  int32_t RequestDownStream(const std::vector<StreamKey>& list, const uint8_t& set_req_tick);
  int32_t CancelDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                           const uint8_t& mute);
  int32_t CancelDownStream(const std::vector<StreamKey>& list, const uint8_t& mute);
  int32_t SetPriorRemoteVideoStreamType(const uint32_t& stream_type);
  void setAVSyncPlaySources(const std::string& audio_user_id, const std::string& video_user_id);
  // Work thread.
  void CreateDownStream(uint64_t tiny_id, uint32_t stream_type, bool requested);
  void RequestVideoDownStream(uint64_t tiny_id, uint32_t stream_type, uint32_t video_state,
                              bool requested);
  uint64_t RemoveDownStream(uint64_t tiny_id, uint32_t stream_type);
  void InstallDownStreamDataHook(const std::shared_ptr<QumoDownStream>& stream,
                                 uint32_t stream_type, uint64_t tiny_id);
  void NotifyRemoteVideoAvailable(const AVUserInfo& user);
  // While a template configuration is set, the template manager learns which
  // local streams exist, and which remote streams are received (each
  // member's state bits AND its receive flags).
  void UpdateLocalMixState();
  void UpdateRemoteMixState();
  // The members of the room as the user list knows them; entries already
  // present keep their video type and receive flags. Work thread.
  void UpdateAVUserList(const std::vector<AVUserInfo>& users);
  std::vector<AVUserEntry> AVUserList() const;
  // A copy of the down-stream map (streams shared).
  DownStreamMap DownStreams() const;
  size_t DownStreamLooperCount() const;
  uint32_t prior_remote_video_type() const { return prior_video_type_; }

  // ---- feedback ----
  // 0 when the request goes out now; -1 when it falls inside the throttle,
  // which defers it to the throttle's end (one request then carries every
  // stream asked for meanwhile).
  int32_t RequestKeyFrame(const uint64_t& tiny_id, const uint32_t& stream_type);
  // QumoDownStreamListener
  void OnSendAudioARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) override;
  void OnSendVideoARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) override;
  void OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index, uint32_t count,
                        uint16_t mask) override;
  void OnSendVideoKeyFrameRequest(const std::string& tag) override;
  void OnReceiveSEIMessage(const std::string& tag, const ZoCopyOnWriteBuffer& payload) override;
  void OnRecvFirstIFrame(const std::string& tag) override;
  // The 10-byte key text of a remote stream and back; false when the text
  // is not 10 bytes long.
  static std::string StreamKeyText(uint64_t tiny_id, uint32_t stream_type);
  static bool ParseStreamKeyText(const std::string& text, uint64_t* tiny_id, uint32_t* stream_type);

  // ---- receive settings and supervision (work thread) ----
  VideoReceive GetVideoReceive(const AVUserEntry& entry, uint32_t video_state,
                               uint32_t recv_flags) const;
  void RequestVideoFullList(uint32_t delay_ms);
  void CheckRequestVideoTimeout();

  // ---- room entry (work thread) ----
  int32_t EnterRoomInternal(const QumoParamsInternal& param);
  bool StepNext(uint32_t expected);
  void StepToRetry(uint32_t delay_ms);
  void CleanAllInfo();
  void ReportEnterResult(int32_t code, const std::string& msg);
  void HandleRequestFailure(int32_t code, const std::string& msg);
  // The failure of an entry step's request (token, access list, enter room).
  void FailEntryRequest(int32_t code, const std::string& msg, int32_t timeout_code,
                        int32_t key_point);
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
  // The heartbeat request with the live send and receive figures; true when
  // it was handed to the signaling.
  bool SendHeartBeat(bool* video_blocked);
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
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t seat_type) override;
  void onRequestVideoData(int32_t code, const std::string& msg) override;
  void onRequestIFrame(int32_t code, const std::string& msg,
                       const std::vector<StreamKey>& list) override;
  void onRequestSendRpsAck(int32_t code, const std::string& msg,
                           const std::vector<RpsAck>& list) override;
  void onRequestARQ(int32_t code, const std::string& msg, const ACC_C2S_Rsp_ARQ* reply) override;
  void onReceiveIFramePush(int32_t code, const std::string& msg,
                           const std::vector<StreamKey>& requests) override;
  void onReceiveRPSACKPush(int32_t code, const std::string& msg,
                           const std::vector<RpsAck>& acks) override;
  void onReceiveARQPush(int32_t code, const std::string& msg, uint32_t push_seq,
                        const ACC_S2C_Req_ARQ_Push* push) override;


  // ---- user list (work thread) ----
  // How many members a log line names at most.
  static constexpr size_t kUserLogLimit = 100;
  static constexpr uint64_t kSelfStateResendMs = 5000;
  static constexpr uint64_t kReentryWindowMs = 500;
  // The members of a full user list (push or enter-room reply) become the
  // AV user list: entries, exits and state changes are subscribed,
  // cancelled and reported.
  void MergeAVUserList(const std::vector<UserAccount>& list);
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const ACC_S2C_Req_UserList_Push* push) override;
  void onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                      const SyncUserState* state, uint32_t seq) override;
  void onRequestVideoFullList(int32_t code, const ACC_C2S_Rsp_VideoFullList* reply) override;
  // QumoUserListListener
  void onUserListChange(const std::vector<AVUserInfo>& entered,
                        const std::vector<AVUserInfo>& exited) override;
  // "PK", "MuteA", "MuteBig", "MuteSub", "A", "Vbig", "Vsmall", "Vsub", each
  // "-" when its bit is clear.
  static std::string UserStateToString(uint32_t state);
  // Heartbeat step in the room: what the server says the own member sends
  // against what was handed to the network in the last 3 s.
  void CheckSelfState();
  // Seat types 1-4; one request per type every 2 s at most.
  void RequestVideoSeatIfDue(uint32_t seat_type);
  static constexpr uint64_t kRecentFrameMs = 3000;
  static constexpr uint64_t kSelfStateCheckMs = 2000;
  static constexpr uint64_t kSeatRequestGapMs = 2000;
  std::shared_ptr<QumoUserListManager> user_list_manager() const { return user_list_; }
  uint32_t own_server_state() const { return own_server_state_; }

  // ---- status collection and report (work thread) ----
  static constexpr uint32_t kDefaultReportInterval = 4;
  // Remote users a report cycle names at most, and per message.
  static constexpr size_t kReportUserLimit = 17;
  static constexpr size_t kReportBatchSize = 8;
  // With this many down streams a muted member's audio is not reported.
  static constexpr size_t kManyReportedStreams = 17;
  // Samples the channel, up- and down-stream figures into the status store.
  void CollectStatus();
  // One heartbeat tick's status-report step; `force` reports at once.
  void SendStatusReport(bool force);
  void onRequestStatusReport(int32_t code, const std::string& msg,
                             const StatusReportRes* reply) override;
  std::string GetStrRoomNum() const;
  uint32_t report_interval() const { return report_interval_; }
  // A member's loss in percent from its received and needed packets; never
  // negative.
  static uint32_t DownLossPercent(int32_t needed, int32_t received);

  // ---- encode configuration and QoS decisions (work thread) ----
  static constexpr uint32_t kAbilityDelayMs = 500;
  static constexpr uint32_t kDefaultAudioBits = 51200;
  static constexpr uint32_t kSceneServer = 100;
  // Posted to the work thread (run at once there); 0.
  int32_t SetVideoQuality(uint32_t qos_control, const uint32_t& quality);
  int32_t FlushVideoEncodeConfig(const uint32_t& stream_type, const _QumoEncodeConfigParam& config);
  int32_t SetAudioEncodeConfig(const QumoAudioEncodeConfig& config);
  void SetAllowSwitchToHighPerformanceMode(int allow);
  // One ChangeAbility 500 ms after the last call; before the room is
  // entered it waits for the entry.
  void RequestChangeAbility();
  void UpdateQosTargets();
  void EnableRps(int stream_type);
  void BuildAbility(Ability* ability) const;
  // QumoQosListener
  void onVideoQosChange(const VideoQosPara& para) override;
  void onAudioQosChange(const AudioQosPara& para) override;
  void onIdrFpsChanged(uint32_t fps) override;
  void onReceiveQosPush(int32_t code, const std::string& msg,
                        const ACC_S2C_Req_QoS_Push* push) override;
  void onRequestChangeAbility(int32_t code, const std::string& msg,
                              const ACC_C2S_Rsp_ChangeAbility* reply) override;
  static std::string VideoQosParaToString(const VideoQosPara& para);
  const std::map<int32_t, StreamEncodeInfo>& encode_table() const { return encode_table_; }
  bool rps_enabled() const { return rps_enabled_; }
  bool ability_pending() const { return ability_pending_; }

  // ---- read on the work thread ----
  uint32_t state() const { return state_.load(); }
  uint32_t mute_bits() const { return mute_bits_; }
  const std::vector<uint32_t>& added_types() const { return added_types_; }
  uint32_t miss_limit() const { return miss_limit_; }
  const QumoAudioPlayConfig& play_config() const { return play_config_; }
  std::shared_ptr<IOLooper> work_looper() const { return work_looper_; }
  std::shared_ptr<IOLooper> net_looper() const { return net_looper_; }
  std::shared_ptr<IOLooper> up_looper() const { return up_looper_; }
  // Every member's down-stream looper, by tiny id.
  std::map<uint64_t, std::shared_ptr<IOLooper>> down_loopers() const {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    return down_loopers_;
  }
  // The looper of a member's down streams, or null when it has none.
  std::shared_ptr<IOLooper> down_looper(uint64_t tinyid) const {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    auto found = down_loopers_.find(tinyid);
    return found == down_loopers_.end() ? nullptr : found->second;
  }

  // ---- leaving, switching and re-entering rooms (work thread) ----
  static constexpr uint32_t kQuitReasonExit = 1;
  static constexpr uint32_t kQuitReasonRoleChange = 3;
  static constexpr uint32_t kQuitReasonKickOut = 4;
  static constexpr uint32_t kKickOutDelayMs = 100;
  // The core outlives every exit by this much, so that the quit request
  // and its retries still have an owner.
  static constexpr uint32_t kExitKeepAliveMs = 1000;
  static constexpr uint32_t kEntryQuitIntervalMs = 200;
  static constexpr uint32_t kEventExitRoom = 5008;
  static constexpr int32_t kKeyPointExitRoom = 31001;
  static constexpr int32_t kErrSwitchRoomId = -3318;
  static constexpr const char* kKickOutByServer = "kick out by server";
  // Always 0; onExitRoom(0, "") follows the leaving work.
  int32_t ExitRoom();
  // The leaving work for `reason`, after `delay_ms` when not 0.
  void ExitRoomInternal(uint32_t reason, uint32_t delay_ms);
  void SwitchRoom(const QumoSwitchRoomConfig& config);
  // Always 0; nothing happens while the servers are reached over BGP.
  int32_t ReenterRoom(uint32_t delay_ms);
  void UpdatePrivateMapKey(const std::string& key);
  void onRequestQuitRoom(int32_t code, const std::string& msg) override;
  void onRequestSendMonitorInfo(int32_t code, const std::string& msg) override;
  // A push without a body (null) is refused while the channel is encrypted:
  // only its head would have come from whoever sent it.
  void onReceiveKickOutPush(const uint32_t& roomnum, const ACC_S2C_Req_KickOut_Push* push) override;
  void onReceiveServerPush(const uint32_t& roomnum, const ACC_S2C_Req_Server_Push* push) override;
  const QumoParamsInternal& room_params() const { return room_; }
  uint32_t room_num() const { return room_num_.load(); }
  bool switching() const { return switching_ != 0; }
  bool role_change_pending() const { return role_change_pending_ != 0; }

  // ---- other rooms, roles and custom commands (work thread) ----
  // Bad parameters of a room command (the text ends in a blank).
  static constexpr int32_t kErrParamInvalid = -3328;
  static constexpr const char* kParamInvalidText = "parameter invalid. ";
  static constexpr int32_t kErrChangeRoleNoRoom = -102029;
  // Each always 0; the outcome comes through the listener.
  int32_t ConnectOtherRoom(const std::string& param);
  int32_t DisconnectOtherRoom();
  int32_t ChangeRole(uint32_t role);
  int32_t SendCustomJsonCMD(const std::string& json, const std::string& context);
  int32_t sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable, bool ordered);
  void onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                 const std::string& msg) override;
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onRequestChangeRole(int32_t code, const std::string& msg) override;
  void onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                  const std::string& context) override;
  // QumoMsgChannelListener
  void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                const std::string& message) override;
  void onRecvCustomCmdMsg(const ZoSMsgItem& item) override;
  // The context with the server's result as its "resultData" member.
  static std::string AddResultData(const std::string& context, const std::string& result);

 private:
  // The steps of ExitRoomInternal after the delay.
  void LeaveRoom(uint32_t reason);
  // Quits the room with `reason` and starts the entry again from the token
  // step's end, keeping the own user id: a switch and a role change.
  void RestartEntry(uint32_t reason);
  // Whether the room channel encrypts, as the access-server list set it.
  bool channel_encrypted_ = false;

  // ---- the channel key's media sequence numbers (QumoNetworkImplMediaKey.cpp) ----
  using SeqMove = std::pair<std::shared_ptr<QumoUpStream>, MediaSeqAllocator::Range>;
  // Whether a stored token may keep its key: only with usable sequence
  // allocator state and request sequences left; logged otherwise.
  static bool StoredTokenUsable(const TokenRecord& token);
  // Takes the store's lock for the run, and the token this run may keep from
  // an earlier one: the one handed in (read from the store before the lock
  // was taken) with what is stored of its key merged in; none without the
  // lock or when another key was stored since. Reserves the run's request
  // sequences in it.
  TokenRecord TakeKeptToken(const NetworkInitParam& param);
  // Puts `record` on disk before it returns. True when it is there, or when
  // what is on disk is not of its key; false when an older state of its key
  // stays there (what `record` reserves must not be used then).
  bool PersistToken(const TokenRecord& record);
  // Gives the key of `record` request sequences for a new run (`fresh`: the
  // key was just agreed, its requests began at agreement_seq_) and moves the
  // counter into them; false when the key has no block left.
  bool StartSignalSeqs(TokenRecord* record, bool fresh);
  // Reserves the next block when half of the last is used; replaces the key
  // when it has none left or the record cannot be kept.
  void CheckSignalSeqs();
  // Takes the allocator of `record`'s key (the one in memory for the same
  // key, else the record's, else a new one) and writes its state into the
  // record. Under a new key every live up stream gets a new stretch; they are
  // returned, to be applied once the channel has the key.
  std::vector<SeqMove> AdoptSeqAllocator(TokenRecord* record);
  // The rest of the type's last stretch under this key while enough is left,
  // else a new draw (`drawn` then set). False when the key has none left.
  bool TakeSeqRange(uint32_t type, MediaSeqAllocator::Range* range, bool* drawn);
  // Gives a new up stream its stretch before it sends; a draw is handed out
  // in the token record first.
  void AssignSeqRange(uint32_t type, const std::shared_ptr<QumoUpStream>& stream);
  // The record as the listener gets it (empty when it does not fit).
  static ZoCopyOnWriteBuffer EncodeToken(const TokenRecord& record);
  // The kept token with the allocator's state, handed to the listener to
  // store, so a restart continues after every stretch drawn; stored first,
  // false when it could not be (PersistToken).
  bool PublishToken();
  // A stream of `type` is near the end of its stretch.
  void OnSeqRangeLow(uint32_t type);
  // Drops the kept key and agrees a new one (logged once per key).
  void ReplaceMediaKey();
  std::optional<MediaSeqAllocator> seq_allocator_;
  // The stored record and its lock; the key of the record on disk as far as
  // this run knows (empty: none, or another run's).
  QumoTokenStore token_store_;
  std::string stored_key_;
  // The request sequences reserved under signal_key_.
  std::string signal_key_;
  uint32_t signal_base_ = 0;
  uint32_t signal_used_ = 0;
  // The request counter when the last entry began: a key agreed then numbers
  // its requests from here.
  uint32_t agreement_seq_ = 0;
  uint32_t signal_task_ = 0;
  std::string seq_key_;
  bool rekey_pending_ = false;
  // The one-shot task that holds the core for a while after an exit.
  uint32_t keep_alive_task_ = 0;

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
  void DeferKeyFrame(const StreamKey& key, uint64_t wait_ms);
  void SendDeferredKeyFrames();
  // Sends a key-frame request for `keys` (its copies) and, unless it is the
  // last resend, waits for its answer to send it again. Work thread.
  void SendKeyFrameRequest(std::vector<StreamKey> keys, uint32_t resends);
  // How long a key-frame request's answer may take before the request is
  // taken as lost: twice the round trip and a margin.
  uint32_t KeyFrameAnswerWaitMs() const;
  // The key-frame requests deferred so far, taken.
  std::vector<StreamKey> TakeDeferredKeyFrames();
  void EndKeyPoint(int32_t key, int32_t code);
  // Clears a pending role change after a failure and makes the user an
  // audience member for the next entry.
  void FallBackFromRoleChange(int32_t code, const std::string& msg);
  void OnHeartBeatTimeout();
  void CreateQos();
  void RestartChannel();
  std::shared_ptr<QumoUpStream>* Slot(uint32_t stream_type);
  void StoreUpStream(uint32_t stream_type, std::shared_ptr<QumoUpStream> stream);
  void ReleaseUpStreams();
  void RegisterEncodeSink(uint32_t stream_type, bool reg);
  std::shared_ptr<ZoIVideoRpsCtrlSink> RpsSink(uint32_t stream_key);
  void DropPendingFrames();
  void KeepPendingFrame(PendingFrameHolder frame);
  // Work thread; under the down-stream lock. Makes the member's looper and
  // the stream's entry as needed; `*made_looper` / `*made_stream` say what
  // is new (to start once set up).
  DownStreamEntry* EnsureDownStream(uint64_t tiny_id, uint32_t stream_type,
                                    std::shared_ptr<IOLooper>* made_looper, bool* made_stream);
  std::shared_ptr<QumoDownStream> NewDownStream(uint64_t tiny_id, uint32_t stream_type,
                                                const std::shared_ptr<IOLooper>& looper);
  bool HasStreamOf(uint64_t tiny_id) const;
  void StopDownStreams(std::vector<std::shared_ptr<QumoDownStream>> streams,
                       std::vector<std::shared_ptr<IOLooper>> loopers);
  void ClearDownStreams(bool keep);
  void ApplyAVSyncPair();
  DownStreamMap::iterator RemoveTimedOutDownStream(
      DownStreamMap::iterator entry, std::vector<StreamKey>* keys,
      std::vector<std::shared_ptr<QumoDownStream>>* streams,
      std::vector<std::shared_ptr<IOLooper>>* loopers);
  AVUserEntry* FindUser(uint64_t tiny_id);
  void ShareAccessServer(const Wn_Server& server);
  // Whether the type's receive flag changed; `*known` false when the member
  // is not in the AV user list.
  bool RequestOne(uint64_t tiny_id, uint32_t stream_type, uint8_t set_req_tick, bool* known);
  // Hands the play configuration to the down streams: `all` to every one
  // of them, else kept for the next ones. Work thread.
  void ApplyPlayConfig(bool all);

  const uint32_t terminal_type_;
  const uint32_t sdk_version_;
  QumoNetworkServices services_;
  const PlayConfigAppIds app_ids_;
  // Keeps the core's status id registered for as long as the core lives.
  ZoCStatusModule status_module_;
  bool status_id_set_ = false;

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
  // Read by the media threads too.
  std::atomic<uint64_t> tiny_id_{0};
  std::string identifier_;
  TokenRecord last_token_;

  std::atomic<uint32_t> state_{kStateIdle};
  uint32_t entry_count_ = 0;
  uint64_t entry_start_ms_ = 0;
  uint64_t in_room_ms_ = 0;
  QumoParamsInternal room_;
  uint32_t scene_code_ = 1;
  uint32_t qos_control_mode_ = 1;
  uint32_t quality_preference_ = 2;
  uint8_t role_change_pending_ = 0;
  std::atomic<uint64_t> role_change_ms_{0};
  // The room role, as the media threads read it.
  std::atomic<uint32_t> role_{kRoleAnchor};
  uint8_t switching_ = 0;
  std::string custom_main_stream_id_;
  std::string custom_aux_stream_id_;
  uint8_t pure_audio_ = 0;
  std::atomic<uint32_t> room_num_{0};
  uint32_t location_id_ = 0;
  Wn_Server current_acc_;
  // A copy of current_acc_ for the network thread.
  mutable std::mutex acc_mutex_;
  Wn_Server shared_acc_;
  Wn_Server config_server_;
  int64_t access_type_ = -1;
  uint8_t isbgp_ = 0;
  // Read by setMixTranscodingConfig on the caller's thread.
  std::atomic<uint8_t> mcu_mix_{1};

  QumoAudioPlayConfig play_config_;

  uint32_t status_task_ = 0;
  uint32_t heartbeat_task_ = 0;
  uint32_t retry_task_ = 0;
  uint32_t full_list_task_ = 0;
  uint32_t ability_task_ = 0;
  uint32_t self_state_task_ = 0;

  uint32_t miss_count_ = 0;
  // Heartbeats sent since the last reply came.
  uint32_t unanswered_ = 0;
  // Per video up stream: the stream and its sender's counts of media packets
  // sent and asked for again, and the runs these made, at the last
  // heartbeat tick.
  struct AskCounts {
    std::weak_ptr<QumoUpStream> stream;
    uint32_t sent = 0;
    uint32_t asked = 0;
    uint32_t runs = 0;
  };
  std::map<uint32_t, AskCounts> ask_counts_;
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

  // ---- up streams ----
  // The slots of types 1, 2, 3, 7; written on the work thread, read anywhere.
  mutable std::mutex up_mutex_;
  std::array<std::shared_ptr<QumoUpStream>, 4> up_slots_;
  std::vector<uint32_t> added_types_;
  // Packet sequence, raw and FEC packet numbers by stream type, and the end
  // of the type's sequence stretch (0: none under the current key).
  static constexpr size_t kSeqEndRow = 3;
  std::array<std::array<uint64_t, 32>, 4> saved_counters_{};
  uint32_t mute_bits_ = 0;
  bool black_stream_ = false;
  bool small_stream_enabled_ = false;
  std::atomic<uint64_t> last_video_ms_{0};
  std::atomic<uint64_t> last_sub_video_ms_{0};
  uint64_t seat_request_ms_ = 0;
  // Audio, big, small, sub.
  std::array<std::atomic<bool>, 4> first_local_frame_{};
  std::recursive_mutex pending_mutex_;
  std::list<PendingFrameHolder> pending_frames_;
  std::shared_ptr<ZoWeakMemberCallback<ZoSVideoFrame>> video_sink_;
  std::shared_ptr<ZoWeakMemberCallback<EncodedAudioPacket>> audio_sink_;
  std::mutex rps_sink_mutex_;
  std::weak_ptr<SinkManager::ISink> big_rps_sink_;
  std::weak_ptr<SinkManager::ISink> sub_rps_sink_;

  // ---- down streams ----
  // Order: the user-list lock may be taken before the down-stream lock,
  // never after it.
  mutable std::recursive_mutex user_mutex_;
  std::vector<AVUserEntry> av_users_;
  mutable std::recursive_mutex down_mutex_;
  DownStreamMap down_streams_;
  std::map<uint64_t, std::shared_ptr<IOLooper>> down_loopers_;
  uint32_t prior_video_type_ = kStreamBigVideo;
  std::string sync_video_user_;
  std::string sync_audio_user_;
  std::atomic<uint64_t> last_self_packet_log_ms_{0};
  ReceiveRateCounter receive_rate_;
  std::atomic<uint64_t> last_cap_log_ms_{0};
  std::atomic<uint64_t> last_foreign_log_ms_{0};
  std::atomic<uint64_t> last_type_log_ms_{0};
  // What new down streams are given; its frame factor follows the map size.
  QumoCommonPlayConfig down_play_config_;

  // ---- feedback ----
  std::atomic<uint64_t> key_frame_ms_{0};
  // When a key-frame push was last taken for our big and sub streams.
  std::atomic<uint64_t> big_key_push_ms_{0};
  std::atomic<uint64_t> sub_key_push_ms_{0};
  std::mutex key_frame_mutex_;
  std::vector<StreamKey> deferred_key_frames_;
  bool key_frame_deferred_ = false;  // a run at the throttle's end is on its way
  uint32_t key_frame_task_ = 0;      // work thread only
  // The streams of the last key-frame request while no answer has come, and
  // the wait for it (work thread only).
  std::vector<StreamKey> unanswered_key_frames_;
  uint32_t key_frame_answer_task_ = 0;

  // ---- receive settings ----
  uint32_t receive_update_task_ = 0;
  uint64_t last_retry_ms_ = 0;


  // ---- encode configuration ----
  StreamEncodeInfo& EncodeEntry(int32_t stream_type);
  uint32_t SceneCode() const;
  void RaiseSceneEvent(uint32_t param2);
  void ReportVideoQosStatus(const VideoQosPara& para);
  // After a successful entry: the stored configuration reaches the new QoS
  // controller, and a ChangeAbility that waited is sent.
  void ResumeEncodeConfig();
  std::map<int32_t, StreamEncodeInfo> encode_table_;
  QumoAudioEncodeConfig audio_encode_;
  bool big_stream_adjust_res_ = false;
  uint32_t last_pushed_fps_ = 0;
  bool rps_enabled_ = true;
  bool ability_pending_ = false;

  // ---- status report ----
  void StartStatusCollection();
  std::map<std::string, uint32_t> ReportedRemoteBits() const;
  uint32_t OwnReportBits() const;
  uint32_t report_interval_ = kDefaultReportInterval;
  uint32_t report_ticks_ = 0;

  // ---- user list ----
  // Made at the first room entry; the enter-room reply starts it.
  void StartUserList(const ACC_C2S_Rsp_EnterRoom& reply);
  // Made by the Init task, released by the Uninit task.
  void MakeUserListManager();
  void LogAVUserDump(const std::vector<UserAccount>* list,
                     const std::vector<AVUserEntry>* entries) const;
  static void OnlineLogUsers(const char* prefix, const std::vector<AVUserInfo>& users);
  std::shared_ptr<QumoUserListManager> user_list_;
  uint32_t own_server_param3_ = 0;
  uint32_t own_server_state_ = 0;
  uint64_t self_state_resend_ms_ = 0;
  uint64_t self_state_check_ms_ = 0;
  std::array<uint64_t, 5> seat_request_ms_by_type_{};
  bool first_user_list_ = false;
  bool reentry_flag_ = true;
  uint64_t reentry_ms_ = 0;

  // Set once by Shutdown; every queued task and timer then does nothing.
  std::atomic<bool> closed_{false};
  // OnRecv runs on the network thread.
  std::atomic<uint64_t> last_unknown_log_ms_{0};
  std::atomic<bool> unknown_logged_{false};

  // ---- cloud mixing, CDN relay and publishing ----
 public:
  static constexpr int32_t kErrMixTimeout = -3322;
  static constexpr int32_t kErrMixFailed = -3324;
  static constexpr int32_t kErrRelayTimeout = -3321;
  static constexpr int32_t kErrStartPublishingTimeout = -3333;
  static constexpr int32_t kErrStartPublishingFailed = -3334;
  static constexpr int32_t kErrStopPublishingTimeout = -3335;
  static constexpr int32_t kErrStopPublishingFailed = -3336;
  // Null cancels the mixing. The layout check and the stored configuration
  // are handled on the caller's thread.
  void setMixTranscodingConfig(const QumoTranscodingConfigInternal* config);
  void startPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url);
  void stopPublishCDNStream();
  // `stream_type` 2 main, 7 sub.
  void startPublishing(const std::string& stream_id, uint32_t stream_type);
  void stopPublishing();
  // A resolved configuration (null cancels), by the web road or the MCU
  // commands as the room's entry chose.
  void setMixTranscodingConfigInternal(const QumoTranscodingConfigInternal* config);
  // True when every mix user with a picture lies inside the output
  // picture; else `error` names the first one that does not.
  static bool checkMixTranscodingConfig(const QumoTranscodingConfigInternal* config,
                                        std::string* error);
  // Lower-case MD5 hex of "<room>_<user>_main" (type 2) or "_aux".
  std::string GetMCUSessionId(uint32_t stream_type) const;
  // After a successful entry, before it is reported: the requests made
  // before it go out now. Work thread.
  void ResumeCloudRequests();
  // The pending relay an anchor's enter-room request carries.
  void FillEntryRelay(EnterRoomParam* request) const;
  // Leaving the room forgets every cloud request and stored value; a role
  // change to audience forgets the relay. Work thread.
  void ResetCloudRequests();
  void ClearRelayParams();
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStartPublishing(int32_t code, const std::string& msg) override;
  void onRequestStopPublishing(int32_t code, const std::string& msg) override;
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override;
  // The transcoding adapter's results and the core's own, passed on
  // unchanged; any thread.
  void onStreamPublished(int32_t code, const std::string& msg);
  void onStreamUnpublished(int32_t code, const std::string& msg);
  void onTranscodingUpdated(int32_t code, const std::string& msg);
  void onCancelTranscoding(int32_t code, const std::string& msg);
  void onStartPublishing(int32_t code, const std::string& msg);
  void onStopPublishing(int32_t code, const std::string& msg);
  uint8_t mcu_mix() const { return mcu_mix_.load(); }
  bool mixing_wanted() const { return mixing_wanted_; }
  bool publishing_pending() const { return publishing_pending_; }
  bool relay_pending() const { return relay_pending_; }
  const std::string& relay_url() const { return relay_url_; }
  const Wn_StopMcuMixReq& running_mix() const { return running_mix_; }
  QumoTranscodingConfigInternal stored_mix_config() const;

  // ---- speed test and encoded-data processing ----
  // Always 0; results reach `callback` alone.
  int32_t StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id,
                         const std::string& user_sig, std::weak_ptr<QumoNetworkListener> callback);
  int32_t StopSpeedTest();
  void onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished,
                             uint32_t total);
  // The application's object, held weakly by the adapter; null removes it.
  void setEncodedDataProcessingListener(
      const std::shared_ptr<ZoIEncodedDataProcessingListener>& listener);
  // Video hooks on every down stream of each user, and the audio hook keyed
  // by the user's tiny id text. Work thread.
  void RefreshDownStreamDataHooks(const std::vector<AVUserInfo>& users);
  std::shared_ptr<ZoEncodedDataProcessingAdapter> encoded_data_adapter() const;

 private:
  // Hands the core to the adapters that hold their listener weakly.
  class ServiceBridge;
  std::shared_ptr<ServiceBridge> Bridge();
  std::weak_ptr<QumoMixTemplateListener> MixTemplateListener();
  std::weak_ptr<QumoSpeedTestListener> SpeedTestListener();
  // Wall-clock ms, at least one above the previous request's.
  uint64_t NextRequestTime();
  void RunMcuMix(const QumoTranscodingConfigInternal& config, bool cancel);
  void StopRunningMix(const char* log_tag);
  void ApplyTemplates(const QumoTranscodingConfigInternal& config, bool with_users);
  // The local member as the templates see it: which of its mixable up
  // streams exist.
  AVUserInfo LocalMixRecord() const;
  // A configuration of mode 2 or above is resolved by the template manager.
  bool MixByTemplate() const;
  RelayParam MakeRelay() const;
  bool IsAnchorInRoom() const;
  void ReportCloudResult(const char* name, int32_t code, const std::string& msg, int32_t timeout,
                         int32_t failed,
                         void (QumoNetworkImpl::*report)(int32_t, const std::string&));

  std::mutex bridge_mutex_;
  std::shared_ptr<ServiceBridge> bridge_;
  // Written on the caller's thread of setMixTranscodingConfig.
  mutable std::mutex mix_config_mutex_;
  QumoTranscodingConfigInternal mix_config_;
  // Work thread.
  bool mixing_wanted_ = false;
  Wn_StopMcuMixReq running_mix_;
  uint64_t last_request_time_ = 0;
  uint32_t relay_app_id_ = 0;
  uint32_t relay_biz_id_ = 0;
  std::string relay_url_;
  uint32_t cdn_op_number_ = 0;
  bool publishing_pending_ = false;
  bool relay_pending_ = false;
  bool publishing_report_ = false;
  bool relay_report_ = false;

  std::mutex speed_callback_mutex_;
  std::weak_ptr<QumoNetworkListener> speed_callback_;
  mutable std::mutex adapter_mutex_;
  std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter_;
};

}  // namespace zomirel

// The room core's signaling client. It owns the protocol process and two UDP
// channels of its own for the information servers, sends room commands over
// the core's channel, keeps every tracked request alive until its reply or
// its time-out (the send queue), and runs the server side of a room entry:
// token reuse or key agreement, the access-server list from the information
// servers (default addresses first, host-name addresses when those fail),
// and the enter-room request to one access server after the other.
//
// Everything runs on the work looper's thread except OnRecvPb (network
// thread, only posts) and the host-name resolver thread (only resolves and
// posts). Posted tasks and timers hold the client weakly.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Signaling/InfoServerEntry.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Signaling/QumoProtocolProcessListener.h"
#include "qumo/src/Signaling/QumoSignalSendTask.h"
#include "qumo/src/Signaling/QumoSignalingInterface.h"
#include "qumo/src/Signaling/QumoSignalingListener.h"
#include "qumo/src/Signaling/SignalStatis.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Signaling/Wn_Server.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"

namespace zomirel {

class ZoCKeyPointReportModule;

class QumoSignaling : public QumoSignalingInterface,
                      public std::enable_shared_from_this<QumoSignaling>,
                      public QumoProtocolProcessListener,
                      public QumoUDPChannelListener {
  struct ConstructionKey {};

 public:
  using QumoProtocolProcessListener::onRequestQueryConfig;
  using QumoProtocolProcessListener::onRequestToken;

  // The port the configuration query goes to, and that its reply may come
  // from besides the signaling ports.
  static constexpr uint32_t kQueryConfigPort = 9000;
  // More pending tasks than this and the oldest is dropped.
  static constexpr size_t kMaxPendingTasks = 129;
  static constexpr const char* kTimeoutText = "Request Timeout";
  // Time-out codes of the room entry's own requests.
  static constexpr int32_t kErrAccIpTimeout = -3307;
  static constexpr int32_t kErrEnterRoomTimeout = -3308;
  static constexpr int32_t kErrQueryConfigTimeout = -4001;
  // Recorded when every default address failed and host-name ones are tried.
  static constexpr int32_t kErrDefaultAddressesFailed = -4005;
  // Key point 31002 ends with this when there is no access server to quit.
  static constexpr int32_t kQuitWithoutServer = 5101;
  // A stored token is reused only when it holds at least this much longer.
  static constexpr uint64_t kTokenMarginSeconds = 60;
  // Stagger of the access-server list requests: per list position, and for
  // the one host-name entry asked beside the default addresses.
  static constexpr int32_t kInfoStaggerMs = 100;
  static constexpr int32_t kHostEntryDelayMs = 500;
  static constexpr uint32_t kInfoRetries = 5;
  static constexpr uint32_t kInfoRetriesShort = 2;
  // At most this many IPv4 addresses of a late host-name result are taken.
  static constexpr int kMaxResolvedIPv4 = 2;

  static std::shared_ptr<QumoSignaling> Create(std::weak_ptr<IOLooper> work_looper,
                                               std::weak_ptr<IOLooper> net_looper,
                                               std::weak_ptr<QumoUDPChannel> room_channel,
                                               std::weak_ptr<QumoSignalingListener> listener);

  QumoSignaling(ConstructionKey, std::weak_ptr<IOLooper> work_looper,
                std::weak_ptr<IOLooper> net_looper, std::weak_ptr<QumoUDPChannel> room_channel,
                std::weak_ptr<QumoSignalingListener> listener);
  ~QumoSignaling() override;
  QumoSignaling(const QumoSignaling&) = delete;
  QumoSignaling& operator=(const QumoSignaling&) = delete;

  // The key-point collector this client and its protocol process report to;
  // the process-wide one unless a test gives another. Not owned. Call before
  // Init.
  void setKeyPointModule(ZoCKeyPointReportModule* module) { key_points_ = module; }

  // ---- QumoSignalingInterface ----
  int Init(const QumoLoginInfo& login, const ClientInfo& client_info, const TokenRecord& token,
           std::weak_ptr<QumoMsgChannelListener> msg_listener) override;
  void Uninit() override;
  int SetForceTokenInvalid() override;
  int enterroom(const EnterRoomParam& param) override;
  int requestVideoSeat(uint32_t seat_type) override;
  int requestVideo(uint32_t req_assist, const std::vector<VideoReqItem>& list) override;
  int requestChangeAbility(const Ability& ability, uint32_t net_type) override;
  int requestIFrame(const std::vector<StreamKey>& list) override;
  int requestSendRpsAck(const std::vector<RpsAck>& list) override;
  int requestARQ(const std::vector<ArqReq>& list) override;
  int requestHeartBeat(const std::vector<HeartBeatVideo>& video, const HeartBeatAudio& audio,
                       const HeartBeatNetwork& network, uint32_t& recv_rate,
                       uint32_t& cpu) override;
  int requestStatusReport(const StatusReport& report) override;
  uint32_t sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, uint32_t reliable,
                            uint32_t ordered) override;
  int answerARQPush(uint32_t push_seq, const std::vector<ArqRsp>& list) override;
  int requestQuitRoom(uint32_t retry_count, uint32_t retry_interval_ms, uint32_t reason) override;
  int requestCloseVideo() override;
  int requestSetVideoReceive(const std::vector<VideoReceive>& list, uint32_t retry_count,
                             uint32_t retry_interval_ms) override;
  int requestSetVideoReceive(const VideoReceive& entry, uint32_t retry_count,
                             uint32_t retry_interval_ms) override;
  int requestConnectOtherRoom(const OtherRoomParam& other) override;
  int requestDisconnectOtherRoom() override;
  int requestChangeRole(uint32_t role) override;
  int requestSendCustomJsonCMD(const std::string& json, const std::string& context) override;
  int OnRecvPacket(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                   uint64_t receive_ms) override;
  int requestQueryConfig(Wn_Server server, uint32_t role) override;
  int requestStartPublishCDN(const RelayParam& relay) override;
  int requestStopPublishCDN(const RelayParam& relay) override;
  int requestStartMCUMix(const Wn_StartMcuMixReq& request) override;
  int requestStopMCUMix(const Wn_StopMcuMixReq& request) override;
  int requestStartPublishing(const Wn_StartPublishingReq& request) override;
  int requestStopPublishing(const Wn_StopPublishingReq& request) override;
  int requestVideoFullList(uint32_t& last_seq) override;
  int prepareDNSInfoIp() override;

  // ---- QumoUDPChannelListener, for the information channels ----
  void OnStatus(uint32_t /*status*/, uint32_t /*reason*/) override {}
  void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                uint64_t receive_ms) override;
  void OnRecvUDT(const ZoCopyOnWriteBuffer& /*packet*/, const sockaddr_storage& /*from*/, uint64_t /*tiny_id*/,
                 uint32_t /*stream_type*/, uint64_t /*receive_ms*/) override {}
  void OnRecv(const ZoCopyOnWriteBuffer& /*datagram*/, const sockaddr_storage& /*from*/,
              uint64_t /*receive_ms*/) override {}

  // ---- QumoProtocolProcessListener ----
  void onRequestToken(int32_t code, const std::string& msg,
                      std::shared_ptr<TokenRecord> record) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                      const Wn_Server& from) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg, const QueryConfigRsp* reply,
                            const Wn_Server& from) override;
  void onRequestEnterRoom(int32_t code, const std::string& msg, const ACC_C2S_Rsp_EnterRoom* reply,
                          const Wn_Server& from) override;
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t seat_type) override;
  void onRequestVideoData(int32_t code, const std::string& msg) override;
  void onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt_ms,
                          const ACC_C2S_Rsp_HeartBeat* reply) override;
  void onRequestStatusReport(int32_t code, const std::string& msg,
                             const StatusReportRes* reply) override;
  void onRequestChangeAbility(int32_t code, const std::string& msg,
                              const ACC_C2S_Rsp_ChangeAbility* reply) override;
  void onRequestIFrame(int32_t code, const std::string& msg,
                       const std::vector<StreamKey>& list) override;
  void onRequestSendRpsAck(int32_t code, const std::string& msg,
                           const std::vector<RpsAck>& list) override;
  void onRequestQuitRoom(int32_t code, const std::string& msg) override;
  void onRequestSendMonitorInfo(int32_t code, const std::string& msg) override;
  void onRequestARQ(int32_t code, const std::string& msg, const ACC_C2S_Rsp_ARQ* reply) override;
  void onReceiveQosPush(int32_t code, const std::string& msg,
                        const ACC_S2C_Req_QoS_Push* push) override;
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const ACC_S2C_Req_UserList_Push* push) override;
  void onReceiveRPSACKPush(int32_t code, const std::string& msg,
                           const std::vector<RpsAck>& acks) override;
  void onReceiveIFramePush(int32_t code, const std::string& msg,
                           const std::vector<StreamKey>& requests) override;
  void onReceiveARQPush(int32_t code, const std::string& msg, uint32_t push_seq,
                        const ACC_S2C_Req_ARQ_Push* push) override;
  void onRequestCloseVideo(int32_t code, const std::string& msg) override;
  void onRequestSetVideoReceive(int32_t code, const std::string& msg) override;
  void onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                      const SyncUserState* state, uint32_t seq) override;
  void onReceiveKickOutPush(const uint32_t& roomnum, const ACC_S2C_Req_KickOut_Push* push) override;
  void onReceiveServerPush(const uint32_t& roomnum, const ACC_S2C_Req_Server_Push* push) override;
  void onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                 const std::string& msg) override;
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                  const std::string& context) override;
  void onRequestChangeRole(int32_t code, const std::string& msg) override;
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStartPublishing(int32_t code, const std::string& msg) override;
  void onRequestStopPublishing(int32_t code, const std::string& msg) override;
  void onRequestVideoFullList(int32_t code, const ACC_C2S_Rsp_VideoFullList* reply) override;
  void onSendPacket(const ZoCopyOnWriteBuffer& packet) override;
  void onSendInfoTask(std::shared_ptr<QumoSignalSendTask> task) override;
  void onSendTask(std::shared_ptr<QumoSignalSendTask> task) override;

  // ---- the send queue ----
  // Sends one packet once, through an information channel (flag set) or the
  // room channel. `value` is handed to the channel's send.
  void onSendToServer(const ZoCopyOnWriteBuffer& packet, const Wn_Server& destination,
                      const bool& info_channel, uint32_t value);
  // First send of a tracked request.
  void onSendTaskToServer(std::shared_ptr<QumoSignalSendTask> task);
  void retrySend(const std::shared_ptr<QumoSignalSendTask>& task);
  void retrySerialSend(const std::shared_ptr<QumoSignalSendTask>& task);
  // Reports a request that ran out of retries through the result operation
  // of its command.
  void handleTimeout(uint32_t command, const Wn_Server& destination,
                     const QumoSignalSendTask::RetryInfo& context);
  // Drops the first pending task of 0x2007, 0x2015 or 0x2021: a newer request
  // of these replaces the older one.
  void dropPendingOfCmd(uint32_t command);
  // 0x3001 and 0x3003 go through the information channels.
  static bool IsInfoCommand(uint32_t command) { return (command | 2) == kCmdQueryConfigReq; }

  // ---- room entry ----
  void prepareDefaultInfoIp();
  // kind 1 asks the default addresses, kind 2 the host-name ones.
  void batchRequestAccIP(uint32_t kind);
  void requestACCIPFromServer(const Wn_Server& server, const std::vector<uint32_t>& ports,
                              uint32_t retry_count);
  // 0 when a request went to the next access server of type 0, -1 when none
  // is left.
  int requestEnterRoom();

  // 2 access server, 1 information server, 0 anybody else.
  int classifySender(const Wn_Server& sender) const;

  // ---- read on the work thread ----
  const std::vector<InfoServerEntry>& infoServers() const { return info_servers_; }
  const std::vector<Wn_Server>& accessServers() const { return acc_servers_; }
  const Wn_Server& currentAccessServer() const { return current_acc_; }
  const TokenRecord& lastToken() const { return last_token_; }
  const SignalStatis& statis() const { return statis_; }
  size_t pendingCount() const { return pending_->size(); }
  size_t serialCount() const { return serial_->size(); }
  const std::shared_ptr<QumoProtocolProcess>& process() const { return process_; }

 private:
  struct ResolverRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<QumoSignalingListener> Listener() const { return listener_.lock(); }
  ZoCKeyPointReportModule* KeyPoints() const;
  void RecordListEvent(bool success);
  // Runs `body` once after `delay_ms` on the work looper while the client
  // lives. False without a looper.
  bool PostDelayed(const char* location, int32_t delay_ms,
                   std::function<void(QumoSignaling&)> body);
  bool PostNow(const char* location, std::function<void(QumoSignaling&)> body);
  void PostTimeoutReport(const char* location, uint32_t command, const Wn_Server& destination,
                         const QumoSignalSendTask::RetryInfo& context);
  void RetryTick(uint32_t sequence);
  void SerialTick(uint32_t sequence);
  void SetInfoChannelKeys(const ZoCopyOnWriteBuffer& key, uint32_t length_value);
  std::shared_ptr<QumoUDPChannel> NewInfoChannel();
  InfoServerEntry* FindInfoEntry(const Wn_Server& server);
  bool HasInfoEntry(const Wn_Server& server) const;
  // Appends the host-name addresses of a finished lookup (work thread).
  void AddResolvedAddresses(const std::vector<Wn_Server>& servers);
  void ReapResolvers(bool all);
  void CloseInfoChannels();

  std::weak_ptr<QumoSignalingListener> listener_;
  bool force_token_invalid_ = false;
  std::weak_ptr<IOLooper> work_looper_;
  std::weak_ptr<IOLooper> net_looper_;
  std::shared_ptr<QumoProtocolProcess> process_;
  EnterRoomParam param_;
  TokenRecord last_token_;
  ZoCopyOnWriteBuffer public_key_;
  std::vector<Wn_Server> acc_servers_;
  std::vector<InfoServerEntry> info_servers_;
  Wn_Server current_acc_;
  int32_t next_acc_index_ = 0;
  bool acc_list_reported_ = false;
  std::shared_ptr<QumoSignalTaskList> pending_;
  std::shared_ptr<QumoSignalTaskList> serial_;
  std::weak_ptr<QumoUDPChannel> room_channel_;
  std::shared_ptr<QumoUDPChannel> info_channel_v4_;
  std::shared_ptr<QumoUDPChannel> info_channel_v6_;
  SignalStatis statis_;
  ZoCKeyPointReportModule* key_points_ = nullptr;

  std::mutex resolvers_mutex_;
  std::vector<ResolverRun> resolvers_;
};

}  // namespace zomirel

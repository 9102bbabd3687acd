// The codec and dispatcher of the signaling protocol with the access servers.
// Requests are written into a signaling frame (access head and body) and
// handed to the listener either once or as a tracked task; received frames
// are decoded, replies matched with their tracked requests by sequence,
// pushes answered, split pushes reassembled, and every result reported to
// the listener. No thread of its own: the signaling client calls everything
// on its work looper.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/module/ZoCStatusModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/QumoMsgChannel.h"
#include "qumo/src/Signaling/QumoProtocolProcessListener.h"
#include "qumo/src/Signaling/QumoSignalSendTask.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

class ZoCKeyPointReportModule;

// Tracked requests, shared with the signaling client's send queue.
using QumoSignalTaskList = std::list<std::shared_ptr<QumoSignalSendTask>>;

// The service's retry setting for one command.
struct RetryRule {
  // Fixed interval 0 means the interval list applies.
  static constexpr uint32_t kUseList = 0;
  static constexpr uint32_t kNoRetry = 0xFFFFFFFF;

  uint32_t command = 0;
  uint32_t fixed_interval = 0;
  std::vector<uint32_t> intervals;

  friend bool operator==(const RetryRule&, const RetryRule&) = default;
};

// One part of a split push, as decoded.
using SubPacket = ACC_S2C_Req_SubPacket_Push;

struct SplitPushGroup {
  uint32_t gid = 0;
  // UTC ms of the first part.
  uint64_t first_seen = 0;
  // Every part of one group claims the same total.
  uint32_t total = 0;
  uint64_t bytes = 0;
  // Sorted by part index, one part per index.
  std::vector<SubPacket> parts;
};

// What an enter-room request is built from.
struct EnterRoomContext {
  uint32_t sequence = 0;
  Wn_Server server;
  EnterRoomParam param;
};

class QumoProtocolProcess : public std::enable_shared_from_this<QumoProtocolProcess> {
 public:
  static constexpr uint32_t kPacketBufferSize = 6144;
  static constexpr uint32_t kScratchSize = 2048;

  // The status id of the local user, under which the client address is kept.
  static constexpr const char* kStatusId = "18446744073709551615";
  static constexpr int32_t kStatusClientAddress = 10002;

  // A request that does not fit the scratch areas is refused, never sent cut.
  static constexpr int32_t kErrRequestTooLarge = -1;
  // A reply whose body does not decode is reported as failed with this code.
  static constexpr int32_t kErrMalformedReply = -3390;
  static constexpr const char* kMalformedReplyText = "Malformed Reply";
  // The serialised commands' answer that means "still busy, keep trying".
  static constexpr int32_t kErrSerialBusy = -102078;

  // Split pushes: groups kept at once, parts per group and bytes per group.
  static constexpr size_t kMaxSplitGroups = 32;
  static constexpr uint32_t kMaxSplitParts = 64;
  static constexpr uint64_t kMaxSplitGroupBytes = 65536;

  // The context the serialised commands are tracked under, and the mark an
  // answered serialised task gets.
  static constexpr const char* kSerialTask = "serialTask";
  static constexpr const char* kSerialAnswered = "res";

  // The one success text of every report.
  static const std::string& OkText();

  static std::shared_ptr<QumoProtocolProcess> Create(
      std::weak_ptr<QumoProtocolProcessListener> listener,
      std::shared_ptr<QumoSignalTaskList> pending, std::shared_ptr<QumoSignalTaskList> serial,
      std::weak_ptr<IOLooper> looper);

  QumoProtocolProcess(std::weak_ptr<QumoProtocolProcessListener> listener,
                      std::shared_ptr<QumoSignalTaskList> pending,
                      std::shared_ptr<QumoSignalTaskList> serial, std::weak_ptr<IOLooper> looper);
  ~QumoProtocolProcess();
  QumoProtocolProcess(const QumoProtocolProcess&) = delete;
  QumoProtocolProcess& operator=(const QumoProtocolProcess&) = delete;

  // ---- set-up ----
  void setBasicInfo(uint32_t sdkappid, const std::string& identifier, const std::string& user_sig,
                    const ClientInfo& client_info);
  void setMsgChannelListener(std::weak_ptr<QumoMsgChannelListener> listener);
  // Every room entry starts without access signature, room number, string
  // room id and split pushes.
  void reset();
  void setTinyId(uint64_t tiny_id) { tiny_id_ = tiny_id; }
  // Type 1 suppresses the media and cloud commands.
  void setAccessType(uint32_t type) { access_type_ = type; }
  // The key-point collector the process reports to; the process-wide one
  // unless a test gives another. Not owned.
  void setKeyPointModule(ZoCKeyPointReportModule* module) { key_points_ = module; }

  // ---- state shared with the information-server protocol ----
  uint32_t sdkappid() const { return sdkappid_; }
  const std::string& identifier() const { return identifier_; }
  const std::string& userSig() const { return user_sig_; }
  const ClientInfo& clientInfo() const { return client_info_; }
  void setClientTexts(const std::string& device_name, const std::string& os_version);
  uint64_t tinyId() const { return tiny_id_; }
  const std::string& token() const { return token_; }
  void setToken(const std::string& token) { token_ = token; }
  const std::string& accessSignature() const { return access_signature_; }
  void setAccessSignature(const std::string& signature) { access_signature_ = signature; }
  uint32_t roomId() const { return room_id_; }
  void setRoomId(uint32_t room_id) { room_id_ = room_id; }
  const std::string& stringRoomId() const { return string_room_id_; }
  void setStringRoomId(const std::string& room_id) { string_room_id_ = room_id; }
  uint32_t accessType() const { return access_type_; }
  void setRetryTable(uint32_t default_interval, std::vector<RetryRule> rules);
  const std::shared_ptr<QumoSignalTaskList>& pendingList() const { return pending_; }
  std::shared_ptr<QumoProtocolProcessListener> listener() const { return listener_.lock(); }

  // ---- what the wire taught ----
  uint32_t roomNum() const { return room_num_; }
  uint32_t locationId() const { return location_id_; }
  uint32_t clientIp() const { return client_ip_; }
  uint32_t clientPort() const { return client_port_; }
  uint32_t lastRtt() const { return last_rtt_; }
  size_t splitGroupCount() const { return split_groups_.size(); }

  // The next request sequence, one counter for the whole process, starting
  // at a random value.
  static uint32_t nextSeq();
  // The value the next nextSeq() answers, and the counter moved so that it
  // answers `next`: a kept key's requests go on in a stretch of their own.
  static uint32_t peekSeq();
  static void startSeqAt(uint32_t next);

  // The service's retry setting for `command`: before the first send
  // (attempt 0) and before each re-send (attempt = retries left). Either
  // value stays when no setting applies.
  void getRetryParam(uint32_t command, uint32_t& retry_count, uint32_t& interval_ms,
                     uint32_t attempt) const;

  // ---- room command requests; 0, or kErrRequestTooLarge when refused ----
  int requestEnterRoom(const EnterRoomParam& param, const Wn_Server& server);
  int requestHeartBeat(const std::vector<HeartBeatVideo>& video, const HeartBeatAudio& audio,
                       const HeartBeatNetwork& network, const uint32_t& recv_rate,
                       const uint32_t& cpu);
  int requestVideoSeat(uint32_t seat_type);
  int requestChangeAbility(const Ability& ability, uint32_t net_type);
  int requestVideo(uint32_t req_assist, const std::vector<VideoReqItem>& list);
  int requestIFrame(const std::vector<StreamKey>& list);
  int requestSendRpsAck(const std::vector<RpsAck>& list);
  int requestQuitRoom(uint32_t retry_count, uint32_t retry_interval_ms, uint32_t reason);
  // A list too long for one request goes out over several.
  int requestARQ(const std::vector<ArqReq>& list);
  int requestStatusReport(const StatusReport& report);
  int requestCloseVideo();
  int requestSetVideoReceive(const std::vector<VideoReceive>& list, uint32_t retry_count,
                             uint32_t retry_interval_ms);
  int requestConnectOtherRoom(const std::string& room_id, const std::string& user_id,
                              const std::string& sign);
  int requestDisconnectOtherRoom();
  int requestSendCustomJsonCMD(const std::string& json, const std::string& context);
  int requestChangeRole(uint32_t role);
  int requestStartPublishCDN(const RelayParam& relay);
  int requestStopPublishCDN(const RelayParam& relay);
  int requestStartMCUMix(const Wn_StartMcuMixReq& request);
  int requestStopMCUMix(const Wn_StopMcuMixReq& request);
  int requestStartPublishing(const Wn_StartPublishingReq& request);
  int requestStopPublishing(const Wn_StopPublishingReq& request);
  int requestVideoFullList(const uint32_t& last_seq);
  // The sequence used; 0 when suppressed or refused.
  uint32_t sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, uint32_t reliable,
                            uint32_t ordered);
  int answerARQPush(uint32_t push_seq, const std::vector<ArqRsp>& list);

  // ---- receiving ----
  // One signaling frame from an access server. Always 0.
  int incommingFromACC(const ZoCopyOnWriteBuffer& frame, const Wn_Server& from,
                       uint64_t arrival_ms);

  // Reports a failed request through the operation of its reply code, then
  // records the code in the key-point report; nothing without a listener.
  // `msg_cmd_id` and `msg_seq` matter only for a custom message (0x2402).
  int reportRequestError(uint32_t reply_cmd, int32_t code, const std::string& text,
                         const QumoSignalSendTask::RetryInfo& context, const Wn_Server& from,
                         uint32_t msg_cmd_id = 0, uint32_t msg_seq = 0);

  static bool isTrackedReply(uint32_t reply_cmd);

 private:
  struct SendPolicy {
    bool tracked = false;
    uint32_t retry_count = 0;
    uint32_t retry_interval_ms = 0;
    uint64_t context_first = 0;
    std::string context_text;
  };

  // Tracked with `count` retries `interval` ms apart, with its context.
  static SendPolicy Tracked(uint32_t count, uint32_t interval, uint64_t first = 0,
                            std::string text = {});

  bool writeRequestHead(uint32_t seq, uint32_t cmd);
  bool writePushAnswerHead(uint32_t push_seq, uint32_t answer_cmd);
  bool writeMsgHead(uint32_t cmd_id, uint32_t seq, uint32_t msg_seq, uint32_t reliable,
                    uint32_t ordered);
  bool writeMsgAnswerHead(uint32_t cmd_id, uint32_t seq, uint32_t msg_seq);
  bool writeHead(const ACCHead& head);
  bool encodeRequestBody(const ACC_C2S_Req& body);
  bool encodeAnswerBody(const ACC_S2C_Rsp& body);
  // Packs head and body scratch into the packet buffer and sends it as the
  // policy says.
  void packAndSend(uint32_t seq, uint32_t cmd, const SendPolicy& policy);
  // Head, body, frame, send; the common road of every room command.
  int sendRequest(ACC_C2S_Req& body, const SendPolicy& policy, uint32_t seq);
  // The answer to a push, sent once.
  void sendPushAnswer(uint32_t push_seq, ACC_S2C_Rsp& answer);
  bool suppressed() const { return access_type_ == 1; }
  bool arqBodyFits(const std::vector<ArqReq>& list);
  int sendArqBatch(const std::vector<ArqReq>& list);

  bool buildEnterRoomPacket(const EnterRoomContext& context);

  int handleACC_C2S_Response(const ACCHead& head, PbBuffer body, const Wn_Server& from,
                             uint64_t arrival_ms);
  int handleACC_S2C_Request(const ACCHead& head, PbBuffer body, const Wn_Server& from,
                            uint64_t arrival_ms);
  int handleACC_CustomMsg(const ACCHead& head, PbBuffer body);

  void handleACC_C2S_Rsp_EnterRoom(const RspHead& head, const ACC_C2S_Rsp& reply,
                                   const Wn_Server& from, uint64_t arrival_ms);
  void handleACC_C2S_Rsp_HeartBeat(const RspHead& head, const ACC_C2S_Rsp& reply,
                                   uint64_t arrival_ms);
  void dispatchReply(const RspHead& head, const ACC_C2S_Rsp& reply,
                     const QumoSignalSendTask::RetryInfo& context, const Wn_Server& from,
                     uint64_t arrival_ms);

  void handleACC_S2C_Req_Qos_Push(const PushHead& head, const ACC_S2C_Req& push);
  // `has_body` false: the push came with an empty body; the listener gets
  // null for its record.
  void handleACC_S2C_Req_UserList_Push(const PushHead& head, const ACC_S2C_Req& push,
                                       bool has_body);
  void handleACC_S2C_Req_IFrame_Push(const PushHead& head, const ACC_S2C_Req& push);
  void handleACC_S2C_Req_RPSACK_Push(const PushHead& head, const ACC_S2C_Req& push);
  void handleACC_S2C_Req_ARQ_Push(const PushHead& head, const ACC_S2C_Req& push);
  void handleACC_S2C_Req_IncSyncUserStatus_Push(const PushHead& head, const ACC_S2C_Req& push);
  void handleACC_S2C_Req_KickOut_Push(const PushHead& head, const ACC_S2C_Req& push, bool has_body);
  void handleACC_S2C_Req_Server_Push(const PushHead& head, const ACC_S2C_Req& push);
  void handleACC_S2C_Req_SubPacket_Push(const PushHead& head, const ACC_S2C_Req& push,
                                        const Wn_Server& from, uint64_t arrival_ms);
  // False when the part cannot belong to a sound group; it is then neither
  // stored nor answered.
  bool storeSubPacket(const SubPacket& part, SplitPushGroup** completed);
  void evictOldestSplitGroup();

  void handleACC_C2S_Rsp_Custom_Cmd_Message(const MsgHead& head, PbBuffer body);
  void handleACC_S2C_Req_Custom_Cmd_Message(const MsgHead& head, PbBuffer body);

  void setErrorCode(int32_t code);

  const std::weak_ptr<QumoProtocolProcessListener> listener_;
  const std::shared_ptr<QumoSignalTaskList> pending_;
  const std::shared_ptr<QumoSignalTaskList> serial_;

  ZoCopyOnWriteBuffer packet_;
  std::unique_ptr<uint8_t[]> head_scratch_;
  PbBuffer head_;
  std::unique_ptr<uint8_t[]> body_scratch_;
  PbBuffer body_;

  uint32_t sdkappid_ = 0;
  std::string identifier_;
  std::string user_sig_;
  uint32_t room_id_ = 0;
  ClientInfo client_info_;
  std::string string_room_id_;
  uint64_t tiny_id_ = 0;
  std::string token_;
  std::string access_signature_;
  uint32_t room_num_ = 0;
  uint32_t location_id_ = 0;
  uint32_t client_ip_ = 0;
  uint32_t client_port_ = 0;

  uint64_t last_server_ts_ = 0;
  uint64_t last_heartbeat_arrival_ = 0;
  uint32_t last_rtt_ = 0;

  std::map<uint32_t, SplitPushGroup> split_groups_;
  // Set while a reassembled frame is dispatched: a split push inside one is
  // refused.
  bool in_reassembled_ = false;

  std::shared_ptr<QumoMsgChannel> msg_channel_;
  ZoCStatusModule status_;
  ZoCKeyPointReportModule* key_points_ = nullptr;

  uint32_t access_type_ = 0xFFFFFFFF;
  uint32_t default_interval_ = 0;
  std::vector<RetryRule> retry_rules_;
};

}  // namespace zomirel

// What the room core calls on its signaling client. Every operation runs on
// the client's work thread; results come back through QumoSignalingListener.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Signaling/CdnMixMessages.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/MediaControlMessages.h"
#include "qumo/src/Signaling/QumoMsgChannelListener.h"
#include "qumo/src/Signaling/StatusReportMessages.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

// Who the engine signs in as.
struct QumoLoginInfo {
  uint32_t sdkappid = 0;
  std::string identifier;
  std::string user_sig;
};

// The room and member a connect-other-room request names.
struct OtherRoomParam {
  std::string room_id;
  // This name returns with the result: a request for "bob" that runs out of time is reported as
  // ConnectOtherRoom(bob,-3326,Request Timeout).
  std::string user_id;
  std::string sign;
};

// Pure interface, implemented by QumoSignaling. The int a request returns speaks only for the call
// itself: requestVideoSeat returns 0 even when no server ever answers, and the time-out reaches
// the listener seconds later.
class QumoSignalingInterface {
 public:
  virtual ~QumoSignalingInterface() = default;

  // The message listener is taken as a weak pointer, so the caller has to keep it alive for as
  // long as it wants messages.
  virtual int Init(const QumoLoginInfo& login, const ClientInfo& client_info,
                   const TokenRecord& token,
                   std::weak_ptr<QumoMsgChannelListener> msg_listener) = 0;
  virtual void Uninit() = 0;
  virtual int SetForceTokenInvalid() = 0;
  // 1 when a new key agreement started, 2 when the stored token is reused.
  virtual int enterroom(const EnterRoomParam& param) = 0;
  // The seat type is handed back with the result, which lets the listener match a late time-out to
  // its request.
  virtual int requestVideoSeat(uint32_t seat_type) = 0;
  virtual int requestVideo(uint32_t req_assist, const std::vector<VideoReqItem>& list) = 0;
  // A newer call replaces one still pending. The older one is not sent again and gets no result.
  virtual int requestChangeAbility(const Ability& ability, uint32_t net_type) = 0;
  virtual int requestIFrame(const std::vector<StreamKey>& list) = 0;
  virtual int requestSendRpsAck(const std::vector<RpsAck>& list) = 0;
  virtual int requestARQ(const std::vector<ArqReq>& list) = 0;
  // The last two parameters are non-const references, so the caller must pass variables and not
  // constants.
  virtual int requestHeartBeat(const std::vector<HeartBeatVideo>& video,
                               const HeartBeatAudio& audio, const HeartBeatNetwork& network,
                               uint32_t& recv_rate, uint32_t& cpu) = 0;
  virtual int requestStatusReport(const StatusReport& report) = 0;
  // The sequence the message went out with; 0 when it did not.
  virtual uint32_t sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, uint32_t reliable,
                                    uint32_t ordered) = 0;
  virtual int answerARQPush(uint32_t push_seq, const std::vector<ArqRsp>& list) = 0;
  virtual int requestQuitRoom(uint32_t retry_count, uint32_t retry_interval_ms,
                              uint32_t reason) = 0;
  virtual int requestCloseVideo() = 0;
  virtual int requestSetVideoReceive(const std::vector<VideoReceive>& list, uint32_t retry_count,
                                     uint32_t retry_interval_ms) = 0;
  virtual int requestSetVideoReceive(const VideoReceive& entry, uint32_t retry_count,
                                     uint32_t retry_interval_ms) = 0;
  virtual int requestConnectOtherRoom(const OtherRoomParam& other) = 0;
  virtual int requestDisconnectOtherRoom() = 0;
  virtual int requestChangeRole(uint32_t role) = 0;
  // The context is returned with the result, on a time-out too, and is what tells several pending
  // messages apart.
  virtual int requestSendCustomJsonCMD(const std::string& json, const std::string& context) = 0;
  // A signaling frame received on the core's channel, with its sender.
  virtual int OnRecvPacket(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                           uint64_t receive_ms) = 0;
  // The server is a copy, so the port can be set to 9000 for the query without changing the
  // caller's object.
  virtual int requestQueryConfig(Wn_Server server, uint32_t role) = 0;
  // A start request still pending is replaced by a newer one.
  virtual int requestStartPublishCDN(const RelayParam& relay) = 0;
  virtual int requestStopPublishCDN(const RelayParam& relay) = 0;
  // The mix and publishing requests share one serial queue: an unanswered one can hold back the
  // next for 11 seconds.
  virtual int requestStartMCUMix(const Wn_StartMcuMixReq& request) = 0;
  virtual int requestStopMCUMix(const Wn_StopMcuMixReq& request) = 0;
  virtual int requestStartPublishing(const Wn_StartPublishingReq& request) = 0;
  virtual int requestStopPublishing(const Wn_StopPublishingReq& request) = 0;
  // When this request times out it is only logged; the listener is not called.
  virtual int requestVideoFullList(uint32_t& last_seq) = 0;
  virtual int prepareDNSInfoIp() = 0;
};

}  // namespace zomirel

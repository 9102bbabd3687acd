// What the protocol process reports to the signaling client: the result of
// every request, every server push, and the packets and tasks it wants sent.
// Every operation does nothing unless overridden. Records are passed by
// pointer; null means the reply carried none (a failure or a time-out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Signaling/QumoSignalSendTask.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

// Records of the information-server protocol, defined beside their codecs.
struct AccIpRsp;
struct QueryConfigRsp;
struct TokenRecord;

// The server push 0x210E carries nothing the client reads.
struct ACC_S2C_Req_Server_Push {};

class QumoProtocolProcessListener {
 public:
  virtual ~QumoProtocolProcessListener() = default;

  // ---- in the order of the signaling client's own listener ----
  // The process never calls this form; see the second onRequestToken.
  virtual void onRequestToken(int32_t /*code*/, const std::string& /*msg*/, const TokenRecord* /*record*/) {}
  virtual void onRequestACCIP(int32_t /*code*/, const std::string& /*msg*/, const AccIpRsp* /*reply*/,
                              const Wn_Server& /*from*/) {}
  // The process never calls this form; see the second onRequestQueryConfig.
  virtual void onRequestQueryConfig(int32_t /*code*/, const std::string& /*msg*/,
                                    const QueryConfigRsp* /*reply*/) {}
  virtual void onRequestEnterRoom(int32_t /*code*/, const std::string& /*msg*/,
                                  const ACC_C2S_Rsp_EnterRoom* /*reply*/, const Wn_Server& /*from*/) {}
  virtual void onRequestVideoSeat(int32_t /*code*/, const std::string& /*msg*/, uint32_t /*seat_type*/) {}
  virtual void onRequestVideoData(int32_t /*code*/, const std::string& /*msg*/) {}
  // rtt_ms is 0 on failure.
  virtual void onRequestHeartBeat(int32_t /*code*/, const std::string& /*msg*/, uint32_t /*rtt_ms*/,
                                  const ACC_C2S_Rsp_HeartBeat* /*reply*/) {}
  virtual void onRequestStatusReport(int32_t /*code*/, const std::string& /*msg*/,
                                     const StatusReportRes* /*reply*/) {}
  virtual void onRequestChangeAbility(int32_t /*code*/, const std::string& /*msg*/,
                                      const ACC_C2S_Rsp_ChangeAbility* /*reply*/) {}
  // The lists are always empty.
  virtual void onRequestIFrame(int32_t /*code*/, const std::string& /*msg*/,
                               const std::vector<StreamKey>& /*list*/) {}
  virtual void onRequestSendRpsAck(int32_t /*code*/, const std::string& /*msg*/,
                                   const std::vector<RpsAck>& /*list*/) {}
  virtual void onRequestQuitRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  // No request produces it.
  virtual void onRequestSendMonitorInfo(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestARQ(int32_t /*code*/, const std::string& /*msg*/, const ACC_C2S_Rsp_ARQ* /*reply*/) {}
  virtual void onReceiveQosPush(int32_t /*code*/, const std::string& /*msg*/,
                                const ACC_S2C_Req_QoS_Push* /*push*/) {}
  virtual void onReceiveUserListPush(int32_t /*code*/, const std::string& /*msg*/,
                                     const ACC_S2C_Req_UserList_Push* /*push*/) {}
  virtual void onReceiveRPSACKPush(int32_t /*code*/, const std::string& /*msg*/,
                                   const std::vector<RpsAck>& /*acks*/) {}
  virtual void onReceiveIFramePush(int32_t /*code*/, const std::string& /*msg*/,
                                   const std::vector<StreamKey>& /*requests*/) {}
  // The core answers later with the push's sequence (answerARQPush).
  virtual void onReceiveARQPush(int32_t /*code*/, const std::string& /*msg*/, uint32_t /*push_seq*/,
                                const ACC_S2C_Req_ARQ_Push* /*push*/) {}
  virtual void onReceiveIncSyncUserStatusPush(int32_t /*code*/, const std::string& /*msg*/,
                                              const SyncUserState* /*state*/, uint32_t /*seq*/) {}
  virtual void onReceiveKickOutPush(const uint32_t& /*roomnum*/, const ACC_S2C_Req_KickOut_Push* /*push*/) {
  }
  // `context` is the other room's user id the request named.
  virtual void onRequestConnectOtherRoom(const std::string& /*context*/, int32_t /*code*/,
                                         const std::string& /*msg*/) {}
  virtual void onRequestDisconnectOtherRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  // `result` is the server's text, empty on failure; `context` the caller's.
  virtual void onRequestSendCustomJsonCMD(int32_t /*code*/, const std::string& /*result*/,
                                          const std::string& /*context*/) {}
  virtual void onRequestCloseVideo(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestSetVideoReceive(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestChangeRole(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStartPublishCDN(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStopPublishCDN(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStartMCUMix(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStopMCUMix(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStartPublishing(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestStopPublishing(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onRequestVideoFullList(int32_t /*code*/, const ACC_C2S_Rsp_VideoFullList* /*reply*/) {}
  virtual void onReceiveServerPush(const uint32_t& /*roomnum*/, const ACC_S2C_Req_Server_Push* /*push*/) {}

  // ---- the process's own ----
  virtual void onRequestToken(int32_t /*code*/, const std::string& /*msg*/,
                              std::shared_ptr<TokenRecord> /*record*/) {}
  virtual void onRequestQueryConfig(int32_t /*code*/, const std::string& /*msg*/,
                                    const QueryConfigRsp* /*reply*/, const Wn_Server& /*from*/) {}
  // Send once to the current access server. The buffer is reused by the next
  // request; a listener that keeps it keeps a shared copy.
  virtual void onSendPacket(const ZoCopyOnWriteBuffer& /*packet*/) {}
  // A tracked request to an information server.
  virtual void onSendInfoTask(std::shared_ptr<QumoSignalSendTask> /*task*/) {}
  // A tracked room command; without a destination it goes to the current
  // access server.
  virtual void onSendTask(std::shared_ptr<QumoSignalSendTask> /*task*/) {}
};

}  // namespace zomirel

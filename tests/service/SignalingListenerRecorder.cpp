#include "tests/service/SignalingListenerRecorder.h"

namespace zomirel::test {
namespace {

std::string S(int64_t value) { return std::to_string(value); }
std::string P(const void* pointer) { return pointer != nullptr ? "rec" : "null"; }

}  // namespace

void SignalingListenerRecorder::Add(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name + "(";
  for (size_t i = 0; i < args.size(); ++i) line += (i != 0 ? "," : "") + args[i];
  line += ")";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> SignalingListenerRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> SignalingListenerRecorder::CallsStartingWith(
    const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : Calls()) {
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

bool SignalingListenerRecorder::WaitFor(const std::string& prefix, size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const std::string& call : calls_) seen += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return seen >= count;
  });
}

std::vector<TokenRecord> SignalingListenerRecorder::Tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

std::vector<SignalingListenerRecorder::AccIp> SignalingListenerRecorder::AccIps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acc_ips_;
}

std::vector<SignalingListenerRecorder::Enter> SignalingListenerRecorder::Enters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enters_;
}

void SignalingListenerRecorder::onRequestToken(int32_t code, const std::string& msg,
                                               const TokenRecord* record) {
  if (record != nullptr) {
    if (on_token) on_token(*record);
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.push_back(*record);
  }
  Add("Token", {S(code), msg, P(record)});
}

void SignalingListenerRecorder::onRequestACCIP(int32_t code, const std::string& msg,
                                               const AccIpRsp* reply, const Wn_Server& from) {
  AccIp entry{code, msg, std::nullopt, from};
  if (reply != nullptr) entry.reply = *reply;
  if (on_acc_ip) on_acc_ip(entry);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acc_ips_.push_back(entry);
  }
  Add("ACCIP", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onRequestQueryConfig(int32_t code, const std::string& msg,
                                                     const QueryConfigRsp* reply) {
  Add("QueryConfig", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onRequestEnterRoom(int32_t code, const std::string& msg,
                                                   const ACC_C2S_Rsp_EnterRoom* reply,
                                                   const Wn_Server& from) {
  Enter entry{code, msg, std::nullopt, from};
  if (reply != nullptr) entry.reply = *reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enters_.push_back(entry);
  }
  Add("EnterRoom", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onRequestVideoSeat(int32_t code, const std::string& msg,
                                                   uint32_t seat_type) {
  Add("VideoSeat", {S(code), msg, S(seat_type)});
}

void SignalingListenerRecorder::onRequestVideoData(int32_t code, const std::string& msg) {
  Add("VideoData", {S(code), msg});
}

void SignalingListenerRecorder::onRequestHeartBeat(int32_t code, const std::string& msg,
                                                   uint32_t rtt_ms,
                                                   const ACC_C2S_Rsp_HeartBeat* reply) {
  Add("HeartBeat", {S(code), msg, S(rtt_ms), P(reply)});
}

void SignalingListenerRecorder::onRequestStatusReport(int32_t code, const std::string& msg,
                                                      const StatusReportRes* reply) {
  Add("StatusReport", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onRequestChangeAbility(int32_t code, const std::string& msg,
                                                       const ACC_C2S_Rsp_ChangeAbility* reply) {
  Add("ChangeAbility", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onRequestIFrame(int32_t code, const std::string& msg,
                                                const std::vector<StreamKey>& list) {
  Add("IFrame", {S(code), msg, S(static_cast<int64_t>(list.size()))});
}

void SignalingListenerRecorder::onRequestSendRpsAck(int32_t code, const std::string& msg,
                                                    const std::vector<RpsAck>& list) {
  Add("SendRpsAck", {S(code), msg, S(static_cast<int64_t>(list.size()))});
}

void SignalingListenerRecorder::onRequestQuitRoom(int32_t code, const std::string& msg) {
  Add("QuitRoom", {S(code), msg});
}

void SignalingListenerRecorder::onRequestSendMonitorInfo(int32_t code, const std::string& msg) {
  Add("SendMonitorInfo", {S(code), msg});
}

void SignalingListenerRecorder::onRequestARQ(int32_t code, const std::string& msg,
                                             const ACC_C2S_Rsp_ARQ* reply) {
  Add("ARQ", {S(code), msg, P(reply)});
}

void SignalingListenerRecorder::onReceiveQosPush(int32_t code, const std::string& msg,
                                                 const ACC_S2C_Req_QoS_Push* push) {
  Add("QosPush", {S(code), msg, P(push)});
}

void SignalingListenerRecorder::onReceiveUserListPush(int32_t code, const std::string& msg,
                                                      const ACC_S2C_Req_UserList_Push* push) {
  Add("UserListPush", {S(code), msg, P(push)});
}

void SignalingListenerRecorder::onReceiveRPSACKPush(int32_t code, const std::string& msg,
                                                    const std::vector<RpsAck>& acks) {
  Add("RPSACKPush", {S(code), msg, S(static_cast<int64_t>(acks.size()))});
}

void SignalingListenerRecorder::onReceiveIFramePush(int32_t code, const std::string& msg,
                                                    const std::vector<StreamKey>& requests) {
  Add("IFramePush", {S(code), msg, S(static_cast<int64_t>(requests.size()))});
}

void SignalingListenerRecorder::onReceiveARQPush(int32_t code, const std::string& msg,
                                                 uint32_t push_seq,
                                                 const ACC_S2C_Req_ARQ_Push* push) {
  Add("ARQPush", {S(code), msg, S(push_seq), P(push)});
}

void SignalingListenerRecorder::onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                                               const SyncUserState* state,
                                                               uint32_t seq) {
  Add("IncSyncPush", {S(code), msg, P(state), S(seq)});
}

void SignalingListenerRecorder::onReceiveKickOutPush(const uint32_t& roomnum,
                                                     const ACC_S2C_Req_KickOut_Push* push) {
  Add("KickOutPush", {S(roomnum), P(push)});
}

void SignalingListenerRecorder::onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                                          const std::string& msg) {
  Add("ConnectOtherRoom", {context, S(code), msg});
}

void SignalingListenerRecorder::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  Add("DisconnectOtherRoom", {S(code), msg});
}

void SignalingListenerRecorder::onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                                           const std::string& context) {
  Add("SendCustomJsonCMD", {S(code), result, context});
}

void SignalingListenerRecorder::onRequestCloseVideo(int32_t code, const std::string& msg) {
  Add("CloseVideo", {S(code), msg});
}

void SignalingListenerRecorder::onRequestSetVideoReceive(int32_t code, const std::string& msg) {
  Add("SetVideoReceive", {S(code), msg});
}

void SignalingListenerRecorder::onRequestChangeRole(int32_t code, const std::string& msg) {
  Add("ChangeRole", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  Add("StartPublishCDN", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  Add("StopPublishCDN", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  Add("StartMCUMix", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  Add("StopMCUMix", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStartPublishing(int32_t code, const std::string& msg) {
  Add("StartPublishing", {S(code), msg});
}

void SignalingListenerRecorder::onRequestStopPublishing(int32_t code, const std::string& msg) {
  Add("StopPublishing", {S(code), msg});
}

void SignalingListenerRecorder::onRequestVideoFullList(int32_t code,
                                                       const ACC_C2S_Rsp_VideoFullList* reply) {
  Add("VideoFullList", {S(code), P(reply)});
}

void SignalingListenerRecorder::onReceiveServerPush(const uint32_t& roomnum,
                                                    const ACC_S2C_Req_Server_Push* push) {
  Add("ServerPush", {S(roomnum), P(push)});
}

}  // namespace zomirel::test

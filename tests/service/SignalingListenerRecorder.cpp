/*
 * Turns each listener callback into one line of text and lets a test search those lines or wait
 * for them. A callback formats its arguments with the two helpers and hands them to Add, which
 * joins them, appends the line under the mutex and wakes WaitFor. The token, access address and
 * room entry callbacks also store a copy of their record, and do so before Add, so a test woken by
 * the line finds the record already there. Readers get copies, so they can look through them
 * without holding the lock.
 */
#include "tests/service/SignalingListenerRecorder.h"

namespace zomirel::test {
namespace {

// The 64-bit parameter takes both int32_t codes and uint32_t values unchanged: -100 stays
// negative, and 4294967295 does not wrap to -1.
std::string SignalNumber(int64_t value) { return std::to_string(value); }
// Takes any record type through the void pointer. A line tells only whether a record came, not
// what was in it.
std::string SignalRecord(const void* pointer) { return pointer != nullptr ? "rec" : "null"; }

}  // namespace

void SignalingListenerRecorder::Add(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name + "(";
  // Commas go between arguments only, so "EnterRoom" with "0", "OK" and "rec" becomes
  // "EnterRoom(0,OK,rec)". Texts are not escaped: a comma inside a message looks like a separator.
  for (size_t i = 0; i < args.size(); ++i) line += (i != 0 ? "," : "") + args[i];
  line += ")";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  // Wakes all waiters, since each may be waiting for a different prefix or count.
  cv_.notify_all();
}

std::vector<std::string> SignalingListenerRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> SignalingListenerRecorder::CallsStartingWith(
    const std::string& prefix) const {
  std::vector<std::string> found;
  // Works on the copy from Calls, so the mutex is free during the search.
  for (const std::string& call : Calls()) {
    // Searching backwards from position 0 can match only at the start of the line. Ending the
    // prefix with the bracket keeps similar names apart: "IFrame" also finds "IFramePush(...)",
    // while "IFrame(" does not.
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

bool SignalingListenerRecorder::WaitFor(const std::string& prefix, size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before the first sleep, so calls that are already recorded count and
  // the wait can end at once. It counts from the recorder's first call, not from the start of this
  // wait; to wait for a new call, ask for one more than were there before. The limit runs in real
  // time, not on the test's fake clock.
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
    // Runs without the mutex, so the callback may use the recorder's own readers. By the time the
    // token can be seen in Tokens or in a line, the callback has finished; in the rig that means
    // the room channel has been given its key.
    if (on_token) on_token(*record);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only calls with a record are stored, so Tokens can be shorter than the list of "Token("
    // lines.
    tokens_.push_back(*record);
  }
  Add("Token", {SignalNumber(code), msg, SignalRecord(record)});
}

void SignalingListenerRecorder::onRequestACCIP(int32_t code, const std::string& msg,
                                               const AccIpRsp* reply, const Wn_Server& from) {
  AccIp entry{code, msg, std::nullopt, from};
  // Copies the reply, so the entry does not depend on the caller's pointer after the call. Without
  // a reply the optional stays empty, which keeps failed requests in the list too.
  if (reply != nullptr) entry.reply = *reply;
  // Unlike on_token, this also runs when no reply came, so the callback has to check
  // `entry.reply`. It runs outside the mutex as well.
  if (on_acc_ip) on_acc_ip(entry);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acc_ips_.push_back(entry);
  }
  Add("ACCIP", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestQueryConfig(int32_t code, const std::string& msg,
                                                     const QueryConfigRsp* reply) {
  Add("QueryConfig", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestEnterRoom(int32_t code, const std::string& msg,
                                                   const ACC_C2S_Rsp_EnterRoom* reply,
                                                   const Wn_Server& from) {
  // One entry is kept for each call, failures included, so Enters has an entry for each
  // "EnterRoom(" line.
  Enter entry{code, msg, std::nullopt, from};
  if (reply != nullptr) entry.reply = *reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enters_.push_back(entry);
  }
  Add("EnterRoom", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestVideoSeat(int32_t code, const std::string& msg,
                                                   uint32_t seat_type) {
  Add("VideoSeat", {SignalNumber(code), msg, SignalNumber(seat_type)});
}

void SignalingListenerRecorder::onRequestVideoData(int32_t code, const std::string& msg) {
  Add("VideoData", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestHeartBeat(int32_t code, const std::string& msg,
                                                   uint32_t rtt_ms,
                                                   const ACC_C2S_Rsp_HeartBeat* reply) {
  // The measured time sits between message and record, as in "HeartBeat(0,OK,35,rec)". A test that
  // cannot foresee it should match only up to "HeartBeat(0,OK,".
  Add("HeartBeat", {SignalNumber(code), msg, SignalNumber(rtt_ms), SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestStatusReport(int32_t code, const std::string& msg,
                                                      const StatusReportRes* reply) {
  Add("StatusReport", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestChangeAbility(int32_t code, const std::string& msg,
                                                       const ACC_C2S_Rsp_ChangeAbility* reply) {
  Add("ChangeAbility", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onRequestIFrame(int32_t code, const std::string& msg,
                                                const std::vector<StreamKey>& list) {
  // Only the length of the list is written: three keys give "IFrame(0,OK,3)".
  Add("IFrame", {SignalNumber(code), msg, SignalNumber(static_cast<int64_t>(list.size()))});
}

void SignalingListenerRecorder::onRequestSendRpsAck(int32_t code, const std::string& msg,
                                                    const std::vector<RpsAck>& list) {
  Add("SendRpsAck", {SignalNumber(code), msg, SignalNumber(static_cast<int64_t>(list.size()))});
}

void SignalingListenerRecorder::onRequestQuitRoom(int32_t code, const std::string& msg) {
  Add("QuitRoom", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestSendMonitorInfo(int32_t code, const std::string& msg) {
  Add("SendMonitorInfo", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestARQ(int32_t code, const std::string& msg,
                                             const ACC_C2S_Rsp_ARQ* reply) {
  Add("ARQ", {SignalNumber(code), msg, SignalRecord(reply)});
}

void SignalingListenerRecorder::onReceiveQosPush(int32_t code, const std::string& msg,
                                                 const ACC_S2C_Req_QoS_Push* push) {
  Add("QosPush", {SignalNumber(code), msg, SignalRecord(push)});
}

void SignalingListenerRecorder::onReceiveUserListPush(int32_t code, const std::string& msg,
                                                      const ACC_S2C_Req_UserList_Push* push) {
  Add("UserListPush", {SignalNumber(code), msg, SignalRecord(push)});
}

void SignalingListenerRecorder::onReceiveRPSACKPush(int32_t code, const std::string& msg,
                                                    const std::vector<RpsAck>& acks) {
  Add("RPSACKPush", {SignalNumber(code), msg, SignalNumber(static_cast<int64_t>(acks.size()))});
}

void SignalingListenerRecorder::onReceiveIFramePush(int32_t code, const std::string& msg,
                                                    const std::vector<StreamKey>& requests) {
  Add("IFramePush", {SignalNumber(code), msg, SignalNumber(static_cast<int64_t>(requests.size()))});
}

void SignalingListenerRecorder::onReceiveARQPush(int32_t code, const std::string& msg,
                                                 uint32_t push_seq,
                                                 const ACC_S2C_Req_ARQ_Push* push) {
  Add("ARQPush", {SignalNumber(code), msg, SignalNumber(push_seq), SignalRecord(push)});
}

void SignalingListenerRecorder::onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                                               const SyncUserState* state,
                                                               uint32_t seq) {
  // The sequence number comes after the record here, while ARQPush has it before.
  Add("IncSyncPush", {SignalNumber(code), msg, SignalRecord(state), SignalNumber(seq)});
}

void SignalingListenerRecorder::onReceiveKickOutPush(const uint32_t& roomnum,
                                                     const ACC_S2C_Req_KickOut_Push* push) {
  // There is no code or message in this call, so the room number takes the first place, as in
  // "KickOutPush(8801,rec)".
  Add("KickOutPush", {SignalNumber(roomnum), SignalRecord(push)});
}

void SignalingListenerRecorder::onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                                          const std::string& msg) {
  // The context comes first, so a prefix can pick out the answer to one particular request.
  Add("ConnectOtherRoom", {context, SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  Add("DisconnectOtherRoom", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                                           const std::string& context) {
  // The result text stands where other lines have the message, and the context comes last.
  Add("SendCustomJsonCMD", {SignalNumber(code), result, context});
}

void SignalingListenerRecorder::onRequestCloseVideo(int32_t code, const std::string& msg) {
  Add("CloseVideo", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestSetVideoReceive(int32_t code, const std::string& msg) {
  Add("SetVideoReceive", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestChangeRole(int32_t code, const std::string& msg) {
  Add("ChangeRole", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  Add("StartPublishCDN", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  Add("StopPublishCDN", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  Add("StartMCUMix", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  Add("StopMCUMix", {SignalNumber(code), msg});
}

// The prefix "StartPublish" would match these lines and those of StartPublishCDN;
// "StartPublishing(" matches only these.
void SignalingListenerRecorder::onRequestStartPublishing(int32_t code, const std::string& msg) {
  Add("StartPublishing", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestStopPublishing(int32_t code, const std::string& msg) {
  Add("StopPublishing", {SignalNumber(code), msg});
}

void SignalingListenerRecorder::onRequestVideoFullList(int32_t code,
                                                       const ACC_C2S_Rsp_VideoFullList* reply) {
  // Has no message, so success with a reply reads "VideoFullList(0,rec)".
  Add("VideoFullList", {SignalNumber(code), SignalRecord(reply)});
}

void SignalingListenerRecorder::onReceiveServerPush(const uint32_t& roomnum,
                                                    const ACC_S2C_Req_Server_Push* push) {
  Add("ServerPush", {SignalNumber(roomnum), SignalRecord(push)});
}

}  // namespace zomirel::test

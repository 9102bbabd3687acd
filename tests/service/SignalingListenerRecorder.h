// A signaling-client listener that stands in for the room core in tests: it
// writes every call down as one line of text ("EnterRoom(0,OK,rec)"), keeps
// the records that came with the entry's results, and lets the test wait for
// calls with a time limit. Calls come on the client's work thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoSignalingListener.h"
#include "qumo/src/Signaling/TokenRecord.h"

namespace zomirel::test {

// Callbacks write on the client's work thread while the test reads from its own, so the lists are
// touched only under the mutex and are handed out as copies. The two function members are not
// guarded: set them before the client can make calls. Nothing is ever removed, so counts only grow
// and a test that looks for a new call has to compare with an earlier count.
class SignalingListenerRecorder : public QumoSignalingListener {
 public:
  // One result of an access address request, kept whether it succeeded or not, since the text line
  // leaves out the reply's contents and the sender.
  struct AccIp {
    int32_t code = 0;
    std::string msg;
    // Empty when the call came with a null reply.
    std::optional<AccIpRsp> reply;
    Wn_Server from;
  };
  // One result of a room entry, with the same layout and the same rule for an empty reply as
  // AccIp.
  struct Enter {
    int32_t code = 0;
    std::string msg;
    std::optional<ACC_C2S_Rsp_EnterRoom> reply;
    Wn_Server from;
  };

  // Run on the work thread inside the call, before it is written down; the
  // room core's own reactions (the room channel's key, the configuration
  // query) go here.
  std::function<void(const TokenRecord&)> on_token;
  // Gets the entry before it is stored, so AccIps does not yet contain it while this runs. It is
  // called for failures too.
  std::function<void(const AccIp&)> on_acc_ip;

  // All lines so far, in the order in which they were added; a copy that later calls do not
  // change.
  std::vector<std::string> Calls() const;
  // Calls whose line starts with `prefix`.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  // True once `count` calls start with `prefix`; false after `limit`.
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Copies of the non-null records only, so an index here need not match that of a "Token(" line.
  std::vector<TokenRecord> Tokens() const;
  std::vector<AccIp> AccIps() const;
  // One entry per call, with or without a reply, oldest first.
  std::vector<Enter> Enters() const;

  // A null record is a valid argument here and in the other callbacks that take a pointer. It is
  // written as "null", and a pointer is never kept beyond the call.
  void onRequestToken(int32_t code, const std::string& msg, const TokenRecord* record) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                      const Wn_Server& from) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const QueryConfigRsp* reply) override;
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
  void onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                      const SyncUserState* state, uint32_t seq) override;
  void onReceiveKickOutPush(const uint32_t& roomnum, const ACC_S2C_Req_KickOut_Push* push) override;
  void onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                 const std::string& msg) override;
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                  const std::string& context) override;
  void onRequestCloseVideo(int32_t code, const std::string& msg) override;
  void onRequestSetVideoReceive(int32_t code, const std::string& msg) override;
  void onRequestChangeRole(int32_t code, const std::string& msg) override;
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override;
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override;
  void onRequestStartPublishing(int32_t code, const std::string& msg) override;
  void onRequestStopPublishing(int32_t code, const std::string& msg) override;
  void onRequestVideoFullList(int32_t code, const ACC_C2S_Rsp_VideoFullList* reply) override;
  void onReceiveServerPush(const uint32_t& roomnum, const ACC_S2C_Req_Server_Push* push) override;

 private:
  // Takes the mutex itself, so a caller must have released it first: std::mutex cannot be locked
  // twice by one thread.
  void Add(const std::string& name, const std::vector<std::string>& args);

  // Mutable so that the const readers can lock it. It guards the four lists below.
  mutable std::mutex mutex_;
  // Notified after each added line. WaitFor is const and waits on it, hence mutable.
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  // This list and the two after it are filled before the matching line goes into `calls_`. Waiting
  // for the line is therefore enough before reading them; the other way round, a record may be
  // visible while its line is not.
  std::vector<TokenRecord> tokens_;
  std::vector<AccIp> acc_ips_;
  std::vector<Enter> enters_;
};

}  // namespace zomirel::test

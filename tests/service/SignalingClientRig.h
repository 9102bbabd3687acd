// One signaling client against the loopback service, over real loopback
// UDP: information servers on private 127.x.y.z addresses (the defaults of
// the test environment, plus addresses the host name resolves to), access
// servers announced in the list reply, the client's work and network
// loopers, the room channel, and a recorder in the room core's place that
// keys the room channel with every token it is told of.
//
// The service configuration of the test's home names these addresses, so
// runs in parallel never share a socket. Time is the test's fake clock:
// AdvanceMs moves it in steps and, after each, waits until the loopers and
// the servers have run everything that step made due (QuietWait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoSignaling.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "service/LoopbackAccessServer.h"
#include "service/LoopbackInfoServer.h"
#include "tests/service/LoopbackSignalingService.h"
#include "tests/service/SignalingListenerRecorder.h"
#include "tests/support/FakeClock.h"
#include "tests/support/QuietWait.h"

namespace zomirel::test {

class SignalingClientRig {
 public:
  static constexpr const char* kHostName = LoopbackSignalingService::kHostName;
  static constexpr uint32_t kAppId = 1400000001;
  static constexpr const char* kUserId = "alice";
  static constexpr const char* kUserSig = "alice-user-signature";
  static constexpr const char* kAccessSignature = LoopbackSignalingService::kAccessSignature;

  using Options = LoopbackSignalingService::Options;

  SignalingClientRig(FakeClock& clock, Options options);
  // Stops the client on its thread, then the loopers and the servers.
  ~SignalingClientRig();
  SignalingClientRig(const SignalingClientRig&) = delete;
  SignalingClientRig& operator=(const SignalingClientRig&) = delete;

  // Servers, configuration, environment, loopers, channel and client, then
  // Init with `token`. False when any part could not start.
  bool Start(const TokenRecord& token = TokenRecord());

  // Init again, as the core does at start, with another stored token.
  bool Init(const TokenRecord& token);
  static EnterRoomParam DefaultParam();
  // enterroom on the work thread; its result, or -100 when it did not run.
  int EnterRoom(const EnterRoomParam& param = DefaultParam());
  // `work` on the work thread, waited for.
  bool OnWork(std::function<void(QumoSignaling&)> work);
  // Moves the fake clock `ms` ahead in steps of `step_ms`, settling after
  // each step; `after_step` (if given) runs on the test thread after each.
  void AdvanceMs(int64_t ms, int64_t step_ms = 100,
                 const std::function<void()>& after_step = nullptr);
  // Waits until the loopers and the servers have run all that is due and
  // every datagram between them has been taken; a test failure (with what
  // kept going) when that took longer than the reply wait.
  bool Settle();
  // A fake-clock reading in ms, for arrival times.
  int64_t NowMs() const { return clock_.MonotonicMs(); }

  // Uninit and drop the client on its thread, as the core does at the end;
  // the loopers keep running.
  void ReleaseClient();
  // Enters with the default parameters and waits for the entry's success.
  bool EnterRoomAndWait();

  QumoSignaling& client() { return *client_; }
  SignalingListenerRecorder& recorder() { return *recorder_; }
  LoopbackInfoServer& info() { return service_->info(); }
  LoopbackAccessServer& access(size_t index) { return service_->access(index); }
  ZoCKeyPointReportModule& key_points() { return *key_points_; }
  IOLooper& work_looper() { return *work_; }
  QumoUDPChannel& room_channel() { return *room_; }

  const std::vector<std::string>& default_hosts() const { return service_->default_hosts(); }
  const std::vector<std::string>& name_hosts() const { return service_->name_hosts(); }
  // The server record of an information host, as the client keeps it.
  static Wn_Server ServerOf(const std::string& host, uint32_t port) {
    return LoopbackSignalingService::ServerOf(host, port);
  }

  // What the host name resolves to from now on (numeric addresses).
  void SetResolverAnswer(std::vector<std::string> hosts) {
    service_->SetResolverAnswer(std::move(hosts));
  }
  // Sets the list reply to announce these access servers (all by default).
  void AnnounceAccessServers(const std::vector<Wn_Server>& servers) {
    service_->AnnounceAccessServers(servers);
  }

 private:
  class RoomForwarder;

  FakeClock& clock_;
  std::unique_ptr<LoopbackSignalingService> service_;

  std::unique_ptr<ZoCKeyPointReportModule> key_points_;
  std::shared_ptr<IOLooper> work_;
  std::shared_ptr<IOLooper> net_;
  std::shared_ptr<QumoUDPChannel> room_;
  std::shared_ptr<RoomForwarder> forwarder_;
  std::shared_ptr<SignalingListenerRecorder> recorder_;
  std::shared_ptr<QumoSignaling> client_;
  QuietWait quiet_;
};

}  // namespace zomirel::test

// One room core, driven through its facade, against the loopback service
// over real loopback UDP: the information and access servers of
// LoopbackSignalingService, a recorder in the API layer's place, and fakes
// for the objects of other subsystems that the core drives (ping tool, QoS
// controller, the audio engine's RTT input, its own key-point collector and
// log uploader). Time is the test's fake clock: AdvanceMs moves it in steps
// and, after each, waits until the core's threads, the servers and the
// media relay's paths have run everything that step made due (QuietWait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "tests/service/FakePingTool.h"
#include "tests/service/FakeQosControl.h"
#include "tests/service/LoopbackSignalingService.h"
#include "tests/service/NetworkListenerRecorder.h"
#include "tests/support/FakeClock.h"
#include "tests/support/QuietWait.h"

namespace zomirel::test {

struct H264AccessUnit;

class LoopbackRoomRig {
 public:
  static constexpr uint32_t kAppId = 1400000001;
  static constexpr const char* kUserId = "alice";
  static constexpr const char* kUserSig = "alice-user-signature";
  static constexpr uint32_t kTerminalType = 2;
  static constexpr uint32_t kRoomId = 8801;

  using Options = LoopbackSignalingService::Options;

  LoopbackRoomRig(FakeClock& clock, Options options = Options());
  // Uninit and release the core, then the servers.
  ~LoopbackRoomRig();
  LoopbackRoomRig(const LoopbackRoomRig&) = delete;
  LoopbackRoomRig& operator=(const LoopbackRoomRig&) = delete;

  // Called by Start on the services the core gets, before it is made, so a
  // test can add its own (jitter buffers, audio engine).
  void SetServicesHook(std::function<void(QumoNetworkServices&)> hook) {
    services_hook_ = std::move(hook);
  }
  // Servers, configuration and the core (not yet initialised). False when
  // any part could not start.
  bool Start();
  // Init through the facade, waited for on the work thread.
  bool Init(const ZoCopyOnWriteBuffer& last_token = ZoCopyOnWriteBuffer(), uint32_t app_id = kAppId,
            const std::string& user_id = kUserId);
  static QumoParamsInternal DefaultParams();
  // EnterRoom through the facade; true once onEnterRoom(0,) arrived.
  bool EnterRoomAndWait(const QumoParamsInternal& params = DefaultParams());
  // Waits until `listener` holds more than `before` onEnterRoom lines. A
  // datagram of the entry can be lost (the kernel drops datagrams too): when
  // the reply is slow in coming, the fake clock moves on by the entry's
  // retry interval, so that the core sends again as it would on the real
  // clock, until the entry's whole retry road has been given its time.
  bool AwaitEntry(NetworkListenerRecorder& listener, size_t before);

  // Moves the fake clock `ms` ahead in steps of `step_ms`, settling after
  // each step; `after_step` (if given) runs on the test thread after each.
  void AdvanceMs(int64_t ms, int64_t step_ms = 100,
                 const std::function<void()>& after_step = nullptr);
  // Waits until the core, every part added with AddQuietPart and the
  // servers have run all that is due and every datagram between them has
  // been taken; a test failure (with what kept going) when that took longer
  // than the reply wait.
  bool Settle();
  // More threads that take part in the room (another client's).
  void AddQuietPart(QuietWait::Part part) { quiet_.Add(std::move(part)); }
  // The loopers of a room core, named after `who`, for a wait for quiet.
  static void ReadCoreWork(QuietWait::Round& round, const std::string& who,
                           const std::shared_ptr<QumoNetworkImpl>& core);
  // `work` on the core's work thread, waited for; false when it did not run.
  bool OnWork(std::function<void(QumoNetworkImpl&)> work);
  // One heartbeat tick: `advance_ms` on (the tick must fall in it), then
  // waits until the access server has one heartbeat more and, when
  // `answered`, the core has taken one good reply more.
  bool Beat(bool answered = true, int64_t advance_ms = 500);

  // Publishes `clip` (one group of pictures, key frame first) on the up
  // stream of `stream_type`: frame i with pts `first_pts` + 40 i, the clock
  // moved 40 ms after each; `after_frame` (if given) runs on the test thread
  // before each frame. False when the core refuses a frame.
  bool PublishClip(const std::vector<H264AccessUnit>& clip, uint32_t stream_type, uint32_t first_pts,
                   const std::function<void()>& after_frame = nullptr);

  // Releases the facade (and with it the core) now.
  void ReleaseNetwork();
  // Releases the core without Uninit, as a run that dies, and makes a new
  // one (not yet initialised) on the same servers and services.
  bool RestartNetwork();

  QumoNetwork* network() { return network_.get(); }
  std::shared_ptr<NetworkListenerRecorder> listener() { return listener_; }
  LoopbackSignalingService& service() { return *service_; }
  LoopbackInfoServer& info() { return service_->info(); }
  LoopbackAccessServer& access(size_t index = 0) { return service_->access(index); }
  FakePingTool& ping() { return *ping_; }
  std::vector<std::shared_ptr<FakeQosControl>> qos() const;
  std::vector<uint32_t> audio_rtts() const;
  // What reached the local audio encoder's QoS input, in order.
  std::vector<AudioQosPara> audio_qos() const;
  ZoCLogUploader& uploader() { return *uploader_; }
  ZoCKeyPointReportModule& key_points() { return *key_points_; }
  int64_t NowMs() const { return clock_.MonotonicMs(); }

 private:
  FakeClock& clock_;
  std::unique_ptr<LoopbackSignalingService> service_;
  std::unique_ptr<ZoCKeyPointReportModule> key_points_;
  std::unique_ptr<ZoCLogUploader> uploader_;
  std::shared_ptr<FakePingTool> ping_;
  std::shared_ptr<NetworkListenerRecorder> listener_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeQosControl>> qos_;
  std::vector<uint32_t> audio_rtts_;
  std::vector<AudioQosPara> audio_qos_;

  std::function<void(QumoNetworkServices&)> services_hook_;
  QumoNetworkServices services_;
  std::unique_ptr<QumoNetwork> network_;
  std::shared_ptr<IOLooper> work_;
  QuietWait quiet_;
};

}  // namespace zomirel::test

/*
 * Builds a signaling client with what it needs to talk to the loopback service, and lets a test
 * thread drive it. Start brings up the service first, then the two loopers, the room channel, the
 * recorder and the client, and ends with Init. Calls on the client go through OnWork to the work
 * looper, while frames from the room channel reach the same looper through RoomForwarder. The
 * other methods count on a Start that succeeded; the destructor also copes with one that stopped
 * halfway.
 */
#include "tests/service/SignalingClientRig.h"

#include <gtest/gtest.h>

#include "tests/support/LooperSync.h"

namespace zomirel::test {

// The room core's half of the room channel: what arrives goes to the
// client's receive path on the work thread.
class SignalingClientRig::RoomForwarder : public QumoUDPChannelListener {
 public:
  RoomForwarder(std::weak_ptr<IOLooper> work) : work_(std::move(work)) {}
  void SetClient(std::weak_ptr<QumoSignaling> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = std::move(client);
  }
  void OnStatus(uint32_t, uint32_t) override {}
  void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                uint64_t receive_ms) override {
    std::weak_ptr<QumoSignaling> client;
    {
      // The lock is held only for the copy, so SetClient can run while frames are already
      // arriving. Frames that come before it find an empty pointer and are dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      client = client_;
    }
    std::shared_ptr<IOLooper> work = work_.lock();
    if (!work) return;
    // The task owns copies of the frame and the address. It takes the client only when it runs, so
    // a frame still queued when the client is released is dropped.
    work->PostTask(ZOC_FROM_HERE, [client, frame, from, receive_ms] {
      if (auto self = client.lock()) self->OnRecvPacket(frame, from, receive_ms);
    });
  }
  void OnRecvUDT(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t, uint32_t,
                 uint64_t) override {}
  void OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) override {}

 private:
  std::weak_ptr<IOLooper> work_;
  std::mutex mutex_;
  std::weak_ptr<QumoSignaling> client_;
};

SignalingClientRig::SignalingClientRig(FakeClock& clock, Options options)
    : clock_(clock), service_(std::make_unique<LoopbackSignalingService>(std::move(options))) {}

SignalingClientRig::~SignalingClientRig() {
  if (work_ && work_->IsRunning()) {
    RunOnLooper(*work_, [this] {
      if (client_) client_->Uninit();
      client_.reset();
    });
  }
  // Does nothing when the task above has already dropped the client; otherwise it is released
  // here, without Uninit.
  client_.reset();
  if (room_) room_->Close();
  if (work_) work_->Stop();
  if (net_) net_->Stop();
  room_.reset();
  service_.reset();
  // Goes last because the client was given a raw pointer to it.
  key_points_.reset();
}

bool SignalingClientRig::Start(const TokenRecord& token) {
  if (!service_->Start()) return false;

  key_points_ = std::make_unique<ZoCKeyPointReportModule>();
  work_ = std::make_shared<IOLooper>("QumoWorkThread", false);
  net_ = std::make_shared<IOLooper>("QumoNetThread", true);
  if (!work_->Start() || !net_->Start()) return false;
  quiet_.Add([this](QuietWait::Round& round) {
    service_->ReadWork(round);
    round.Looper("work", work_);
    round.Looper("net", net_);
  });

  forwarder_ = std::make_shared<RoomForwarder>(work_);
  room_ = std::make_shared<QumoUDPChannel>(net_, false);
  room_->Start();
  room_->SetListener(forwarder_);
  room_->SetEncrypt(true);

  recorder_ = std::make_shared<SignalingListenerRecorder>();
  std::weak_ptr<QumoUDPChannel> room = room_;
  // The weak pointer keeps the recorder, which outlives the reset of room_ in the destructor, from
  // holding the channel.
  recorder_->on_token = [room](const TokenRecord& record) {
    if (auto channel = room.lock()) {
      channel->SetEncryptKey(ZoCopyOnWriteBuffer(record.bytes_key.data(), record.bytes_key.size()),
                             record.uint32_key_len);
    }
  };

  client_ = QumoSignaling::Create(work_, net_, room_, recorder_);
  client_->setKeyPointModule(key_points_.get());
  forwarder_->SetClient(client_);
  return Init(token);
}

bool SignalingClientRig::Init(const TokenRecord& token) {
  return OnWork([&token](QumoSignaling& client) {
    QumoLoginInfo login{kAppId, kUserId, kUserSig};
    ClientInfo info;
    info.uint32_terminal_type = 8;
    info.uint32_sdk_version = 851;
    client.Init(login, info, token, {});
  });
}

EnterRoomParam SignalingClientRig::DefaultParam() {
  EnterRoomParam param;
  param.uint32_roomid = 8801;
  param.uint32_role = EnterRoomParam::kRoleAnchor;
  param.device_name = "loopback-device";
  param.os_version = "Debian 12";
  return param;
}

void SignalingClientRig::ReleaseClient() {
  if (!work_) return;
  RunOnLooper(*work_, [this] {
    if (client_) client_->Uninit();
    client_.reset();
  });
}

bool SignalingClientRig::OnWork(std::function<void(QumoSignaling&)> work) {
  if (!work_ || !client_) return false;
  // The task's own reference keeps the client alive for the whole call. After ReleaseClient there
  // is no client, and the check above returns false.
  std::shared_ptr<QumoSignaling> client = client_;
  return RunOnLooper(*work_, [client, work = std::move(work)] { work(*client); });
}

int SignalingClientRig::EnterRoom(const EnterRoomParam& param) {
  int result = -100;
  OnWork([&result, &param](QumoSignaling& client) { result = client.enterroom(param); });
  return result;
}

bool SignalingClientRig::EnterRoomAndWait() {
  // Counted before the request, because the reply may be recorded on the work thread before
  // EnterRoom returns here.
  const size_t before = recorder_->CallsStartingWith("EnterRoom(").size();
  if (EnterRoom() < 1) return false;
  return recorder_->WaitFor("EnterRoom(0,OK,rec)", before + 1);
}

bool SignalingClientRig::Settle() {
  std::string report;
  if (quiet_.Wait(QuietWait::kDefaultLimit, &report)) return true;
  ADD_FAILURE() << "the client did not settle: " << report;
  return false;
}

void SignalingClientRig::AdvanceMs(int64_t ms, int64_t step_ms,
                                   const std::function<void()>& after_step) {
  // The last step is cut to what is left: 250 ms in steps of 100 moves the clock by 100, 100 and
  // 50. `step_ms` must be above zero, or the loop would never end. A failed Settle marks the test
  // as failed but does not stop the stepping.
  for (int64_t moved = 0; moved < ms; moved += step_ms) {
    clock_.AdvanceMs(std::min(step_ms, ms - moved));
    Settle();
    if (after_step) after_step();
  }
}

}  // namespace zomirel::test

#include "tests/service/LoopbackRoomRig.h"

#include <thread>

#include "tests/support/LooperSync.h"

namespace zomirel::test {
namespace {

constexpr uint32_t kHeartBeatCommand = 0x2003;
constexpr auto kReplyWait = std::chrono::seconds(10);

}  // namespace

LoopbackRoomRig::LoopbackRoomRig(FakeClock& clock, Options options)
    : clock_(clock), service_(std::make_unique<LoopbackSignalingService>(std::move(options))) {}

LoopbackRoomRig::~LoopbackRoomRig() {
  if (network_) {
    network_->Uninit();
    if (work_) SyncLooper(*work_);
  }
  ReleaseNetwork();
  work_.reset();
  if (uploader_) uploader_->Stop();
  uploader_.reset();
  service_.reset();
  key_points_.reset();
}

bool LoopbackRoomRig::Start() {
  if (!service_->Start()) return false;
  key_points_ = std::make_unique<ZoCKeyPointReportModule>();
  uploader_ = std::make_unique<ZoCLogUploader>();
  ping_ = std::make_shared<FakePingTool>();
  listener_ = std::make_shared<NetworkListenerRecorder>();

  QumoNetworkServices services;
  std::shared_ptr<FakePingTool> ping = ping_;
  services.make_ping_tool = [ping] { return ping; };
  services.make_qos = [this](const QumoQosSetup& setup) {
    auto qos = std::make_shared<FakeQosControl>(setup);
    std::lock_guard<std::mutex> lock(mutex_);
    qos_.push_back(qos);
    return qos;
  };
  services.set_audio_rtt = [this](uint32_t rtt) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_rtts_.push_back(rtt);
  };
  services.key_points = key_points_.get();
  services.log_uploader = uploader_.get();
  if (services_hook_) services_hook_(services);
  network_ = std::make_unique<QumoNetwork>(kTerminalType, QumoNetwork::PackSdkVersion(8, 5, 851),
                                           std::move(services));
  work_ = network_->impl()->work_looper();
  return work_ && work_->IsRunning();
}

bool LoopbackRoomRig::Init(const ZoCopyOnWriteBuffer& last_token, uint32_t app_id,
                           const std::string& user_id) {
  NetworkInitParam param;
  param.sdkAppId = app_id;
  param.userId = user_id;
  param.userSig = kUserSig;
  param.lastToken = last_token;
  if (network_->Init(listener_, param) != 0) return false;
  return SyncLooper(*work_);
}

QumoParamsInternal LoopbackRoomRig::DefaultParams() {
  QumoParamsInternal params;
  params.room_id = kRoomId;
  params.role = 20;
  params.device_name = "loopback-device";
  params.system_version = "12.0";
  return params;
}

bool LoopbackRoomRig::EnterRoomAndWait(const QumoParamsInternal& params) {
  const size_t before = listener_->Count("onEnterRoom(");
  network_->EnterRoom(params);
  if (!listener_->WaitFor("onEnterRoom(", before + 1, kReplyWait)) return false;
  // The report comes before the core has started its heartbeat.
  SyncLooper(*work_);
  return listener_->LinesStartingWith("onEnterRoom(").back() == "onEnterRoom(0,)";
}

void LoopbackRoomRig::Settle() {
  // The loop runs at most one due timer per task it runs: give every timer
  // that fell due a turn, then let what they posted run too.
  for (int i = 0; i < kSettleTasks; ++i) work_->PostTask(ZOC_FROM_HERE, [] {});
  SyncLooper(*work_);
  RunOnLooper(*work_, nullptr);
}

void LoopbackRoomRig::AdvanceMs(int64_t ms, int64_t step_ms,
                                const std::function<void()>& after_step) {
  for (int64_t moved = 0; moved < ms; moved += step_ms) {
    clock_.AdvanceMs(std::min(step_ms, ms - moved));
    Settle();
    if (after_step) after_step();
  }
}

bool LoopbackRoomRig::OnWork(std::function<void(QumoNetworkImpl&)> work) {
  if (!network_) return false;
  std::shared_ptr<QumoNetworkImpl> core = network_->impl();
  return RunOnLooper(*work_, [core, work = std::move(work)] { work(*core); });
}

bool LoopbackRoomRig::Beat(bool answered, int64_t advance_ms) {
  const size_t beats = access().RequestsOf(kHeartBeatCommand).size();
  const size_t replies = audio_rtts().size();
  AdvanceMs(advance_ms, advance_ms);
  if (!access().WaitForRequestsOf(kHeartBeatCommand, beats + 1, kReplyWait)) return false;
  if (!answered) return SyncLooper(*work_);
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (audio_rtts().size() < replies + 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return SyncLooper(*work_);
}

void LoopbackRoomRig::ReleaseNetwork() { network_.reset(); }

std::vector<std::shared_ptr<FakeQosControl>> LoopbackRoomRig::qos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return qos_;
}

std::vector<uint32_t> LoopbackRoomRig::audio_rtts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_rtts_;
}

}  // namespace zomirel::test

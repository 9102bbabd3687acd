#include "tests/service/LoopbackRoomRig.h"

#include <gtest/gtest.h>

#include "platform/video/testing/H264Clip.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "tests/support/LooperSync.h"

namespace zomirel::test {
namespace {

constexpr uint32_t kHeartBeatCommand = 0x2003;
// How long the room may take to settle. A settle takes milliseconds and
// the wait ends as soon as the room is quiet; on a machine loaded several
// times over, a looper of a test process has gone over 10 s without running
// a task (its waits are bounded at 75 ms, so it was not asleep but had no
// processor), so the bound, which only turns a hang into a failure, is long.
constexpr auto kReplyWait = std::chrono::seconds(60);
// How long an entry is waited for on the real clock before the fake clock
// moves by one retry interval of the entry request, and how often.
constexpr auto kEntryPatience = std::chrono::seconds(2);
constexpr int64_t kEntryRetryMs = 500;
constexpr int kEntryRetrySteps = 20;

}  // namespace

LoopbackRoomRig::LoopbackRoomRig(FakeClock& clock, Options options)
    : clock_(clock), service_(std::make_unique<LoopbackSignalingService>(std::move(options))) {}

LoopbackRoomRig::~LoopbackRoomRig() {
  if (network_) {
    network_->Uninit();
    if (work_) SyncLooper(*work_);
  }
  ReleaseNetwork();
  services_ = QumoNetworkServices();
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
  services.set_audio_qos = [this](const AudioQosPara& para) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_qos_.push_back(para);
  };
  services.key_points = key_points_.get();
  services.log_uploader = uploader_.get();
  if (services_hook_) services_hook_(services);
  services_ = services;
  network_ = std::make_unique<QumoNetwork>(kTerminalType, QumoNetwork::PackSdkVersion(8, 5, 851),
                                           std::move(services));
  work_ = network_->impl()->work_looper();
  quiet_.Add([this](QuietWait::Round& round) {
    service_->ReadWork(round);
    if (network_) ReadCoreWork(round, kUserId, network_->impl());
    if (uploader_) round.Looper("log uploader", uploader_->looper());
  });
  return work_ && work_->IsRunning();
}

bool LoopbackRoomRig::RestartNetwork() {
  ReleaseNetwork();
  network_ = std::make_unique<QumoNetwork>(kTerminalType, QumoNetwork::PackSdkVersion(8, 5, 851),
                                           services_);
  work_ = network_->impl()->work_looper();
  return work_ && work_->IsRunning();
}

void LoopbackRoomRig::ReadCoreWork(QuietWait::Round& round, const std::string& who,
                                   const std::shared_ptr<QumoNetworkImpl>& core) {
  if (!core) return;
  round.Looper(who + " work", core->work_looper());
  round.Looper(who + " net", core->net_looper());
  round.Looper(who + " up", core->up_looper());
  for (const auto& [tiny_id, looper] : core->down_loopers()) {
    round.Looper(who + " down " + std::to_string(tiny_id), looper);
  }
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
  if (!AwaitEntry(*listener_, before)) return false;
  // The report comes before the core has started its heartbeat.
  if (!Settle()) return false;
  return listener_->LinesStartingWith("onEnterRoom(").back() == "onEnterRoom(0,)";
}

bool LoopbackRoomRig::AwaitEntry(NetworkListenerRecorder& listener, size_t before) {
  for (int step = 0; step <= kEntryRetrySteps; ++step) {
    if (listener.WaitFor("onEnterRoom(", before + 1, kEntryPatience)) return true;
    // A client slower than the patience (a loaded machine) has not lost its
    // request: the clock moves on only once everything due now has run
    // without an answer, so that the time an entry ends at never hangs on
    // the machine's speed.
    Settle();
    if (listener.Count("onEnterRoom(") > before) return true;
    if (step < kEntryRetrySteps) AdvanceMs(kEntryRetryMs);
  }
  return false;
}

bool LoopbackRoomRig::Settle() {
  std::string report;
  if (quiet_.Wait(kReplyWait, &report)) return true;
  ADD_FAILURE() << "the room did not settle: " << report;
  return false;
}

void LoopbackRoomRig::AdvanceMs(int64_t ms, int64_t step_ms,
                                const std::function<void()>& after_step) {
  // What the test set going runs at the time it did so, not a step later.
  Settle();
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
  // Settled: the tick's heartbeat has been answered and the answer taken.
  if (access().RequestsOf(kHeartBeatCommand).size() < beats + 1) return false;
  return !answered || audio_rtts().size() >= replies + 1;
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

std::vector<AudioQosPara> LoopbackRoomRig::audio_qos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_qos_;
}

bool LoopbackRoomRig::PublishClip(const std::vector<H264AccessUnit>& clip, uint32_t stream_type, uint32_t first_pts,
                                  const std::function<void()>& after_frame) {
  for (size_t i = 0; i < clip.size(); ++i) {
    if (after_frame) after_frame();
    ZoSVideoFrame frame;
    frame.streamType = stream_type;
    frame.frameKind = 1;
    frame.frameType = clip[i].key ? ZoSVideoFrame::kIdrFrameType : ZoSVideoFrame::kPFrameType;
    frame.data = ZoCopyOnWriteBuffer(clip[i].bytes.data(), clip[i].bytes.size());
    frame.gopIndex = 1;
    frame.gopFrameIndex = i;
    frame.refFrameIndex = i == 0 ? 0 : i - 1;
    frame.pts = static_cast<uint32_t>(first_pts + 40 * i);
    if (network_->pushVideo(frame) != 0) return false;
    AdvanceMs(40, 20);
  }
  return true;
}

}  // namespace zomirel::test

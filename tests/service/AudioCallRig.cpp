#include "tests/service/AudioCallRig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/DownStream/QumoAudioARQRequestSink.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "tests/support/LooperSync.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel::test {
namespace {

constexpr uint32_t kAudioStream = 1;
// How long each wait may take, and how much longer a failed one is given
// to tell a slow machine from a wait that never ends. Each wait takes
// milliseconds, but a test process among others on an overloaded machine
// has seen one take 14 s that ended all the same.
constexpr std::chrono::milliseconds kWaitLimit{30000};
constexpr std::chrono::milliseconds kLateLimit{30000};
constexpr uint32_t kMemberAudioOnly = 0x09;

AVUserInfo CallMember(uint64_t tiny_id, const std::string& user_id) {
  AVUserInfo user;
  user.tinyId = tiny_id;
  user.userId = user_id;
  user.videoState = kMemberAudioOnly;
  return user;
}

// Hands a member's packed audio to its own room core. The process-wide
// encoded-audio sink serves one room core; two in one process each get
// their member's packets this way.
class CoreAudioSender final : public audio::AudioFrameCallback {
 public:
  explicit CoreAudioSender(std::weak_ptr<QumoNetworkImpl> core) : core_(std::move(core)) {}
  void OnAudioFrame(AudioFrame& frame) override {
    if (auto core = core_.lock()) core->onAudioEnc(audio::MakeEncodedAudioPacket(frame));
  }

 private:
  std::weak_ptr<QumoNetworkImpl> core_;
};

std::vector<float> ToFloat(const std::vector<int16_t>& pcm) {
  std::vector<float> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return out;
}

std::vector<int16_t> FirstChannel(const platform::audiohw::MemoryRecorder& recorder) {
  const std::vector<float> samples = recorder.samples();
  const uint32_t channels = std::max(recorder.channels(), 1u);
  std::vector<int16_t> out;
  out.reserve(samples.size() / channels);
  for (size_t i = 0; i < samples.size(); i += channels) {
    out.push_back(static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

}  // namespace

// A member's lists of missing audio packets, handed to that member's audio
// down stream through the sink registry, where the down stream registers
// itself while it runs. Jitter-buffer events are not looked at here.
class AudioCallRig::ArqToDownStream final : public QumoRemoteAudioEventCallback {
 public:
  void OnFirstAudioFrame(const std::string&) override {}
  void OnLoadingBegin(const std::string&) override {}
  void OnLoadingEnd(const std::string&) override {}
  void OnNackList(const std::string& user_id, const std::vector<uint16_t>& sequence_numbers) override {
    std::weak_ptr<SinkManager::ISink> found;
    uint64_t extra = 0;
    if (sequence_numbers.empty() ||
        !SinkManager::GetInstance().QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, user_id, kAudioStream, &found, &extra)) {
      return;
    }
    const auto registration = found.lock();
    const std::shared_ptr<void> sink = registration ? registration->Lock() : nullptr;
    if (!sink) return;
    static_cast<QumoAudioARQRequestSink*>(sink.get())
        ->OnSendAudioARQRequest(std::vector<uint32_t>(sequence_numbers.begin(), sequence_numbers.end()));
    lists_.fetch_add(1);
  }
  uint64_t lists() const { return lists_.load(); }

 private:
  std::atomic<uint64_t> lists_{0};
};

AudioCallRig::AudioCallRig(FakeClock& clock) : clock_(clock) {}

AudioCallRig::~AudioCallRig() {
  for (auto* engine : {alice_engine_.get(), bob_engine_.get()}) {
    if (engine == nullptr) continue;
    engine->StopLocalAudio();
    engine->StopAllRemoteAudio();
  }
  Idle();
  bob_client_.reset();
  room_.reset();
  alice_engine_.reset();
  bob_engine_.reset();
  alice_facade_.reset();
  bob_facade_.reset();
  alice_device_.reset();
  bob_device_.reset();
  if (backend_) platform::audiohw::InstallBackend(previous_backend_);
}

bool AudioCallRig::Waited(const std::string& what, const std::function<bool(std::chrono::milliseconds)>& wait) {
  if (wait(kWaitLimit)) return true;
  const auto since = std::chrono::steady_clock::now();
  const bool ended = wait(kLateLimit);
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  failure_ = what + " not done within " + std::to_string(kWaitLimit.count()) + " ms; " +
             (ended ? "done " + std::to_string(later.count()) + " ms later"
                    : "still not done " + std::to_string(kLateLimit.count()) + " ms later");
  ZOC_LOGE("AudioCallRig: %s", failure_.c_str());
  return false;
}

bool AudioCallRig::Idle() {
  bool idle = true;
  for (const auto& member : {std::pair{"Alice's", alice_device_}, std::pair{"Bob's", bob_device_}}) {
    const std::shared_ptr<audio::ZoCAudioDeviceAppleImpl>& device = member.second;
    if (!device) continue;
    std::string late;
    const bool done = Waited(std::string(member.first) + " device", [&device, &late](std::chrono::milliseconds limit) {
      std::string which;
      const bool result = device->WaitUntilIdle(limit, &which);
      if (!result && late.empty()) late = which;
      return result;
    });
    if (!done) {
      failure_ += " (" + late + ")";
      idle = false;
    }
  }
  return idle;
}

bool AudioCallRig::SyncLocalLoops() {
  return Waited("Alice's local stream loop",
                [this](std::chrono::milliseconds limit) {
                  return SyncLoop(*alice_engine_->GetLocalStream()->message_looper(), limit);
                }) &&
         Waited("Bob's local stream loop", [this](std::chrono::milliseconds limit) {
           return SyncLoop(*bob_engine_->GetLocalStream()->message_looper(), limit);
         });
}

bool AudioCallRig::Start(const Options& options) {
  backend_ = std::make_shared<platform::audiohw::VirtualAudioBackend>(platform::audiohw::VirtualClock::kManual);
  previous_backend_ = platform::audiohw::InstallBackend(backend_);
  devices_ = backend_->AddStandardDevices();
  alice_mic_ = std::make_shared<platform::audiohw::QueueSignal>();
  bob_mic_ = std::make_shared<platform::audiohw::QueueSignal>();
  alice_speaker_ = std::make_shared<platform::audiohw::MemoryRecorder>();
  bob_speaker_ = std::make_shared<platform::audiohw::MemoryRecorder>();
  backend_->SetInputSignal(devices_.built_in_microphone, alice_mic_);
  backend_->SetOutputRecorder(devices_.built_in_output, alice_speaker_);
  backend_->SetInputSignal(devices_.headset, bob_mic_);
  backend_->SetOutputRecorder(devices_.headset, bob_speaker_);
  if (options.alice_echo) {
    backend_->SetEchoPath(devices_.built_in_microphone, devices_.built_in_output, options.echo_delay_ms,
                          options.echo_gain);
  }

  alice_device_ = audio::ZoCAudioDeviceAppleImpl::Create();
  bob_device_ = audio::ZoCAudioDeviceAppleImpl::Create();
  if (!alice_device_ || !bob_device_) {
    ZOC_LOGE("AudioCallRig: no device object");
    return false;
  }
  bob_device_->switchCaptureDevice(static_cast<int32_t>(devices_.headset));
  bob_device_->switchPlayDevice(static_cast<int32_t>(devices_.headset));
  alice_facade_ = audio::AudioDevice::CreateOn(alice_device_);
  bob_facade_ = audio::AudioDevice::CreateOn(bob_device_);
  alice_engine_ = audio::AudioEngine::Create(alice_facade_.get());
  bob_engine_ = audio::AudioEngine::Create(bob_facade_.get());
  const int32_t level = options.processing ? 1 : 0;
  for (auto* engine : {alice_engine_.get(), bob_engine_.get()}) {
    engine->SetSoftAEC(level);
    engine->SetSoftANS(level);
    engine->SetSoftAGC(level);
  }

  room_ = std::make_unique<LoopbackRoomRig>(clock_);
  // Each core hands received audio and the heartbeat's round-trip time to
  // its member's engine, as the product's composition does.
  room_->SetServicesHook([this](QumoNetworkServices& services) {
    services.audio_engine = alice_engine_;
    services.set_audio_rtt = [recorded = services.set_audio_rtt, engine = alice_engine_](uint32_t rtt_ms) {
      if (recorded) recorded(rtt_ms);
      engine->SetRTT(rtt_ms);
    };
  });
  if (!room_->Start()) return false;
  QueryConfigRsp config;
  config.msg_cache.audio_min_cache = options.server_min_cache_ms;
  config.msg_cache.max_cache = options.server_max_cache_ms;
  room_->info().SetQueryConfigReply(config);
  // Both devices' threads run while the room's clock stands; a datagram on
  // an undelayed path would reach the other member's jitter buffer before
  // or after that member's playout of the same cycle as the threads happen
  // to run, and the buffer would stretch the audio differently from run to
  // run. A path of at least a millisecond holds every datagram until the
  // room's clock moves, so each run is the same.
  NetworkSimulatorConfig up = options.up;
  NetworkSimulatorConfig down = options.down;
  up.delay_ms = std::max<int64_t>(up.delay_ms, 1);
  down.delay_ms = std::max<int64_t>(down.delay_ms, 1);
  room_->access().relay().SetPaths(up, down);
  if (!room_->Init() || !room_->EnterRoomAndWait()) {
    ZOC_LOGE("AudioCallRig: Alice did not enter");
    return false;
  }
  bob_client_ = std::make_unique<SecondRoomClient>(
      [this](QumoNetworkServices& services) {
        services.audio_engine = bob_engine_;
        services.set_audio_rtt = [engine = bob_engine_](uint32_t rtt_ms) { engine->SetRTT(rtt_ms); };
      });
  if (!bob_client_->Enter(*room_, &alice_id_, &bob_id_)) {
    ZOC_LOGE("AudioCallRig: Bob did not enter");
    return false;
  }
  std::shared_ptr<QumoNetworkImpl> alice_core = room_->network()->impl();
  std::shared_ptr<QumoNetworkImpl> bob_core = bob_client_->net().impl();
  const AVUserInfo bob = CallMember(bob_id_, "bob");
  const AVUserInfo alice = CallMember(alice_id_, "alice");
  if (!room_->OnWork([bob](QumoNetworkImpl& core) { core.UpdateAVUserList({bob}); })) return false;
  if (!RunOnLooper(*bob_core->work_looper(), [&bob_core, alice] { bob_core->UpdateAVUserList({alice}); })) {
    return false;
  }
  room_->network()->AddUpStream({kAudioStream});
  bob_client_->net().AddUpStream({kAudioStream});
  room_->network()->RequestDownStream(bob_id_, kAudioStream, 1);
  bob_client_->net().RequestDownStream(alice_id_, kAudioStream, 1);
  if (!room_->Settle()) return false;

  senders_ = {std::make_shared<CoreAudioSender>(alice_core), std::make_shared<CoreAudioSender>(bob_core)};
  alice_engine_->SetEncodedDataPackWithUlvoHeaderCallback(senders_[0]);
  bob_engine_->SetEncodedDataPackWithUlvoHeaderCallback(senders_[1]);
  audio::LocalAudioStartParam param;
  param.audio_format = kAudioCodecOpus;
  alice_engine_->StartLocalAudio(param);
  bob_engine_->StartLocalAudio(param);
  if (options.fec_percent > 0) {
    alice_engine_->SetEncFecRatio(options.fec_percent);
    bob_engine_->SetEncFecRatio(options.fec_percent);
  }
  if (options.retransmission) {
    alice_arq_ = std::make_shared<ArqToDownStream>();
    bob_arq_ = std::make_shared<ArqToDownStream>();
    alice_engine_->SetRemoteAudioEventCallback(std::to_string(bob_id_), alice_arq_);
    bob_engine_->SetRemoteAudioEventCallback(std::to_string(alice_id_), bob_arq_);
  }
  alice_engine_->StartRemoteAudio(std::to_string(bob_id_), true);
  bob_engine_->StartRemoteAudio(std::to_string(alice_id_), true);
  // What the starts posted has run before the first cycle: otherwise the
  // first captured block is encoded or not as the threads happen to run, and
  // every packet after it moves by a block.
  if (!SyncLocalLoops()) return false;
  return Idle();
}

uint64_t AudioCallRig::bob_arq_lists() const { return bob_arq_ ? bob_arq_->lists() : 0; }

void AudioCallRig::SpeakAsAlice(const std::vector<int16_t>& speech) { alice_mic_->Push(ToFloat(speech)); }
void AudioCallRig::SpeakAsBob(const std::vector<int16_t>& speech) { bob_mic_->Push(ToFloat(speech)); }

bool AudioCallRig::Run(int64_t ms) {
  for (int64_t at = 0; at < ms; at += 20) {
    // Each cycle's capture passes the devices' 3A workers and the local
    // streams' loops before the next, so every run is the same.
    for (int cycle = 0; cycle < 2; ++cycle) {
      bool advanced = false;
      const bool cycled = Waited("device cycle", [this, &advanced](std::chrono::milliseconds limit) {
        // The first call moves the clock; a second one only waits on.
        const uint32_t cycles = advanced ? 0 : 1;
        advanced = true;
        return backend_->AdvanceCycles(cycles, limit);
      });
      if (!cycled || !Idle() || !SyncLocalLoops()) return false;
    }
    room_->AdvanceMs(20, 20);
  }
  return Idle();
}

std::vector<int16_t> AudioCallRig::HeardByAlice() const { return FirstChannel(*alice_speaker_); }
std::vector<int16_t> AudioCallRig::HeardByBob() const { return FirstChannel(*bob_speaker_); }

}  // namespace zomirel::test

#include "qumo/src/QumoNetwork/QumoNetworkServices.h"

#include <atomic>

#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
#include "basic/utils/zog_logger.h"
#include "platform/HttpsPoster.h"
#include "platform/IcmpSocket.h"
#include "platform/ServiceConfig.h"
#include "qumo/src/Com/LiveTranscodingAdapterImpl.h"
#include "qumo/src/Com/MixTemplateMgrImpl.h"
#include "qumo/src/QumoNetwork/QumoQosAdapter.h"
#include "qumo/src/SpeedTest/PingToolImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"

namespace zomirel {
namespace {

// Every core of the process would find the same lack; one line says it.
void LogLeftOut(std::atomic<bool>* logged, const char* service, const char* reason) {
  if (logged->exchange(true)) return;
  ZOC_LOGW("QumoNetwork: %s left out: %s", service, reason);
}

std::atomic<bool> g_ping_logged{false};
std::atomic<bool> g_speed_logged{false};
std::atomic<bool> g_transcoding_logged{false};

// A deployment whose endpoints carry certificates of its own authority names
// it in the configuration; otherwise the system's store is trusted.
platform::HttpsPosterOptions SideServiceHttps() {
  platform::HttpsPosterOptions https;
  https.ca_file = platform::ServiceConfig::Current()->GetString("https.ca_file");
  return https;
}

}  // namespace

QumoNetworkServices MakeRoomServices() {
  QumoNetworkServices services;
  services.make_qos = [](const QumoQosSetup& setup) -> std::shared_ptr<QumoQosControl> {
    return std::make_shared<QumoQosAdapter>(setup);
  };
  services.make_ping_tool = []() -> std::shared_ptr<PingTool> {
    // The tool opens its socket when it starts; a machine that never lets
    // it is found now, once, instead of at every room entry.
    if (!platform::IcmpSocket::Open()) {
      LogLeftOut(&g_ping_logged, "ping tool", "no ICMP socket may be opened");
      return nullptr;
    }
    return PingToolImpl::Create();
  };
  services.make_speed_test =
      [](std::shared_ptr<IOLooper> net_looper) -> std::shared_ptr<QumoSpeedTest> {
    QumoSpeedTestImpl::Options options;
    options.https = SideServiceHttps();
    std::shared_ptr<QumoSpeedTestImpl> test =
        QumoSpeedTestImpl::Create(std::move(net_looper), std::move(options));
    if (!test) LogLeftOut(&g_speed_logged, "speed test", "not made");
    return test;
  };
  services.make_transcoding = []() -> std::shared_ptr<LiveTranscodingAdapter> {
    LiveTranscodingAdapterImpl::Options options;
    options.https = SideServiceHttps();
    std::shared_ptr<LiveTranscodingAdapterImpl> client =
        LiveTranscodingAdapterImpl::Create(std::move(options));
    if (!client) LogLeftOut(&g_transcoding_logged, "cloud-transcoding client", "not made");
    return client;
  };
  services.make_mix_template = []() -> std::shared_ptr<MixTemplateMgr> {
    return std::make_shared<MixTemplateMgrImpl>();
  };
  services.make_video_jitter_buffer = [](uint64_t, uint32_t) -> std::shared_ptr<ZoIVideoJitterBuffer> {
    return std::make_shared<ZoCRTCVideoJitterBuffer>();
  };
  // Every room of the process plays through the one audio engine.
  std::shared_ptr<audio::AudioEngine> engine = audio::AudioEngine::GetInstance();
  services.audio_engine = engine;
  services.set_audio_rtt = [engine](uint32_t rtt_ms) { engine->SetRTT(rtt_ms); };
  // Over the last 2 s, as the status report asks.
  services.audio_statistics = [engine]() -> std::shared_ptr<const StatusBucket> {
    return engine->GetAudioStatistics(2);
  };
  // The encoder follows the decisions in the order the capture side gives
  // them: frame length and bitrate, then the FEC share.
  services.set_audio_qos = [engine](const AudioQosPara& para) {
    engine->SetEncParams(static_cast<int32_t>(para.frame_len), static_cast<int32_t>(para.enc_bitrate));
    engine->SetEncFecRatio(static_cast<float>(para.fec));
  };
  return services;
}

}  // namespace zomirel

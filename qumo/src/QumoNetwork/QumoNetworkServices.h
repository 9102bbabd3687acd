// The objects of other subsystems that the room core creates and drives:
// the ping tool, the speed test, cloud mixing, mixing templates, the QoS
// controller of each room, the video jitter buffers and the audio engine
// of received streams, the audio engine's RTT and QoS inputs, and the process-
// wide key-point collector and log uploader. MakeRoomServices composes the
// real ones; tests pass their own. A missing factory, or one that answers
// null, leaves the object out and the core skips every call to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/Com/LiveTranscodingAdapter.h"
#include "qumo/src/Com/MixTemplateMgr.h"
#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/Qos/QumoQosListener.h"
#include "qumo/src/QumoNetwork/QumoQosControl.h"
#include "qumo/src/SpeedTest/PingTool.h"
#include "qumo/src/SpeedTest/QumoSpeedTest.h"

namespace zomirel {

class StatusBucket;
class ZoCKeyPointReportModule;
class ZoCLogUploader;

struct QumoQosSetup {
  // 100 for the server strategy, else the quality preference.
  uint32_t scene = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Where the controller hands its decisions (the core).
  std::weak_ptr<QumoQosListener> listener;
};

struct QumoNetworkServices {
  std::function<std::shared_ptr<PingTool>()> make_ping_tool;
  // Made on the network looper.
  std::function<std::shared_ptr<QumoSpeedTest>(std::shared_ptr<IOLooper> net_looper)>
      make_speed_test;
  std::function<std::shared_ptr<LiveTranscodingAdapter>()> make_transcoding;
  std::function<std::shared_ptr<MixTemplateMgr>()> make_mix_template;
  std::function<std::shared_ptr<QumoQosControl>(const QumoQosSetup& setup)> make_qos;
  // The video jitter buffer of each remote video stream the core receives;
  // without it received frames are rebuilt but go nowhere.
  std::function<std::shared_ptr<ZoIVideoJitterBuffer>(uint64_t tiny_id, uint32_t stream_type)>
      make_video_jitter_buffer;
  // Where received audio packets go; null drops them after reception.
  std::shared_ptr<AudioEngine> audio_engine;
  // The audio engine's input for the heartbeat's round-trip time.
  std::function<void(uint32_t rtt_ms)> set_audio_rtt;
  // The local audio encoder's input for each QoS decision on audio: frame
  // length, encoder bitrate and FEC percentage.
  std::function<void(const AudioQosPara& para)> set_audio_qos;
  // The audio engine's statistics (devices, the local stream, every received
  // stream), which the status reports and the statistics of the API read
  // through the process's data-report manager; none when null.
  std::function<std::shared_ptr<const StatusBucket>()> audio_statistics;
  // Not owned; null means the process-wide one.
  ZoCKeyPointReportModule* key_points = nullptr;
  ZoCLogUploader* log_uploader = nullptr;
};

// The real side services of a room core: the QoS controller of each room,
// the ping tool, the speed test, the cloud-transcoding client, the mix
// template manager, the video jitter buffer of each received stream, each
// configured from the service configuration, and the process's audio
// engine for received audio and the round-trip time. A
// service that cannot be made here (no ICMP socket may be opened, say) is
// logged once and left out; the calls go on without it.
QumoNetworkServices MakeRoomServices();

}  // namespace zomirel

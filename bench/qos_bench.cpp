// The QoS controller replayed against a link whose capacity steps down and
// up. Once per second the link is fed what the controller chose: the sent
// rate is the video bitrate with its FEC plus the audio; what exceeds the
// capacity is lost and queues (the RTT grows with the excess), and the
// server's receive estimate is the capacity. The reference is the capacity
// itself: the series prints the chosen video bitrate and the total sent
// beside it, with the ratio sent / capacity, and the time each step took to
// adapt (down: until nothing is lost; up: until the video bitrate reaches 90
// % of min(0.8 x capacity, target)).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Qos/QumoQos.h"
#include "qumo/src/Qos/QumoQosListener.h"

namespace {

using namespace zomirel;

class LastDecision : public QumoQosListener {
 public:
  void onVideoQosChange(const VideoQosPara& p) override {
    if (p.stream_type == 2) video = p;
  }
  void onAudioQosChange(const AudioQosPara& p) override { audio = p; }
  void onIdrFpsChanged(uint32_t) override {}
  VideoQosPara video;
  AudioQosPara audio;
};

struct Phase {
  int seconds;
  uint32_t capacity;  // bits per second
};

void BM_QosCapacitySteps(benchmark::State& state) {
  zoclogger_SetLevel(kZoLogWarning);  // the controller's info lines would swamp the series
  const Phase phases[] = {{60, 2500000}, {60, 600000}, {60, 1500000}, {60, 300000}, {60, 3000000}};
  const char* kStatusId = "qos-bench";
  double ratio_sum = 0;
  int samples = 0;
  int worst_adapt = 0;
  for (auto _ : state) {
    ZoCStatusModule net_type;
    net_type.SetID(kStatusId);
    net_type.SetStatusValue(11006, 1);
    auto listener = std::make_shared<LastDecision>();
    QumoQos qos(listener, 1, 1280, 720);
    qos.SetStatusId(kStatusId);
    const uint32_t target = 983040;
    int64_t now = 1000000;
    std::printf("%6s %10s %10s %10s %6s %5s %5s\n", "t_s", "capacity", "video", "sent",
                "ratio", "loss", "rtt");
    int t = 0;
    for (const Phase& phase : phases) {
      int adapted_at = -1;
      for (int s = 0; s < phase.seconds; ++s, ++t) {
        // What the encoders and up streams produce for the decision in force.
        const uint32_t video = listener->video.bitrate * 1024;
        const uint32_t video_sent = static_cast<uint32_t>(
            static_cast<uint64_t>(video) * (100 + listener->video.fec) / 100);
        const uint32_t audio = listener->audio.enc_bitrate
                                   ? listener->audio.enc_bitrate + 20480
                                   : 0;
        const uint32_t sent = std::max<uint32_t>(video_sent + audio, 1);
        const uint32_t excess = sent > phase.capacity ? sent - phase.capacity : 0;
        const uint32_t loss = static_cast<uint32_t>(uint64_t{excess} * 100 / sent);
        const int64_t rtt = 40 + static_cast<int64_t>(400.0 * excess / phase.capacity);
        QosNetworkReport report;
        report.video_bitrate = video;
        report.video_media_rate = video;
        report.video_fec_rate = video_sent - video;
        report.audio_media_rate = audio;
        report.send_bitrate = sent;
        qos.SetStrategyValue9(phase.capacity);
        qos.SetStrategyValue10(0);
        qos.onNetworkStatus(loss, loss > 2 ? 1 : 0, rtt, 300, now, report);
        now += 1000;

        const bool down = t > 0 && &phase != &phases[0] &&
                          phase.capacity < (&phase - 1)->capacity;
        const uint32_t goal = std::min<uint32_t>(phase.capacity * 8 / 10, target);
        const bool ok = down ? loss == 0 : video >= goal * 9 / 10;
        if (adapted_at < 0 && ok && s > 0) adapted_at = s;
        const double ratio = static_cast<double>(sent) / phase.capacity;
        ratio_sum += ratio;
        ++samples;
        if (s % 5 == 0 || s == phase.seconds - 1) {
          std::printf("%6d %10u %10u %10u %6.2f %5u %5lld\n", t, phase.capacity, video, sent,
                      ratio, loss, static_cast<long long>(rtt));
        }
      }
      if (adapted_at < 0) {
        std::printf("# capacity %u: not adapted within %d s\n", phase.capacity, phase.seconds);
        worst_adapt = std::max(worst_adapt, phase.seconds);
      } else {
        std::printf("# capacity %u: adapted after %d s\n", phase.capacity, adapted_at);
        worst_adapt = std::max(worst_adapt, adapted_at);
      }
    }
    net_type.ClearID();
  }
  state.counters["sent_over_capacity"] = samples ? ratio_sum / samples : 0;
  state.counters["worst_adapt_s"] = worst_adapt;
}
BENCHMARK(BM_QosCapacitySteps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Test-only: a seeded network between one audio sender and its jitter
// buffer, and a virtual playout clock that pulls it. Every run with the same
// model and seed delivers the same packets at the same virtual times; no
// wall clock is read, so a minute of audio replays in well under a second.
//
// Per packet, in this order: Bernoulli loss, Gilbert-Elliott loss (a good
// and a bad state with their own loss probabilities), a base delay plus
// Gaussian jitter (never below zero), a Pareto-distributed spike with some
// probability, scheduled freezes (everything sent inside one waits for its
// end), a reordering hold, duplication (the copy arrives a little later).
// The sender's clock drifts by drift_ppm against the receiver's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zomirel::test {

struct TraceFreeze {
  double at_ms = 0;      // sender time the freeze starts
  double length_ms = 0;  // packets sent inside it arrive at its end
};

struct TraceModel {
  std::string name = "clean";
  double base_delay_ms = 40;
  double jitter_sigma_ms = 0;
  // Pareto spikes: probability per packet, scale (the smallest spike) and
  // shape; spikes are cut at spike_cap_ms.
  double spike_probability = 0;
  double spike_scale_ms = 50;
  double spike_shape = 1.5;
  double spike_cap_ms = 1000;
  double bernoulli_loss = 0;
  // Gilbert-Elliott: per-packet chance to go bad and to recover, and the
  // loss probability in each state.
  double ge_to_bad = 0;
  double ge_to_good = 1;
  double ge_loss_good = 0;
  double ge_loss_bad = 0;
  double duplicate = 0;
  double duplicate_lag_ms = 5;
  // A reordered packet is held this much longer than its successors.
  double reorder = 0;
  double reorder_hold_ms = 30;
  double drift_ppm = 0;
  std::vector<TraceFreeze> freezes = {};
};

// One delivery: which packet, when (receiver time, microseconds), and
// whether it is the network's duplicate of an earlier delivery.
struct TraceArrival {
  int64_t arrival_us = 0;
  size_t index = 0;
  bool duplicate = false;
};

class NetworkTraceReplayer {
 public:
  NetworkTraceReplayer(TraceModel model, uint64_t seed) : model_(std::move(model)), rng_(seed) {}

  // Sender time of packet `index` on the receiver's clock, in microseconds.
  int64_t SendTimeUs(size_t index, double frame_ms) const {
    return ToReceiverUs(static_cast<double>(index) * frame_ms);
  }
  // A sender clock reading on the receiver's clock, in microseconds.
  int64_t ToReceiverUs(double sender_ms) const {
    return static_cast<int64_t>(std::llround(sender_ms * (1.0 + model_.drift_ppm * 1e-6) * 1000.0));
  }

  // The deliveries of `count` packets of `frame_ms` each, in arrival order
  // (ties keep sending order). Lost packets are absent.
  std::vector<TraceArrival> Plan(size_t count, double frame_ms) {
    std::vector<double> sent(count);
    for (size_t i = 0; i < count; ++i) sent[i] = static_cast<double>(i) * frame_ms;
    return Plan(sent);
  }

  // The same for packets sent at the given sender times (ms), which may
  // share a time (a media packet and the FEC packet it completed).
  std::vector<TraceArrival> Plan(const std::vector<double>& sender_ms) {
    const size_t count = sender_ms.size();
    std::vector<TraceArrival> arrivals;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, model_.jitter_sigma_ms > 0 ? model_.jitter_sigma_ms : 1.0);
    bool bad = false;
    lost_ = 0;
    for (size_t i = 0; i < count; ++i) {
      // Every draw is made whether or not it is used, so one setting does
      // not shift the random stream of the others.
      const double u_loss = uniform(rng_);
      const double u_state = uniform(rng_);
      const double u_ge = uniform(rng_);
      const double j = jitter(rng_);
      const double u_spike = uniform(rng_);
      const double u_pareto = uniform(rng_);
      const double u_reorder = uniform(rng_);
      const double u_dup = uniform(rng_);
      bad = bad ? u_state >= model_.ge_to_good : u_state < model_.ge_to_bad;
      const double ge_loss = bad ? model_.ge_loss_bad : model_.ge_loss_good;
      if (u_loss < model_.bernoulli_loss || u_ge < ge_loss) {
        ++lost_;
        continue;
      }
      const double sent_ms = static_cast<double>(ToReceiverUs(sender_ms[i])) / 1000.0;
      double delay = model_.base_delay_ms + (model_.jitter_sigma_ms > 0 ? j : 0.0);
      delay = std::max(delay, 0.0);
      if (u_spike < model_.spike_probability) {
        const double spike = model_.spike_scale_ms / std::pow(std::max(u_pareto, 1e-12), 1.0 / model_.spike_shape);
        delay += std::min(spike, model_.spike_cap_ms);
      }
      for (const TraceFreeze& f : model_.freezes) {
        if (sent_ms >= f.at_ms && sent_ms < f.at_ms + f.length_ms) delay += f.at_ms + f.length_ms - sent_ms;
      }
      if (u_reorder < model_.reorder) delay += model_.reorder_hold_ms;
      const int64_t at = static_cast<int64_t>(std::llround((sent_ms + delay) * 1000.0));
      arrivals.push_back({at, i, false});
      if (u_dup < model_.duplicate) {
        arrivals.push_back({at + static_cast<int64_t>(model_.duplicate_lag_ms * 1000.0), i, true});
      }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const TraceArrival& a, const TraceArrival& b) { return a.arrival_us < b.arrival_us; });
    return arrivals;
  }

  // Replays a plan against a playout clock that pulls every `pull_ms`
  // (cycling through `pull_pattern_ms` when it has more than one entry) from
  // time 0 until `end_ms`. `deliver` (arrival) runs for every arrival due by
  // a pull, before it; `pull` (now_ms, pull_ms) runs at each pull.
  template <typename Deliver, typename Pull>
  static void Replay(const std::vector<TraceArrival>& plan, const std::vector<int32_t>& pull_pattern_ms,
                     int64_t end_ms, Deliver deliver, Pull pull) {
    size_t next = 0;
    size_t step = 0;
    int64_t now_us = 0;
    while (now_us <= end_ms * 1000) {
      while (next < plan.size() && plan[next].arrival_us <= now_us) deliver(plan[next++]);
      const int32_t ms = pull_pattern_ms.empty() ? 10 : pull_pattern_ms[step++ % pull_pattern_ms.size()];
      pull(now_us / 1000, ms);
      now_us += static_cast<int64_t>(ms) * 1000;
    }
  }

  size_t lost() const { return lost_; }
  const TraceModel& model() const { return model_; }

 private:
  TraceModel model_;
  std::mt19937_64 rng_;
  size_t lost_ = 0;
};

}  // namespace zomirel::test

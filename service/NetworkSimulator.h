// One direction of a simulated network path between a client and the
// loopback service: datagrams go in with the time they were sent and come out
// when they are due, after loss (independent, or in bursts by a two-state
// Gilbert-Elliott chain), a base delay with jitter, optional reordering and
// duplication, and a bottleneck of a given rate with a bounded queue. Every
// random choice comes from one generator seeded by the configuration, so the
// same datagrams at the same times give the same run. Time is whatever the
// caller passes in: no clock is read here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zomirel::test {

struct NetworkSimulatorConfig {
  uint32_t seed = 1;
  // Independent loss: each datagram is lost with this probability.
  double loss = 0;
  // Bursty loss (used when `bursty` is set, in place of `loss`): the chain
  // moves from good to bad with `good_to_bad` and back with `bad_to_good`
  // per datagram; a datagram is lost with `good_loss` or `bad_loss` in the
  // state it finds.
  bool bursty = false;
  double good_to_bad = 0;
  double bad_to_good = 1;
  double good_loss = 0;
  double bad_loss = 1;
  // The chain also moves once for every `burst_step_ms` that passes between
  // two datagrams, so that a burst is a stretch of time as well as a run of
  // datagrams: on a path that carries only now and then a datagram (the
  // feedback of a client that only receives, the pushes to one that only
  // sends) a burst does not swallow every datagram for seconds. 0: the
  // chain moves per datagram only.
  int64_t burst_step_ms = 10;
  // One-way delay; jitter adds a uniform 0..jitter_ms on top. Without
  // reordering no datagram overtakes an earlier one, jitter or not.
  int64_t delay_ms = 0;
  int64_t jitter_ms = 0;
  // A datagram is held back by `reorder_ms` more with this probability, so
  // that later ones overtake it.
  double reorder = 0;
  int64_t reorder_ms = 20;
  // A datagram is delivered twice with this probability.
  double duplicate = 0;
  // Bottleneck rate in bits per second (0: unlimited) and the longest
  // backlog it keeps before dropping at the tail.
  uint64_t rate_bps = 0;
  int64_t queue_ms = 1000;

  // The mean loss of the bursty chain in its steady state.
  double MeanBurstyLoss() const;
};

class NetworkSimulator {
 public:
  using Config = NetworkSimulatorConfig;


  struct Stats {
    uint64_t submitted = 0;
    uint64_t submitted_bytes = 0;
    uint64_t lost = 0;          // by the loss model
    uint64_t queue_dropped = 0;  // by the bottleneck's full queue
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;
  };

  explicit NetworkSimulator(Config config = Config());

  // Takes a datagram sent at `now_ms`; false when it is lost or dropped.
  bool Submit(std::string datagram, int64_t now_ms);
  // A new bottleneck rate (0: unlimited) for the datagrams submitted from
  // now on; those already queued keep their times.
  void SetRateBps(uint64_t rate_bps);
  // Every datagram due at or before `now_ms`, in the order they arrive.
  std::vector<std::string> Release(int64_t now_ms);
  // When the next datagram is due; -1 when none is in flight.
  int64_t NextDueMs() const;
  size_t InFlight() const;
  // How long a datagram submitted at `now_ms` would wait for the bottleneck
  // (0 without one).
  int64_t QueuedMs(int64_t now_ms) const;

  Stats stats() const;
  Config config() const;

 private:
  bool Lost(int64_t now_ms);
  // Moves the chain `steps` times at once.
  void StepChain(int64_t steps);
  double Uniform();
  void Schedule(std::string bytes, int64_t due_ms);

  mutable std::mutex mutex_;
  Config config_;
  std::mt19937_64 random_;
  bool bad_state_ = false;
  // Up to when the time that passed has moved the chain (-1: no datagram
  // yet).
  int64_t last_step_ms_ = -1;
  // The bottleneck is busy until this time, in microseconds.
  int64_t link_free_us_ = 0;
  // Arrival of the latest datagram that may not be overtaken.
  int64_t last_in_order_ms_ = 0;
  uint64_t next_order_ = 0;
  // By due time, then by submission order.
  std::multimap<std::pair<int64_t, uint64_t>, std::string> in_flight_;
  Stats stats_;
};

}  // namespace zomirel::test

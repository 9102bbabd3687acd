#include "service/NetworkSimulator.h"

#include <algorithm>
#include <cmath>

namespace zomirel::test {

double NetworkSimulatorConfig::MeanBurstyLoss() const {
  const double moves = good_to_bad + bad_to_good;
  const double bad_share = moves > 0 ? good_to_bad / moves : 0;
  return bad_share * bad_loss + (1 - bad_share) * good_loss;
}

NetworkSimulator::NetworkSimulator(Config config) : config_(config), random_(config.seed) {}

double NetworkSimulator::Uniform() {
  // 53 random bits: the same sequence on every standard library.
  return static_cast<double>(random_() >> 11) * (1.0 / 9007199254740992.0);
}

void NetworkSimulator::StepChain(int64_t steps) {
  // After n steps of a two-state chain the chance of the bad state is
  // pi + (start - pi) * (1 - p - q)^n, with pi = p / (p + q) its share in
  // the steady state: one draw however long the pause.
  const double p = config_.good_to_bad;
  const double q = config_.bad_to_good;
  if (p + q <= 0) return;
  const double pi = p / (p + q);
  const double start = bad_state_ ? 1.0 : 0.0;
  const double bad = pi + (start - pi) * std::pow(1.0 - p - q, static_cast<double>(steps));
  bad_state_ = Uniform() < bad;
}

bool NetworkSimulator::Lost(int64_t now_ms) {
  if (!config_.bursty) return config_.loss > 0 && Uniform() < config_.loss;
  // The time that passed moves the chain in whole steps; what is left of a
  // step counts toward the next one.
  if (config_.burst_step_ms > 0) {
    if (last_step_ms_ < 0 || now_ms < last_step_ms_) last_step_ms_ = now_ms;
    const int64_t steps = (now_ms - last_step_ms_) / config_.burst_step_ms;
    if (steps > 0) {
      StepChain(steps);
      last_step_ms_ += steps * config_.burst_step_ms;
    }
  }
  // The state moves first, so a burst begins with the datagram that finds
  // the chain turned bad.
  if (bad_state_) {
    if (Uniform() < config_.bad_to_good) bad_state_ = false;
  } else if (Uniform() < config_.good_to_bad) {
    bad_state_ = true;
  }
  const double p = bad_state_ ? config_.bad_loss : config_.good_loss;
  return p > 0 && Uniform() < p;
}

void NetworkSimulator::Schedule(std::string bytes, int64_t due_ms) {
  in_flight_.emplace(std::make_pair(due_ms, next_order_++), std::move(bytes));
}

bool NetworkSimulator::Submit(std::string datagram, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.submitted;
  stats_.submitted_bytes += datagram.size();
  if (Lost(now_ms)) {
    ++stats_.lost;
    return false;
  }
  int64_t leaves_ms = now_ms;
  if (config_.rate_bps > 0) {
    // The link keeps its time in microseconds: whole milliseconds per
    // datagram would cost a 1200-byte datagram 4 ms at 3 Mbit/s instead of
    // 3.2, a fifth of the rate lost. A datagram is due at the millisecond
    // its last bit has left.
    const int64_t now_us = now_ms * 1000;
    const int64_t start_us = std::max(now_us, link_free_us_);
    if (start_us - now_us > config_.queue_ms * 1000) {
      ++stats_.queue_dropped;
      return false;
    }
    const uint64_t bits = static_cast<uint64_t>(datagram.size()) * 8 * 1000000;
    link_free_us_ =
        start_us + static_cast<int64_t>((bits + config_.rate_bps - 1) / config_.rate_bps);
    leaves_ms = (link_free_us_ + 999) / 1000;
  }
  int64_t due = leaves_ms + config_.delay_ms;
  if (config_.jitter_ms > 0) {
    due += static_cast<int64_t>(Uniform() * static_cast<double>(config_.jitter_ms + 1));
  }
  const bool held_back = config_.reorder > 0 && Uniform() < config_.reorder;
  if (held_back) {
    ++stats_.reordered;
    due += config_.reorder_ms;
  } else {
    // Jitter alone never reorders: a datagram leaves no earlier than the one
    // before it.
    due = std::max(due, last_in_order_ms_);
    last_in_order_ms_ = due;
  }
  const bool twice = config_.duplicate > 0 && Uniform() < config_.duplicate;
  if (twice) {
    ++stats_.duplicated;
    Schedule(datagram, due);
  }
  Schedule(std::move(datagram), due);
  return true;
}

void NetworkSimulator::SetRateBps(uint64_t rate_bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.rate_bps = rate_bps;
}

std::vector<std::string> NetworkSimulator::Release(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> due;
  while (!in_flight_.empty() && in_flight_.begin()->first.first <= now_ms) {
    due.push_back(std::move(in_flight_.begin()->second));
    in_flight_.erase(in_flight_.begin());
  }
  stats_.delivered += due.size();
  return due;
}

int64_t NetworkSimulator::NextDueMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_.empty() ? -1 : in_flight_.begin()->first.first;
}

size_t NetworkSimulator::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_.size();
}

int64_t NetworkSimulator::QueuedMs(int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.rate_bps == 0) return 0;
  return std::max<int64_t>(0, link_free_us_ - now_ms * 1000) / 1000;
}

NetworkSimulator::Stats NetworkSimulator::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

NetworkSimulator::Config NetworkSimulator::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

}  // namespace zomirel::test

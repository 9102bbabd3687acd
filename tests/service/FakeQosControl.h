// A QoS controller that keeps what the room core tells it: its setup,
// every network status of the heartbeat replies, the idle RTTs and the
// counts of unanswered heartbeats and of the media asked for again.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoQosControl.h"

namespace zomirel::test {

class FakeQosControl : public QumoQosControl {
 public:
  struct NetworkStatus {
    uint32_t loss = 0;
    uint32_t big_loss = 0;
    uint32_t rtt = 0;
    uint32_t expected = 0;
  };

  explicit FakeQosControl(const QumoQosSetup& setup) : setup_(setup) {}

  void SetStatusId(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_id_ = id;
  }
  void setEstimateMode(bool) override {}
  void setTargetFps(uint32_t) override {}
  void setTargetBitrate(uint32_t) override {}
  void setAudioEncBitrate(uint32_t, uint32_t) override {}
  void onMemberSizeChanged(uint32_t) override {}
  void SetStrategyValue9(uint32_t) override {}
  void SetStrategyValue10(uint32_t) override {}
  void onNetworkStatus(uint32_t loss, uint32_t big_loss, uint32_t rtt, uint32_t expected, uint64_t,
                       const std::array<uint32_t, 12>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(NetworkStatus{loss, big_loss, rtt, expected});
  }
  void onIdleRtt(uint32_t rtt_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_rtts_.push_back(rtt_ms);
  }
  void onHeartBeatsUnanswered(uint32_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unanswered_.push_back(count);
  }
  void onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asks_.push_back({sent, asked, runs});
    ask_send_rates_.push_back(send_bps);
  }

  QumoQosSetup setup() const { return setup_; }
  std::string status_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_id_;
  }
  std::vector<NetworkStatus> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<uint32_t> idle_rtts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_rtts_;
  }
  std::vector<uint32_t> unanswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unanswered_;
  }
  // Per tick: video media packets sent, asked for again, and the runs of
  // consecutive numbers those asked made.
  std::vector<std::array<uint32_t, 3>> asks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asks_;
  }
  // Per tick, beside the asks: what the call sent then (bits per second).
  std::vector<uint32_t> ask_send_rates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ask_send_rates_;
  }

 private:
  const QumoQosSetup setup_;
  mutable std::mutex mutex_;
  std::string status_id_;
  std::vector<NetworkStatus> statuses_;
  std::vector<uint32_t> idle_rtts_;
  std::vector<uint32_t> unanswered_;
  std::vector<std::array<uint32_t, 3>> asks_;
  std::vector<uint32_t> ask_send_rates_;
};

}  // namespace zomirel::test

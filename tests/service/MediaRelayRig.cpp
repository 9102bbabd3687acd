#include "tests/service/MediaRelayRig.h"

#include <chrono>
#include <thread>
#include <tuple>

#include "qumo/src/Transport/QumoUDPChannel.h"

namespace zomirel::test {
namespace {

// More rounds than any chain of feedback needs (a loss found, asked for,
// asked of the sender, resent, relayed, joined).
constexpr int kSettleRounds = 64;
constexpr auto kDeliveryWait = std::chrono::seconds(10);

}  // namespace

MediaRelayRig::MediaRelayRig(bool pump_thread)
    : MediaRelayRig(LoopbackMediaRelay::Options{pump_thread}) {}

MediaRelayRig::MediaRelayRig(LoopbackMediaRelay::Options options) {
  relay_ = std::make_unique<LoopbackMediaRelay>(service_, rooms_, 0, options);
}

MediaRelayRig::~MediaRelayRig() { Stop(); }

bool MediaRelayRig::Start(const NetworkSimulatorConfig& up, const NetworkSimulatorConfig& down,
                          const std::vector<uint64_t>& tiny_ids) {
  if (!service_.Start()) return false;
  relay_->SetPaths(up, down);
  relay_->Start(true);
  for (uint64_t tiny_id : tiny_ids) {
    auto client = std::make_shared<MediaClientRig>(tiny_id, service_, *rooms_);
    clients_.push_back(client);
    if (!client->Start()) return false;
  }
  return true;
}

void MediaRelayRig::Stop() {
  for (auto& client : clients_) client->Stop();
  clients_.clear();
  relay_->Stop();
  service_.Stop();
}

bool MediaRelayRig::Delivered() {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  for (;;) {
    bool all = true;
    for (const auto& client : clients_) {
      const auto handled = service_.HandledFrom(client->address());
      const uint64_t counted =
          handled.bytes + handled.datagrams * QumoUDPChannel::kDatagramOverhead;
      all = all && counted == client->SentBytes() &&
            client->counters().datagrams_in == relay_->SentTo(client->address());
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool MediaRelayRig::Settle() {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> last;
  for (int round = 0; round < kSettleRounds; ++round) {
    relay_->Pump();
    for (const auto& client : clients_) {
      if (!client->Sync()) return false;
    }
    if (!Delivered()) return false;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> now;
    for (const auto& client : clients_) {
      now.emplace_back(client->SentBytes(), client->counters().datagrams_in,
                       client->Frames().size());
    }
    if (now == last) return true;
    last = std::move(now);
  }
  return true;
}

}  // namespace zomirel::test

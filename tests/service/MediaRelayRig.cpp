/*
 * Starts the service, then the relay, then the clients, and stops them with the clients first and
 * the service last. Between those, Settle pumps the relay in repeated rounds until the work counts
 * show quiet.
 */
#include "tests/service/MediaRelayRig.h"

#include <gtest/gtest.h>

namespace zomirel::test {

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
    // Stored before it is started, so that Stop also reaches a client whose Start failed.
    clients_.push_back(client);
    if (!client->Start()) return false;
  }
  return true;
}

void MediaRelayRig::Stop() {
  // After an explicit Stop the destructor comes here again: the list is then empty, but the relay
  // and service get a second Stop.
  for (auto& client : clients_) client->Stop();
  clients_.clear();
  relay_->Stop();
  service_.Stop();
}

bool MediaRelayRig::Settle() {
  QuietWait quiet;
  quiet.Add([this](QuietWait::Round& round) {
    bool busy = false;
    const uint64_t work = service_.WorkCount(&busy);
    round.Count("service", work, busy);
    // Pumped before the released count is read, so what this pump lets go counts in the same
    // round.
    relay_->Pump();
    round.Count("media relay", relay_->stats().released);
    for (const auto& client : clients_) client->ReadWork(round);
  });
  std::string report;
  if (quiet.Wait(QuietWait::kDefaultLimit, &report)) return true;
  ADD_FAILURE() << "the relay's room did not settle: " << report;
  return false;
}

}  // namespace zomirel::test

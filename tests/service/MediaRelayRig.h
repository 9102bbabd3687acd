// Clients of MediaClientRig in one room of a loopback service whose media
// relay puts a simulated path between each client and itself. On a test's
// fake clock the relay is pumped by hand: Settle lets everything that has
// fallen due happen — datagrams on the paths, the clients' loopers and their
// timers — and waits until nothing is left on the way between the sockets
// (QuietWait).
// On the real clock the relay's own thread pumps it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "service/LoopbackMediaRelay.h"
#include "service/LoopbackRoomState.h"
#include "service/LoopbackService.h"
#include "tests/service/MediaClientRig.h"
#include "service/NetworkSimulator.h"

namespace zomirel::test {

class MediaRelayRig {
 public:
  // `pump_thread`: the relay pumps itself (real clock).
  explicit MediaRelayRig(bool pump_thread);
  explicit MediaRelayRig(LoopbackMediaRelay::Options options);
  ~MediaRelayRig();
  MediaRelayRig(const MediaRelayRig&) = delete;
  MediaRelayRig& operator=(const MediaRelayRig&) = delete;

  // The paths of every client, then the service, the relay and one started
  // client per tiny id. False when any part failed.
  bool Start(const NetworkSimulatorConfig& up, const NetworkSimulatorConfig& down,
             const std::vector<uint64_t>& tiny_ids);
  // Clients first, then the relay and the service.
  void Stop();

  MediaClientRig& client(size_t index) { return *clients_[index]; }
  LoopbackMediaRelay& relay() { return *relay_; }
  LoopbackService& service() { return service_; }

  // After the fake clock moved: waits until the clients, the service and
  // the relay's paths have run all that is due and every datagram between
  // them has been taken; a test failure, with what kept going, and false
  // when that took longer than the bounded wait.
  bool Settle();

 private:

  LoopbackService service_;
  std::shared_ptr<LoopbackRoomState> rooms_ = std::make_shared<LoopbackRoomState>();
  std::unique_ptr<LoopbackMediaRelay> relay_;
  std::vector<std::shared_ptr<MediaClientRig>> clients_;
};

}  // namespace zomirel::test

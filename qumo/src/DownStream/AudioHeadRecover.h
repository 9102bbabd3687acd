// The first packets of a received audio stream. The audio jitter buffer
// asks for a packet only once a later one shows it missing, so a packet
// lost before the first that arrives is never asked for: the start of
// every call whose first packets meet a lossy path would be lost for good.
// A sender numbers its audio packets from 0; a first packet whose number is
// below kHeadPackets therefore says that the numbers before it were sent
// to this stream and lost, and they are asked for once per round trip
// until they come. A later first number is a member joining a stream that
// was already running: nothing before it was sent to this member, and
// nothing is asked. Not locked: the down stream uses it on its looper.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace zomirel {

class AudioHeadRecover {
 public:
  // 200 ms of 20 ms packets: a longer run of losses at the start is not
  // told apart from a late join.
  static constexpr uint16_t kHeadPackets = 10;
  // As many requests as the jitter buffer makes for any other packet.
  static constexpr int kMaxRequests = 10;
  // The round trip while the heartbeat has not measured one, and the least
  // believed.
  static constexpr uint32_t kUnknownRttMs = 50;
  static constexpr uint32_t kMinRttMs = 20;

  // A media packet (first sent or resent) with this audio number came at
  // `now_ms`; `rtt_ms` is the latest round trip (0: none yet). The numbers
  // to ask for now, oldest first; empty when nothing is due.
  std::vector<uint32_t> OnMedia(uint16_t number, uint64_t now_ms, uint32_t rtt_ms);
  // The stream starts afresh: its next packet is a first packet again.
  void Reset();

 private:
  std::vector<uint32_t> Ask(uint64_t now_ms);

  bool started_ = false;
  std::set<uint16_t> missing_;
  int requests_ = 0;
  uint64_t last_request_ms_ = 0;
};

}  // namespace zomirel

// A speed-test access point on loopback: reads probes (command 725) and
// answers them as a script says, with acknowledgements (726), downstream
// packets (728) and an upstream summary (730). It knows the probe only from
// the wire layout, not from the client's code.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/UdpServerSocket.h"

namespace zomirel::test {

struct SpeedTestScript {
  // Probe sequences that get no acknowledgement.
  std::set<uint32_t> unacked;
  // Acknowledge the first probe with count 0 (the point gives up at once).
  bool refuse = false;
  // Downstream packets announced and sent after the last probe; those
  // listed in `down_lost` are announced but not sent.
  uint16_t down_total = 0;
  std::set<uint16_t> down_lost;
  uint32_t down_extra_wait_ms = 0;
  // Summary after the last probe with this count, when set.
  bool send_summary = false;
  uint16_t summary_count = 0;
  // Key carried by every reply; the probe's own when empty.
  std::string reply_key;
  // Every acknowledgement sent twice.
  bool duplicate_acks = false;
};

struct SeenProbe {
  uint32_t sequence = 0;
  uint16_t command = 0;
  uint64_t tiny_id = 0;
  std::string key;
  uint32_t access_id = 0;
  uint16_t packet_num = 0;
  uint32_t filler = 0;
  size_t size = 0;
  bool end_marker = false;
};

class FakeSpeedTestAccessPoint {
 public:
  explicit FakeSpeedTestAccessPoint(SpeedTestScript script = {});
  ~FakeSpeedTestAccessPoint();

  bool Open(const std::string& host = "127.0.0.1");
  uint16_t port() const { return socket_.port(); }
  std::vector<SeenProbe> Probes() const;
  // Probes whose every reply has been sent.
  size_t Answered() const;
  // The address the probes came from; false before the first.
  bool Client(sockaddr_storage* out) const;

  // A reply of `command` as an access point writes it.
  static std::string Reply(uint16_t command, uint32_t sequence, const std::string& key,
                           uint32_t access_id, uint16_t count, uint32_t extra_wait_ms);

 private:
  void OnDatagram(UdpServerSocket& socket, const std::string& datagram, const sockaddr_storage& from);
  void Answer(UdpServerSocket& socket, const SeenProbe& probe, const sockaddr_storage& from);

  SpeedTestScript script_;
  mutable std::mutex mutex_;
  std::vector<SeenProbe> probes_;
  size_t answered_ = 0;
  sockaddr_storage client_{};
  bool have_client_ = false;
  UdpServerSocket socket_;
};

}  // namespace zomirel::test

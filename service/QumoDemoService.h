// One run of the local demo service: the information servers on a loopback
// address of the run's own (127.0.0.x) at the fixed signaling ports 8000,
// 8080 and 16285 and the configuration port 9000, one access server on the
// same address at a port the system picks, and the room directory that
// pushes user lists to the members. Every key is made afresh for the run:
// the key-agreement pair on Start, the demo account's token key table here.
// Nothing is recorded, so a run can last as long as the demo does.
//
// The run's service configuration names all of it; WriteConfig puts it into
// the run's own configuration folder (never the user's: the caller says
// where), readable by its owner only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/LoopbackAccessServer.h"
#include "service/LoopbackInfoServer.h"
#include "service/LoopbackRoomDirectory.h"

namespace zomirel::test {

class QumoDemoService {
 public:
  // Addresses tried before giving up: a port of the fixed set may be taken on
  // one loopback address by another program.
  static constexpr int kAddressAttempts = 24;

  struct Options {
    // A fixed 127.x.y.z address; empty draws one from 127.0.0.2-254.
    std::string host;
    // One-way delay of each member's path through the relay, media and
    // heartbeat replies alike; 0 for none. On loopback a round trip takes
    // less than a millisecond: with a delay the clients measure one.
    int64_t path_delay_ms = 0;
    int attempts = kAddressAttempts;
    // The simulated paths between every member and the media relay, one
    // per direction (none by default: loopback as it is); a path delay
    // above replaces their delays.
    NetworkSimulatorConfig up;
    NetworkSimulatorConfig down;
    // Whether the configuration reply gives the members' jitter buffers
    // the cache range below, or leaves them the range of their own.
    bool cache_config = true;
    // The floor of that range (ms); 0 gives kCacheMinMs. Benchmarks weigh
    // other floors with it.
    uint32_t cache_min_ms = 0;
  };

  // The cache range the configuration reply gives (ms). The floor is one
  // resend round on a conference path of about 50 ms round trip: a loss is
  // seen at the next packet (20 ms of audio later), asked for, and its copy
  // comes a round trip after that, about 70 ms behind the packet it stands
  // for, whichever leg lost it (the relay asks the sender at once for what
  // it lacks); 10 ms on top for the path's jitter. More would only add
  // delay to every packet for the few whose resend is lost again; less and
  // the resends come after their turn to play. On such a path the audio
  // buffers' own allowance for loss (a round trip and a packet, 70 ms) stays
  // below the floor, so the floor is what a lossy call holds. The ceiling
  // lets a bad path buy up to a second of smoothness.
  static constexpr uint32_t kCacheMinMs = 80;
  static constexpr uint32_t kCacheMaxMs = 1000;

  explicit QumoDemoService(Options options);
  QumoDemoService() : QumoDemoService(Options()) {}
  // Stops and joins every server.
  ~QumoDemoService();
  QumoDemoService(const QumoDemoService&) = delete;
  QumoDemoService& operator=(const QumoDemoService&) = delete;

  // Binds every socket and starts the threads. False, with nothing left
  // running and `*error` telling why, when no address tried took them all.
  bool Start(std::string* error);
  void Stop();

  const std::string& host() const { return host_; }
  uint16_t access_port() const;
  uint32_t sdk_app_id() const { return sdk_app_id_; }
  // The service configuration of this run (see platform/ServiceConfig.h and
  // the demo's account in app/QumoDemoServiceConfig.h).
  std::string ConfigText() const;
  // Writes ConfigText() to `dir`/service.json (dir made 0700 when missing,
  // the file 0600, replaced whole). False with `*error` set on failure.
  bool WriteConfig(const std::string& dir, std::string* error) const;

  LoopbackInfoServer& info() { return *info_; }
  LoopbackAccessServer& access() { return *access_; }

 private:
  bool StartOn(const std::string& host);

  Options options_;
  std::string host_;
  std::unique_ptr<LoopbackInfoServer> info_;
  std::unique_ptr<LoopbackAccessServer> access_;
  std::unique_ptr<LoopbackRoomDirectory> directory_;
  uint32_t sdk_app_id_ = 0;
  std::array<uint32_t, 8> key_table_ = {};
  uint32_t key_mask_ = 0;
};

}  // namespace zomirel::test

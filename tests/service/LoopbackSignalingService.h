// The information and access servers of the loopback service, set up for
// one client over real loopback UDP: information servers on private
// 127.x.y.z addresses (the defaults of the test environment, plus addresses
// the host name resolves to), access servers announced in the list reply
// and keyed from the tokens the information servers issue, and the service
// configuration of the test's home naming all of them. Runs in parallel
// never share a socket.
//
// Start installs the environment's resolver and configuration process-wide;
// the destructor takes them away again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/Wn_Server.h"
#include "service/LoopbackAccessServer.h"
#include "service/LoopbackInfoServer.h"
#include "tests/support/QuietWait.h"

namespace zomirel::test {

class LoopbackSignalingService {
 public:
  static constexpr const char* kHostName = "signal.loopback.test";
  static constexpr const char* kAccessSignature = "loopback-access-signature";

  struct Options {
    // Information servers listed as the environment's default addresses.
    size_t default_hosts = 2;
    // Information servers the host name resolves to.
    size_t name_hosts = 0;
    // Whether the host name's addresses are known before the entry (the
    // environment resolved them when it was chosen) or only come from the
    // client's own lookup during the entry.
    bool names_resolved_early = false;
    size_t access_servers = 1;
    uint32_t env = QumoEnv::kDebug;
    // More top-level members of the service configuration, as JSON text
    // without the braces ("\"play_config\": {...}"); empty for none.
    std::string extra_config;
  };

  explicit LoopbackSignalingService(Options options);
  ~LoopbackSignalingService();
  LoopbackSignalingService(const LoopbackSignalingService&) = delete;
  LoopbackSignalingService& operator=(const LoopbackSignalingService&) = delete;

  // Servers, configuration file and environment; false when any part could
  // not start.
  bool Start();

  LoopbackInfoServer& info() { return *info_; }
  LoopbackAccessServer& access(size_t index) { return *access_[index]; }
  size_t access_count() const { return access_.size(); }
  const std::vector<std::string>& default_hosts() const { return default_hosts_; }
  const std::vector<std::string>& name_hosts() const { return name_hosts_; }
  // The server record of an information host, as the client keeps it.
  static Wn_Server ServerOf(const std::string& host, uint32_t port);

  // What the host name resolves to from now on (numeric addresses).
  void SetResolverAnswer(std::vector<std::string> hosts);
  // Sets the list reply to announce these access servers.
  void AnnounceAccessServers(const std::vector<Wn_Server>& servers);

  // The servers' part of a wait for quiet: their sockets' work, and the
  // media relays' paths, which it moves on to the clock's reading first.
  void ReadWork(QuietWait::Round& round);

 private:
  bool StartServers();
  std::string ServiceConfigText() const;

  Options options_;
  std::vector<std::string> default_hosts_;
  std::vector<std::string> name_hosts_;
  std::vector<std::string> access_hosts_;
  std::unique_ptr<LoopbackInfoServer> info_;
  std::vector<std::unique_ptr<LoopbackAccessServer>> access_;

  std::mutex resolver_mutex_;
  std::vector<std::string> resolver_answer_;
};

}  // namespace zomirel::test

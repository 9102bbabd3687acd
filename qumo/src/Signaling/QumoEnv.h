// Which information servers the signaling client asks: the environment the
// application chose, its host name and default addresses, the signaling
// ports, and the addresses resolved from the host name in the background.
// Process-wide; the application picks the environment before a room is
// created and the signaling client reads these values at every room entry.
//
// Host names and addresses are deployment values and come from the service
// configuration ($XDG_CONFIG_HOME/qumo/service.json); nothing is built in:
//   "signaling.environments.<name>.host"       the information servers' host
//                                              name (text)
//   "signaling.environments.<name>.addresses"  the default addresses, numeric
//                                              IPv4 or IPv6 texts, in order
// with <name> one of "release", "debug", "uat", "ccc". The table the service
// publishes has two IPv4 addresses for release (tried in a random order),
// IPv6 then IPv4 for debug, two IPv6 then one IPv4 for uat and two IPv4 for
// ccc; the signaling client counts on that many (getDefaultIpCount).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

namespace platform {
class ServiceConfig;
}

class QumoEnv {
 public:
  enum : uint32_t { kRelease = 0, kDebug = 1, kUAT = 2, kCCC = 3 };

  // Name lookup: the addresses of `host` for `family` (AF_UNSPEC for any)
  // and `socktype`, with or without the address-configuration hint. 0, or
  // the resolver's (getaddrinfo) error code.
  using Resolver = std::function<int(const std::string& host, int family, int socktype,
                                     bool address_config_hint, std::vector<sockaddr_storage>* out)>;

  // Any code other than 1, 2 and 3 selects 0. A change of environment drops
  // the addresses resolved so far and resolves the new host name.
  static void setEnv(uint32_t code);
  static uint32_t getEnv();
  static std::string getEnvName();

  static std::string getSignalHostName();
  // The default addresses of the current environment, each on the first
  // signaling port with type 0.
  static std::vector<Wn_Server> getSignalDefaultIp();
  // 8000, 8080, 16285: every address is tried on each in turn.
  static const std::vector<uint32_t>& getSignalPorts();
  // 3 for UAT, 2 otherwise.
  static uint32_t getDefaultIpCount();

  // A copy of the host name's addresses when they were resolved in the
  // current environment; otherwise empty.
  static std::vector<Wn_Server> getResolvedSignalIps();
  // Resolves the current host name on the resolver thread. False (logged)
  // when the thread cannot be started.
  static bool PrepareDNS();

  // Clears `out`, then appends every address of `family` (AF_UNSPEC for
  // either) through toServer. 0, or the resolver's error code. When the
  // address-configuration hint leaves nothing (a host whose only configured
  // addresses are loopback ones), the name is looked up once more without it.
  static int resolveHost(const std::string& host, int family, int socktype,
                         std::vector<Wn_Server>* out);
  // IPv4 and IPv6 only: the address on the first signaling port with type 0.
  static bool toServer(const sockaddr* address, Wn_Server* out);

  // ---- seams ----
  // Null goes back to the system's getaddrinfo.
  static void SetResolver(Resolver resolver);
  // Null goes back to the configuration file current when a value is read.
  static void SetServiceConfig(std::shared_ptr<const platform::ServiceConfig> config);
  // Stops and joins the resolver thread (the next PrepareDNS starts a new
  // one). Called at shutdown; a lookup under way is waited for.
  static void StopResolver();
  // True once no resolution is queued or running; false after `limit`.
  static bool WaitForResolverIdle(std::chrono::milliseconds limit);
  // Environment 0 with nothing resolved, as a fresh process starts; the
  // resolver thread is stopped first.
  static void ResetForTesting();
};

}  // namespace zomirel

// Where the data-report collector is. The service owns these values, so they
// come from the service configuration ($XDG_CONFIG_HOME/qumo/service.json):
//
//   "datareport.host"                collector host name, looked up at each
//                                    resolution (only its first 10 addresses)
//   "datareport.fallback_addresses"  array of up to four numeric IPv4
//                                    addresses tried after the host's
//   "datareport.port"                TCP port, 1 to 65535 (default 20166)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zomirel {

namespace platform {
class ServiceConfig;
}

class DataReportCollectorConfig {
 public:
  static constexpr uint16_t kDefaultPort = 20166;
  static constexpr size_t kMaxHostAddresses = 10;
  static constexpr size_t kMaxFallbackAddresses = 4;

  // Values missing or out of range fall back (and are logged).
  static DataReportCollectorConfig FromServiceConfig(const platform::ServiceConfig& config);
  // From the configuration current now.
  static DataReportCollectorConfig Current();

  // Numeric addresses in the order the channel tries them: the host's, then
  // those of the fallbacks. Empty when nothing resolves.
  std::vector<std::string> ResolveAddresses() const;

  std::string host;
  std::vector<std::string> fallback_addresses;
  uint16_t port = kDefaultPort;
};

}  // namespace zomirel

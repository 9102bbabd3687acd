/*
 * Checks how the collector settings are read from JSON text and in what order the addresses come
 * out. Reading is tested with good, missing and out-of-range values, resolution with a table that
 * replaces the name resolver while a test runs. The addresses and names are ones reserved for
 * documentation and testing, so no real host is involved.
 */
#include "basic/datareport/DataReportCollectorConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "basic/networks/zog_connect_util.h"
#include "basic/utils/zog_logger.h"
#include "platform/ServiceConfig.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace data_report_collector_config_test {

// Builds a resolver result from numeric text. A colon occurs in IPv6 text but not in dotted IPv4,
// so it picks the family, and the length has to match the structure filled in.
ZoSResolvedAddress Address(const std::string& text) {
  ZoSResolvedAddress result;
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    result.family = AF_INET6;
    result.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    result.family = AF_INET;
    result.length = sizeof(sockaddr_in);
  }
  return result;
}

// Answers from a table instead of asking a name server.
class ScopedResolver {
 public:
  // Installing the table hands back the resolver it replaces, which is kept in previous_. The
  // lambda holds its own copy of the table, so it does not depend on the constructor's argument.
  explicit ScopedResolver(std::map<std::string, std::vector<std::string>> table)
      : previous_(zog_set_name_resolver(
            [table](const std::string& host, std::vector<ZoSResolvedAddress>* results) {
              auto it = table.find(host);
              // A name outside the table gets a non-zero result, the way a failed lookup is told
              // apart from an empty answer.
              if (it == table.end()) return -2;
              for (const std::string& text : it->second) results->push_back(Address(text));
              return 0;
            })) {}
  // Puts the earlier resolver back, so the table does not leak into later tests.
  ~ScopedResolver() { zog_set_name_resolver(previous_); }

 private:
  ZoNameResolver previous_;
};

TEST(DataReportCollectorConfigTest, ReadsHostFallbacksAndPort) {
  test::LogCapture log;
  auto config = platform::ServiceConfig::FromText(
      R"({"datareport": {"host": "collector.test", "port": 21000,
          "fallback_addresses": ["192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"]}})");
  const auto collector = DataReportCollectorConfig::FromServiceConfig(*config);
  EXPECT_EQ("collector.test", collector.host);
  EXPECT_EQ(21000, collector.port);
  // Five fallbacks are configured and the first four survive, in their order.
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}),
            collector.fallback_addresses);

  // No port, one below the range, one just above it and one that is not a number: each must end at
  // the default 20166.
  for (const char* text : {R"({})", R"({"datareport": {"port": 0}})",
                           R"({"datareport": {"port": 65536}})", R"({"datareport": {"port": "x"}})"}) {
    SCOPED_TRACE(text);
    const auto defaults =
        DataReportCollectorConfig::FromServiceConfig(*platform::ServiceConfig::FromText(text));
    EXPECT_EQ(20166, defaults.port);
    EXPECT_TRUE(defaults.host.empty());
  }
  // None of these texts names a host or a fallback, which is what triggers this warning.
  EXPECT_TRUE(log.Contains("no collector configured"));
}

TEST(DataReportCollectorConfigTest, HostAddressesComeBeforeTheFallbacks) {
  ScopedResolver resolver({{"collector.test", {"198.51.100.1", "2001:db8::7"}},
                           {"192.0.2.1", {"192.0.2.1"}},
                           {"192.0.2.2", {"192.0.2.2"}}});
  DataReportCollectorConfig config;
  config.host = "collector.test";
  // The middle name is missing from the table, so it must drop out without stopping the fallback
  // after it.
  config.fallback_addresses = {"192.0.2.1", "no.such.test", "192.0.2.2"};
  // Each of the host's addresses is put in front of the list.
  EXPECT_EQ((std::vector<std::string>{"2001:db8::7", "198.51.100.1", "192.0.2.1", "192.0.2.2"}),
            config.ResolveAddresses());

  // With the host unresolvable, the fallbacks alone make up the list.
  config.host = "gone.test";
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), config.ResolveAddresses());
  config.fallback_addresses.clear();
  // An unresolvable host and no fallbacks give an empty list, not an error.
  EXPECT_TRUE(config.ResolveAddresses().empty());
}

}  // namespace
}  // namespace zomirel

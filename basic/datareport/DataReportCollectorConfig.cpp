/*
 * Turns service configuration values into a collector host, port and fallback list, and later into
 * numeric addresses to connect to. Reading trims or replaces unusable values with a warning
 * instead of failing, so a caller gets a result in either case. Name lookup is kept apart in
 * ResolveAddresses, which sends the host and the fallbacks through the same helper and joins the
 * results in the order they are to be tried.
 */
#include "basic/datareport/DataReportCollectorConfig.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "basic/networks/zog_connect_util.h"
#include "basic/utils/zog_logger.h"
#include "platform/ServiceConfig.h"

namespace zomirel {
namespace {

constexpr char kHostKey[] = "datareport.host";
constexpr char kFallbackKey[] = "datareport.fallback_addresses";
constexpr char kPortKey[] = "datareport.port";
// zog_resolve_url_host wants a URL; only its host part is looked at.
constexpr char kLookupScheme[] = "tcp://";

// Every address `name` resolves to, as numeric text, at most `limit`.
std::vector<std::string> NumericAddresses(const std::string& name, size_t limit) {
  std::vector<std::string> found;
  if (name.empty()) return found;
  std::vector<sockaddr_storage> slots(limit);
  // A length of 0 marks a slot that was not filled, which the loop below relies on.
  std::vector<uint32_t> lengths(limit, 0);
  // Goes in as the number of slots and afterwards bounds the loop over the results.
  int count = static_cast<int>(limit);
  const std::string url = kLookupScheme + name;
  if (zog_resolve_url_host(url.c_str(), slots.data(), lengths.data(), &count) != 0) {
    ZOC_LOGW("【DR】collector address %s does not resolve", name.c_str());
    return found;
  }
  for (int i = 0; i < count; ++i) {
    // A result of another family left its slot unwritten.
    if (lengths[i] == 0) continue;
    char text[NI_MAXHOST];
    // NI_NUMERICHOST asks for the address as digits, not for a host name. An address that cannot
    // be turned into text is left out and the rest still count.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&slots[i]), lengths[i], text, sizeof(text),
                    nullptr, 0, NI_NUMERICHOST) == 0) {
      found.emplace_back(text);
    }
  }
  return found;
}

}  // namespace

DataReportCollectorConfig DataReportCollectorConfig::FromServiceConfig(
    const platform::ServiceConfig& config) {
  DataReportCollectorConfig result;
  result.host = config.GetString(kHostKey);
  result.fallback_addresses = config.GetStringList(kFallbackKey);
  if (result.fallback_addresses.size() > kMaxFallbackAddresses) {
    // Logged before the resize, while the size is still the configured one.
    ZOC_LOGW("【DR】%s lists %u addresses; the first %u are used", kFallbackKey,
             static_cast<unsigned>(result.fallback_addresses.size()),
             static_cast<unsigned>(kMaxFallbackAddresses));
    result.fallback_addresses.resize(kMaxFallbackAddresses);
  }
  const int64_t port = config.GetInt(kPortKey, kDefaultPort);
  // The check is made on the 64-bit value, before narrowing: 65536 cast to uint16_t would become
  // 0. A refused value leaves result.port at its default.
  if (port < 1 || port > 65535) {
    ZOC_LOGW("【DR】%s %lld is not a port; %u is used", kPortKey, static_cast<long long>(port),
             static_cast<unsigned>(kDefaultPort));
  } else {
    result.port = static_cast<uint16_t>(port);
  }
  // This is a warning and not an error; the result is still returned, and its ResolveAddresses
  // gives an empty list.
  if (result.host.empty() && result.fallback_addresses.empty()) {
    ZOC_LOGW("【DR】no collector configured (%s, %s): data reports stay in the send cache",
             kHostKey, kFallbackKey);
  }
  return result;
}

// The TCP channel's default dependencies take the port from here once, but call this again for
// each address resolution.
DataReportCollectorConfig DataReportCollectorConfig::Current() {
  return FromServiceConfig(*platform::ServiceConfig::Current());
}

std::vector<std::string> DataReportCollectorConfig::ResolveAddresses() const {
  std::vector<std::string> addresses;
  // Each of the host's addresses goes in at the front, ahead of the fallbacks.
  for (const std::string& address : NumericAddresses(host, kMaxHostAddresses)) {
    // Inserting at the front reverses the lookup order: results A, B end up as B, A.
    addresses.insert(addresses.begin(), address);
  }
  for (const std::string& fallback : fallback_addresses) {
    // A fallback passes through the lookup too, so one that does not resolve adds nothing and the
    // next is still tried. Fallbacks keep their configured order.
    const std::vector<std::string> found = NumericAddresses(fallback, kMaxHostAddresses);
    addresses.insert(addresses.end(), found.begin(), found.end());
  }
  return addresses;
}

}  // namespace zomirel

/*
 * Gathers device, network and application details as ordered name/value text, and copies fresh
 * UUID text into a caller's buffer; neither function keeps state of its own between calls.
 */
#include "basic/datareport/zo_dr_platform.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "platform/AppInfo.h"
#include "platform/Uuid.h"

namespace {

// The collector keys its platform on this text, whatever system we run on.
constexpr const char kPlatformName[] = "8MAC";

}  // namespace

std::vector<std::pair<std::string, std::string>> zoPlatformCommonValues() {
  using zomirel::ZoCSimulateIDFA;
  using zomirel::ZoCSystemUtil;
  std::vector<std::pair<std::string, std::string>> values;
  values.emplace_back("platform", kPlatformName);
  values.emplace_back("dev_type", ZoCSystemUtil::getDeviceName());
  // Only type 1 gives "1"; every other value, such as 0 or 2, gives "0".
  values.emplace_back("net_type", ZoCSystemUtil::getNetworkType() == 1 ? "1" : "0");
  // Held in a local so that dev_id and the dev_uuid made from it agree within one record.
  const std::string device_id = ZoCSimulateIDFA::createSimulateIDFA();
  values.emplace_back("dev_id", device_id);
  values.emplace_back("dev_uuid", ZoCSimulateIDFA::createDevUUID(device_id));
  values.emplace_back("app_name",
                      zomirel::platform::ApplicationName() + ":" + zomirel::platform::BundleId());
  values.emplace_back("sys_version", ZoCSystemUtil::getSystemVersion());
  return values;
}

int zoPlatformCreateToken(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string token = zomirel::platform::NewUuidString();
  // The check above keeps size positive; cast from a negative, it would turn huge and min would
  // pick the whole token. Size 16 copies 16 characters, size 64 copies 36.
  const size_t count = std::min(static_cast<size_t>(size), token.size());
  memcpy(buffer, token.data(), count);
  return static_cast<int>(count);
}

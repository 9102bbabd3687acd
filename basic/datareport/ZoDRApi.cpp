#include "basic/datareport/ZoDRApi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "basic/datareport/monitor_api.h"
#include "basic/datareport/zo_dr_api.h"
#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_logger.h"
#include "platform/AppInfo.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"

namespace {

// The collector keys its platform on this text, whatever system we run on.
constexpr const char kPlatformName[] = "8MAC";

}  // namespace

void zoPlatformSetCommonValues() {
  using zomirel::ZoCSimulateIDFA;
  using zomirel::ZoCSystemUtil;
  zoSetCommonValue("platform", kPlatformName);
  zoSetCommonValue("dev_type", ZoCSystemUtil::getDeviceName().c_str());
  zoSetCommonValue("net_type", ZoCSystemUtil::getNetworkType() == 1 ? "1" : "0");
  const std::string device_id = ZoCSimulateIDFA::createSimulateIDFA();
  zoSetCommonValue("dev_id", device_id.c_str());
  zoSetCommonValue("dev_uuid", ZoCSimulateIDFA::createDevUUID(device_id).c_str());
  const std::string app_name =
      zomirel::platform::ApplicationName() + ":" + zomirel::platform::BundleId();
  zoSetCommonValue("app_name", app_name.c_str());
  zoSetCommonValue("sys_version", ZoCSystemUtil::getSystemVersion().c_str());
}

int zoPlatformCreateToken(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string token = zomirel::platform::NewUuidString();
  const size_t count = std::min(static_cast<size_t>(size), token.size());
  memcpy(buffer, token.data(), count);
  return static_cast<int>(count);
}

namespace zomirel {

std::string ZoDRApi::DeviceModelName() { return ZoCSystemUtil::getDeviceName(); }

void ZoDRApi::SetAppVersion(const std::string& version) {
  zoSetCommonValue("app_version", version.c_str());
}

std::string ZoDRApi::CreateToken() {
  char buffer[512] = {};
  const int copied = zoCreateToken(buffer, static_cast<int>(sizeof(buffer)));
  return std::string(buffer, static_cast<size_t>(std::max(copied, 0)));
}

void ZoDRApi::InitReportEvent(const std::string& token, int32_t command_id, int32_t module_id,
                              const ZoExtInfo& info) {
  const ZoSExtInfo record = info.ToRecord();
  zoInitReportEvent(token.c_str(), command_id, module_id, record);
}

void ZoDRApi::SetCommonValue(const std::string& key, const std::string& value) {
  zoSetCommonValue(key.c_str(), value.c_str());
}

void ZoDRApi::SetEventValue(const std::string& token, int32_t command_id, const std::string& key,
                            const std::string& value) {
  zoSetEventValue(token.c_str(), command_id, key.c_str(), value.c_str());
}

void ZoDRApi::SetEventIntValue(const std::string& token, int32_t command_id,
                               const std::string& key, int64_t value) {
  SetEventValue(token, command_id, key, std::to_string(value));
}

void ZoDRApi::ReportEvent(const std::string& token, int32_t command_id) {
  zoReportEvent(token.c_str(), command_id, false);
}

void ZoDRApi::ReportEvent40003(const std::string& stream_url, int32_t code, int32_t subcode,
                               const std::string& description, const std::string& more_msg) {
  zoReportEvent40003(stream_url.c_str(), code, subcode, "", description.c_str(),
                     more_msg.c_str());
}

void ZoDRApi::ReportAVRoomEvent40003(int32_t sdkappid, uint64_t user_id,
                                     const std::optional<std::string>& room_name, int32_t code,
                                     int32_t subcode, const std::string& description,
                                     const std::string& more_msg) {
  if (sdkappid == 0 || !room_name.has_value()) return;
  zoReportAVRoomEvent40003(static_cast<uint32_t>(sdkappid), user_id, room_name->c_str(), code,
                           subcode, description.c_str(), more_msg.c_str());
}

uint32_t ZoDRApi::GetStatusReportInterval() { return zoGetStatusReportInterval(); }

void ZoDRApi::zoReportDAU(int32_t event_id) { ::zoReportDAU(event_id, 0, ""); }

void ZoDRApi::zoReportDAU(int32_t event_id, int32_t err_code, const std::string& err_info) {
  ::zoReportDAU(event_id, err_code, err_info.c_str());
}

void ZoDRApi::initCrashReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::UserDefaults& defaults = platform::UserDefaults::Standard();
    std::map<std::string, std::string> info = defaults.GetStringMap(kCrashReportInfoKey);
    info[kCrashReportSdkEntry] = zomirel_sdk_version();
    if (!defaults.SetStringMap(kCrashReportInfoKey, info)) {
      ZOC_LOGE("crash report information could not be stored");
    }
  });
}

}  // namespace zomirel

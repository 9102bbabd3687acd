/*
 * Turns std::string arguments into the C texts that the data-report functions take. A caller
 * obtains a token from CreateToken, opens an event with InitReportEvent, adds values and ends with
 * ReportEvent, passing the same token and command id each time, as the class keeps neither. The
 * 40003 and DAU calls need no token. Apart from the reports, initCrashReport adds the SDK version
 * to a map in the user defaults.
 */
#include "basic/datareport/ZoDRApi.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "basic/datareport/monitor_api.h"
#include "basic/datareport/zo_dr_api.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_logger.h"
#include "platform/UserDefaults.h"

namespace zomirel {

std::string ZoDRApi::DeviceModelName() { return ZoCSystemUtil::getDeviceName(); }

void ZoDRApi::SetAppVersion(const std::string& version) {
  zoSetCommonValue("app_version", version.c_str());
}

std::string ZoDRApi::CreateToken() {
  char buffer[512] = {};
  const int copied = zoCreateToken(buffer, static_cast<int>(sizeof(buffer)));
  // The returned count sets the length; a negative one is raised to 0 and gives an empty token
  // instead of a huge size_t.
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
  // Sent as decimal text by way of SetEventValue, so 1LL << 40 arrives as "1099511627776".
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
  // A missing name stops the report, but an empty one has a value and goes through.
  if (sdkappid == 0 || !room_name.has_value()) return;
  zoReportAVRoomEvent40003(static_cast<uint32_t>(sdkappid), user_id, room_name->c_str(), code,
                           subcode, description.c_str(), more_msg.c_str());
}

uint32_t ZoDRApi::GetStatusReportInterval() { return zoGetStatusReportInterval(); }

// The leading :: is needed: inside the class the plain name finds the members and not the global
// function.
void ZoDRApi::zoReportDAU(int32_t event_id) { ::zoReportDAU(event_id, 0, ""); }

void ZoDRApi::zoReportDAU(int32_t event_id, int32_t err_code, const std::string& err_info) {
  ::zoReportDAU(event_id, err_code, err_info.c_str());
}

void ZoDRApi::initCrashReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::UserDefaults& defaults = platform::UserDefaults::Standard();
    // The whole map is read, changed and written back, so entries of other SDKs survive.
    std::map<std::string, std::string> info = defaults.GetStringMap(kCrashReportInfoKey);
    info[kCrashReportSdkEntry] = zomirel_sdk_version();
    // A failed store is only logged; the once flag is then used up, so the process does not try
    // again.
    if (!defaults.SetStringMap(kCrashReportInfoKey, info)) {
      ZOC_LOGE("crash report information could not be stored");
    }
  });
}

}  // namespace zomirel

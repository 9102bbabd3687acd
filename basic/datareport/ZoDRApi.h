// The data report for object-style callers, and what the data-report
// functions draw from the platform: common values and event tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "basic/datareport/ZoExtInfo.h"

// Sets "platform", "dev_type", "net_type", "dev_id", "dev_uuid", "app_name"
// and "sys_version" as common values, in that order.
void zoPlatformSetCommonValues();
// Copies the first min(size, 36) characters of a new token into `buffer`,
// without a terminator, and returns the count; 0 for no buffer or size <= 0.
int zoPlatformCreateToken(char* buffer, int size);

namespace zomirel {

class ZoDRApi {
 public:
  ZoDRApi() = delete;

  // User-defaults entry of the crash reporter's SDK information, and this
  // SDK's key inside it.
  static constexpr const char* kCrashReportInfoKey = "__QUMO_CRASH_REPORT_SDK_INFO__";
  static constexpr const char* kCrashReportSdkEntry = "Qumo";

  static std::string DeviceModelName();
  static void SetAppVersion(const std::string& version);
  static std::string CreateToken();
  static void InitReportEvent(const std::string& token, int32_t command_id, int32_t module_id,
                              const ZoExtInfo& info);
  static void SetCommonValue(const std::string& key, const std::string& value);
  static void SetEventValue(const std::string& token, int32_t command_id, const std::string& key,
                            const std::string& value);
  static void SetEventIntValue(const std::string& token, int32_t command_id,
                               const std::string& key, int64_t value);
  // Not reliable.
  static void ReportEvent(const std::string& token, int32_t command_id);
  static void ReportEvent40003(const std::string& stream_url, int32_t code, int32_t subcode,
                               const std::string& description, const std::string& more_msg);
  // Sends nothing for an SDK app id of 0 or without a room name.
  static void ReportAVRoomEvent40003(int32_t sdkappid, uint64_t user_id,
                                     const std::optional<std::string>& room_name, int32_t code,
                                     int32_t subcode, const std::string& description,
                                     const std::string& more_msg);
  static uint32_t GetStatusReportInterval();
  static void zoReportDAU(int32_t event_id);
  static void zoReportDAU(int32_t event_id, int32_t err_code, const std::string& err_info);
  // Writes the SDK version into the crash reporter's information, once per
  // process.
  static void initCrashReport();
};

}  // namespace zomirel

// The data report for object-style callers, over the data-report functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "basic/datareport/ZoExtInfo.h"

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

// The plain functions through which the engine reports events to the
// data-report collector: an event record is started, filled and sent through
// the process-wide CZoDataReportBase. Every function may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>

// An event's extra information as the platform side hands it over.
struct ZoSExtInfo {
  char command_id_comm[256] = {};  // the common value "event_comm"
  char url[2048] = {};             // "str_stream_url"; its last segment names the stream
  bool report_common = true;       // false sends only the event's own values
  bool report_status = false;
  uint32_t report_time = 0;  // seconds since 1970 UTC; 0 means "when sent"
};

// Fixed ids of the ready-made reports.
inline constexpr int32_t kZoDRDauCommandId = 49999;
inline constexpr int32_t kZoDROnlineLogCommandId = 40003;
inline constexpr int32_t kZoDRReportModuleId = 1004;

// Sets the platform's common values (see zo_dr_platform.h) with
// zoSetCommonValue, in their order.
void zoPlatformSetCommonValues();
// Refreshes the platform's common values, then starts the record of
// (token, command id) with the module id and the extra information.
void zoInitReportEvent(const char* token, int32_t command_id, int32_t module_id,
                       const ZoSExtInfo& info);
// The first "dev_uuid" given is remembered for the online-log reports.
void zoSetCommonValue(const char* key, const char* value);
void zoSetEventValue(const char* token, int32_t command_id, const char* key, const char* value);
void zoSetEventIntValue(const char* token, int32_t command_id, const char* key, int64_t value);
void zoReportEvent(const char* token, int32_t command_id, bool reliable);
// Milliseconds between status reports, as the collector last asked.
uint32_t zoGetStatusReportInterval();
// Copies a new token into `buffer` (no terminator) and returns the count.
int zoCreateToken(char* buffer, int size);

// Daily-active-use report; a null `err_info` leaves "err_info" out.
void zoReportDAU(int32_t event_id, int32_t err_code, const char* err_info);
void zoReportDAU(int32_t event_id);
// An online-log line as a reliable event 40003; `timestamp_ms` 0 means now.
void zoReportOnlineLog(const char* user_id, uint32_t sdkappid, const char* room_id,
                       int32_t error_code, const char* error_msg, const char* more_msg,
                       int32_t subcode, uint64_t timestamp_ms);
// A stream's error as event 40003.
void zoReportEvent40003(const char* stream_url, int32_t error_code, int32_t subcode,
                        const char* user_id, const char* error_msg, const char* more_msg);
// A room's error as event 40003; the stream name is "<sdkappid>_<user id>".
void zoReportAVRoomEvent40003(uint32_t sdkappid, uint64_t user_id, const char* room_name,
                              int32_t error_code, int32_t subcode, const char* error_msg,
                              const char* more_msg);

// The device id remembered from the first "dev_uuid"; empty before.
std::string zoRememberedDevUuid();
// Forgets the remembered device id, as a new process would start.
void zoResetRememberedDevUuidForTesting();

/*
 * Turns engine calls into event records held by the process-wide CZoDataReportBase, where token
 * and command id together name a record. A ready-made report makes a token, starts the record
 * through zoInitReportEvent, sets its values as text and finishes with zoReportEvent, using the
 * same token and command id throughout. Common values belong to the process rather than to one
 * record, and starting a record updates them. The only state kept here is the first device id
 * seen, which has its own mutex.
 */
#include "basic/datareport/zo_dr_api.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "basic/datareport/monitor_api.h"
#include "basic/datareport/zo_dr_base.h"
#include "basic/datareport/zo_dr_datatime.h"
#include "basic/datareport/zo_dr_platform.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"

namespace {

using zomirel::CZoDataReportBase;

constexpr size_t kTokenBufferSize = 512;
// Counted in bytes and applied to "str_userid" alone: a 200-character id is cut to 127 there,
// while the online log's "str_stream_url" still carries all 200.
constexpr size_t kMaxUserIdLength = 127;
// Only the room URL's last segment reaches the collector (as the stream
// name); the rest belongs to the service and comes from its configuration.
constexpr const char kRoomUrlConfigPath[] = "datareport.room_url";

// `mutex` guards `dev_uuid`; an empty `dev_uuid` means that none has been remembered yet.
struct RememberedDevice {
  std::mutex mutex;
  std::string dev_uuid;
};

// The object is allocated once and never deleted, so it stays usable for threads or static
// destructors that still report while the process exits. Initialisation of the local static is
// thread-safe.
RememberedDevice& Remembered() {
  static RememberedDevice* remembered = new RememberedDevice();
  return *remembered;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies at most size-1 bytes and keeps the field zero-terminated.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // Zeroing the whole field first supplies the terminator, since the copy below never reaches the
  // last byte: a 3000-byte URL leaves 2047 bytes in the 2048-byte `url`.
  memset(field, 0, N);
  memcpy(field, text.data(), std::min(text.size(), N - 1));
}

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // A caller may have filled the field to its last byte without a terminator, so the search for
  // the end is bounded by N.
  return std::string(field, strnlen(field, N));
}

std::string NewToken() {
  char buffer[kTokenBufferSize] = {};
  const int copied = zoCreateToken(buffer, static_cast<int>(sizeof(buffer)));
  // The token comes back without a terminator, so the returned count sets the length. A negative
  // count is raised to 0 before the cast, which would otherwise turn it into a huge size.
  return std::string(buffer, static_cast<size_t>(std::max(copied, 0)));
}

void SetValue(const std::string& token, int32_t command_id, const char* key,
              const std::string& value) {
  // The value travels as a C string, so text after an embedded zero byte is not passed on.
  zoSetEventValue(token.c_str(), command_id, key, value.c_str());
}

// The values of every event 40003; "dev_uuid" only when one is given (the
// room error report has none).
void FillEvent40003(const std::string& token, uint64_t timestamp_ms, int32_t error_code,
                    const char* error_msg, const char* more_msg, int32_t subcode,
                    const std::string& user_id, const std::string& sdkappid,
                    const std::string& room_id, const std::string* dev_uuid) {
  const int32_t command = kZoDROnlineLogCommandId;
  // The number and the formatted text below come from the same `timestamp_ms`, so the two always
  // name the same moment.
  SetValue(token, command, "u64_timestamp", std::to_string(timestamp_ms));
  SetValue(token, command, "datatime", zof_dr_format_datatime(timestamp_ms));
  SetValue(token, command, "u32_error_code", std::to_string(error_code));
  SetValue(token, command, "str_error_msg", OrEmpty(error_msg));
  SetValue(token, command, "str_msg_more", OrEmpty(more_msg));
  SetValue(token, command, "u32_subcode", std::to_string(subcode));
  SetValue(token, command, "str_userid", user_id.substr(0, kMaxUserIdLength));
  SetValue(token, command, "u32_sdkappid", sdkappid);
  SetValue(token, command, "str_roomid", room_id);
  // A null pointer leaves the key out, whereas a pointer to an empty string still sets "dev_uuid"
  // with empty text.
  if (dev_uuid != nullptr) SetValue(token, command, "dev_uuid", *dev_uuid);
}

// Returns the token because the caller needs it to fill and send the record. With `report_common`
// off, the packet carries only the values set on the event itself.
std::string StartEvent40003(const std::string& url) {
  const std::string token = NewToken();
  ZoSExtInfo info;
  CopyField(info.url, url);
  info.report_common = false;
  zoInitReportEvent(token.c_str(), kZoDROnlineLogCommandId, kZoDRReportModuleId, info);
  return token;
}

}  // namespace

void zoPlatformSetCommonValues() {
  for (const auto& [key, value] : zoPlatformCommonValues()) {
    zoSetCommonValue(key.c_str(), value.c_str());
  }
}

void zoInitReportEvent(const char* token, int32_t command_id, int32_t module_id,
                       const ZoSExtInfo& info) {
  // Must come before the SetValue calls, which build a std::string from the token; doing that with
  // a null pointer is undefined.
  if (token == nullptr) {
    ZOC_LOGE("【DR】event %d started without a token", command_id);
    return;
  }
  zoPlatformSetCommonValues();
  SetValue(token, command_id, "u32_module_id", std::to_string(module_id));
  zoSetEventValue(token, command_id, "str_stream_url", FieldText(info.url).c_str());
  // Only departures from the defaults are written: "no" for common values, "yes" for a status
  // report, and a time when it is not 0.
  if (!info.report_common) zoSetEventValue(token, command_id, "report_common", "no");
  if (info.report_status) zoSetEventValue(token, command_id, "report_status", "yes");
  if (info.report_time != 0) {
    SetValue(token, command_id, "report_datatime", std::to_string(info.report_time));
  }
  // This is a process-wide value, so each started event replaces the one before; a 40003 event,
  // which leaves the field empty, passes empty text.
  zoSetCommonValue("event_comm", FieldText(info.command_id_comm).c_str());
  zoSetCommonValue("sdk_version", zomirel_sdk_version());
  zoSetCommonValue("sdk_id", std::to_string(zomirel_sdk_id()).c_str());
}

void zoSetCommonValue(const char* key, const char* value) {
  // strcmp needs both checks to keep null away from it and from the string assignment. A null key
  // or value still goes on to the base below.
  if (key != nullptr && value != nullptr && strcmp(key, "dev_uuid") == 0) {
    RememberedDevice& remembered = Remembered();
    std::lock_guard<std::mutex> lock(remembered.mutex);
    // An empty value does not count as the first one: after "" and then "a", the remembered id is
    // "a". The lock ends with this block, so it is not held during the call into the base.
    if (remembered.dev_uuid.empty()) remembered.dev_uuid = value;
  }
  CZoDataReportBase::GetInstance().SetCommonValue(key, value);
}

void zoSetEventValue(const char* token, int32_t command_id, const char* key, const char* value) {
  CZoDataReportBase::GetInstance().SetEventValue(token, command_id, key, value);
}

void zoSetEventIntValue(const char* token, int32_t command_id, const char* key, int64_t value) {
  zoSetEventValue(token, command_id, key, std::to_string(value).c_str());
}

void zoReportEvent(const char* token, int32_t command_id, bool reliable) {
  CZoDataReportBase::GetInstance().ReportEvtGenaral(token, command_id, reliable);
}

uint32_t zoGetStatusReportInterval() {
  return CZoDataReportBase::GetInstance().GetStatusReportInterval();
}

int zoCreateToken(char* buffer, int size) { return zoPlatformCreateToken(buffer, size); }

void zoReportDAU(int32_t event_id, int32_t err_code, const char* err_info) {
  const std::string token = NewToken();
  ZoSExtInfo info;
  CopyField(info.command_id_comm, "DAU");
  info.report_common = true;
  info.report_status = false;
  zoInitReportEvent(token.c_str(), kZoDRDauCommandId, kZoDRReportModuleId, info);
  SetValue(token, kZoDRDauCommandId, "event_id", std::to_string(event_id));
  SetValue(token, kZoDRDauCommandId, "err_code", std::to_string(err_code));
  // Empty text differs from null here: "" is still sent as an "err_info" entry.
  if (err_info != nullptr) SetValue(token, kZoDRDauCommandId, "err_info", err_info);
  SetValue(token, kZoDRDauCommandId, "ext", "");
  zoReportEvent(token.c_str(), kZoDRDauCommandId, false);
  ZOC_LOGD("【DR】DAU report, eventid=%d, errCode=%d, token=%s", event_id, err_code,
           token.c_str());
}

void zoReportDAU(int32_t event_id) { zoReportDAU(event_id, 0, nullptr); }

void zoReportOnlineLog(const char* user_id, uint32_t sdkappid, const char* room_id,
                       int32_t error_code, const char* error_msg, const char* more_msg,
                       int32_t subcode, uint64_t timestamp_ms) {
  const std::string user(OrEmpty(user_id));
  // The user id takes the place of the stream URL. An id without a slash, such as "user_a", yields
  // an empty stream name in the packet head.
  const std::string token = StartEvent40003(user);
  const uint64_t when = timestamp_ms != 0 ? timestamp_ms : zof_getutctick();
  // Read after StartEvent40003, because the platform refresh made there can supply the first
  // device id. Read earlier, the first report of a process could go out with an empty one.
  const std::string dev_uuid = zoRememberedDevUuid();
  FillEvent40003(token, when, error_code, error_msg, more_msg, subcode, user,
                 std::to_string(sdkappid), OrEmpty(room_id), &dev_uuid);
  zoReportEvent(token.c_str(), kZoDROnlineLogCommandId, true);
}

void zoReportEvent40003(const char* stream_url, int32_t error_code, int32_t subcode,
                        const char* user_id, const char* error_msg, const char* more_msg) {
  const std::string token = StartEvent40003(OrEmpty(stream_url));
  const std::string dev_uuid = zoRememberedDevUuid();
  // This report is given no app id or room, so it sends "0" and empty text to keep the same set of
  // keys as the online log.
  FillEvent40003(token, zof_getutctick(), error_code, error_msg, more_msg, subcode,
                 OrEmpty(user_id), "0", "", &dev_uuid);
  zoReportEvent(token.c_str(), kZoDROnlineLogCommandId, false);
}

void zoReportAVRoomEvent40003(uint32_t sdkappid, uint64_t user_id, const char* room_name,
                              int32_t error_code, int32_t subcode, const char* error_msg,
                              const char* more_msg) {
  const std::string user = std::to_string(user_id);
  std::string url = zomirel::platform::ServiceConfig::Current()->GetString(kRoomUrlConfigPath);
  if (url.empty() || url.back() != '/') url.push_back('/');
  url += std::to_string(sdkappid) + "_" + user;
  const std::string token = StartEvent40003(url);
  FillEvent40003(token, zof_getutctick(), error_code, error_msg, more_msg, subcode, user,
                 std::to_string(sdkappid), OrEmpty(room_name), nullptr);
  zoReportEvent(token.c_str(), kZoDROnlineLogCommandId, false);
}

std::string zoRememberedDevUuid() {
  RememberedDevice& remembered = Remembered();
  std::lock_guard<std::mutex> lock(remembered.mutex);
  // The copy is made while the lock is held, so the caller's string is unaffected by later
  // changes.
  return remembered.dev_uuid;
}

void zoResetRememberedDevUuidForTesting() {
  RememberedDevice& remembered = Remembered();
  std::lock_guard<std::mutex> lock(remembered.mutex);
  // Clears only the remembered copy; a "dev_uuid" already set as a common value in the base stays
  // there.
  remembered.dev_uuid.clear();
}

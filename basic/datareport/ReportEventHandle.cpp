/*
 * Fills and sends one data-report event through the zo* functions. Either constructor fixes the
 * token and command id and opens the event with them; the event setters and ReportEvent then pass
 * the same pair on. Common values are set without the pair.
 */
#include "basic/datareport/ReportEventHandle.h"

#include <cstring>

namespace zomirel {

ReportEventHandle::ReportEventHandle(uint32_t command_id, int32_t module_id,
                                     const ZoSExtInfo& info)
    : command_id_(command_id) {
  // One byte short of the buffer, so the token stays zero-terminated.
  zoCreateToken(token_, static_cast<int>(sizeof(token_) - 1));
  zoInitReportEvent(token_, static_cast<int32_t>(command_id_), module_id, info);
}

ReportEventHandle::ReportEventHandle(const char* token, uint32_t command_id, int32_t module_id,
                                     const ZoSExtInfo& info)
    : command_id_(command_id) {
  // The buffer starts zeroed and its last byte is not written, so a token of 1023 or more
  // characters stays terminated; a null token leaves it empty.
  if (token != nullptr) strncpy(token_, token, sizeof(token_) - 1);
  zoInitReportEvent(token_, static_cast<int32_t>(command_id_), module_id, info);
}

void ReportEventHandle::SetEventValue(const char* key, const char* value) {
  zoSetEventValue(token_, static_cast<int32_t>(command_id_), key, value);
}

void ReportEventHandle::SetEventIntValue(const char* key, int64_t value) {
  zoSetEventIntValue(token_, static_cast<int32_t>(command_id_), key, value);
}

void ReportEventHandle::ReportEvent() {
  zoReportEvent(token_, static_cast<int32_t>(command_id_), false);
}

void ReportEventHandle::SetCommonValue(const char* key, const char* value) {
  zoSetCommonValue(key, value);
}

}  // namespace zomirel

/*
 * Turns a ZoExtInfo into the fixed-size record, cutting each text to its field's size less one
 * byte; the memset before the copy supplies the terminator, so 300 bytes in a 256-byte field leave
 * 255.
 */
#include "basic/datareport/ZoExtInfo.h"

#include <algorithm>
#include <cstring>

namespace zomirel {
namespace {

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

ZoSExtInfo ZoExtInfo::ToRecord() const {
  ZoSExtInfo record;
  CopyField(record.command_id_comm, command_id_comm);
  CopyField(record.url, url);
  record.report_common = report_common;
  record.report_status = report_status;
  record.report_time = static_cast<uint32_t>(report_datatime);
  return record;
}

}  // namespace zomirel

// The key-point report of one stay in a room: who, on what device, through
// which access server, how entering and leaving went, every remote stream's
// first frames and quality, CDN publishing, local figures and the error codes
// met on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/UserInfo.h"
#include "basic/module/report/basic_info.h"
#include "basic/module/report/local_statistics.h"
#include "basic/module/report/path_enter_room.h"
#include "basic/module/report/path_exit_room.h"
#include "basic/module/report/path_publish_cdn_list.h"
#include "basic/module/report/path_recv_audio.h"
#include "basic/module/report/path_recv_video.h"
#include "basic/module/report/quality_statistics.h"

namespace zomirel::report {

class ReqBody {
 public:
  ReqBody() = default;
  int Clear() {
    *this = ReqBody();
    return 0;
  }

  ZOC_REPORT_FIELD(uint32_t, sdk_appid)
  ZOC_REPORT_MESSAGE(report::UserInfo, user_info)
  ZOC_REPORT_MESSAGE(report::basic_info, basic_info)
  ZOC_REPORT_FIELD(uint32_t, accIP)
  ZOC_REPORT_FIELD(uint32_t, clientIP)
  ZOC_REPORT_FIELD(uint32_t, accPort)
  ZOC_REPORT_FIELD(uint64_t, timestamp)
  ZOC_REPORT_FIELD(uint32_t, seq)
  ZOC_REPORT_MESSAGE(report::path_enter_room, path_enter_room)
  ZOC_REPORT_MESSAGE(report::path_exit_room, path_exit_room)
  ZOC_REPORT_LIST(report::path_recv_video, path_recv_video, add_path_recv_video)
  ZOC_REPORT_LIST(report::quality_statistics, quality_statistics, add_quality_statistics)
  ZOC_REPORT_FIELD(std::string, room_id)
  // Goes on the wire only while its list holds an operation.
  ZOC_REPORT_MESSAGE(report::path_publish_cdn_list, path_publish_cdn)
  ZOC_REPORT_LIST(report::path_recv_audio, path_recv_audio, add_path_recv_audio)
  ZOC_REPORT_FIELD(uint32_t, report_value_50003)
  ZOC_REPORT_LIST(int32_t, error_code_list, add_error_code)
  ZOC_REPORT_MESSAGE(report::local_statistics, local_statistics)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report

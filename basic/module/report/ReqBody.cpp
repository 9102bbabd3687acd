/*
 * Writes the report body in protobuf wire form and prints it as text. The two methods walk the
 * same members in different orders, Encode by field number and ToString in a sequence of its own,
 * so a new field has to be added to each by hand. Both are const and leave the body as it was.
 */
#include "basic/module/report/ReqBody.h"

namespace zomirel::report {

bool ReqBody::Encode(PbBuffer* out) const {
  // The && chain stops at the first field that fails to encode, so the fields after it are not
  // tried.
  const bool head = EncodeField(out, 1, sdk_appid_) && EncodeMessageField(out, 2, user_info_) &&
                    EncodeMessageField(out, 3, basic_info_) && EncodeField(out, 4, accIP_) &&
                    EncodeField(out, 5, clientIP_) && EncodeField(out, 6, accPort_) &&
                    EncodeField(out, 7, timestamp_) && EncodeField(out, 8, seq_) &&
                    EncodeMessageField(out, 9, path_enter_room_) &&
                    EncodeMessageField(out, 10, path_exit_room_) &&
                    EncodeMessageList(out, 11, path_recv_video_) &&
                    EncodeMessageList(out, 12, quality_statistics_) &&
                    EncodeField(out, 13, room_id_);
  if (!head) return false;
  // The list decides, not the flag: an empty list is not sent even when set.
  if (!path_publish_cdn_.value.path_publish_cdn_info().empty() &&
      !EncodeMessage(out, 14, path_publish_cdn_.value)) {
    return false;
  }
  return EncodeMessageList(out, 15, path_recv_audio_) &&
         EncodeField(out, 16, report_value_50003_) &&
         EncodeInt32List(out, 17, error_code_list_) &&
         EncodeMessageField(out, 18, local_statistics_);
}

// Leaves out room_id_ and report_value_50003_, although Encode sends them. A CDN list that is set
// but empty is still printed here.
std::string ReqBody::ToString() const {
  std::string out = "ReqBody:(";
  AppendField(&out, " sdk_appid:", sdk_appid_);
  AppendMessageField(&out, " user_info:", user_info_);
  AppendMessageField(&out, " basic_info:", basic_info_);
  AppendField(&out, " clientIP:", clientIP_);
  AppendField(&out, " accIP:", accIP_);
  AppendField(&out, " accPort:", accPort_);
  AppendField(&out, " timestamp:", timestamp_);
  AppendField(&out, " seq:", seq_);
  AppendMessageField(&out, " path_enter_room:", path_enter_room_);
  AppendMessageField(&out, " path_exit_room:", path_exit_room_);
  AppendMessageField(&out, " path_publish_cdn:", path_publish_cdn_);
  AppendMessageField(&out, " local_statistics:", local_statistics_);
  AppendMessageList(&out, " path_recv_video:", path_recv_video_);
  AppendMessageList(&out, " path_recv_audio:", path_recv_audio_);
  AppendMessageList(&out, " quality_statistics:", quality_statistics_);
  out += ")";
  out += " error_code_list:";
  if (error_code_list_.empty()) out += "NULL";
  // Each code brings its own leading space: -1 and 1103 print as " -1 1103".
  for (int32_t code : error_code_list_) {
    out += " ";
    out += std::to_string(code);
  }
  out += ")";
  return out;
}

}  // namespace zomirel::report

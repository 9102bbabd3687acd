/*
 * Reads information requests and writes their replies as protobuf fields, from the server's side.
 * Each reader gives Apply() a table that ties a field number to a place in the caller's struct;
 * each writer chains fields onto a Writer and takes the finished bytes. Nested messages are
 * encoded to a string first and then added as one field of the outer message. The functions share
 * no state, so the field numbers here are the whole contract with the client's codec.
 */
#include "service/InfoServerMirrorCodec.h"

#include "service/MirrorRules.h"

namespace zomirel::test {

using mirror::Apply;
using mirror::Num;
using mirror::Text;
using mirror::Writer;

namespace {

std::string EncodeServer(const Wn_Server& server) {
  return Writer().U(1, server.ip).U(2, server.port).U(3, server.type).SIfAny(4, server.ipv6).Take();
}

// Each rule becomes its own field 2, and each interval its own field 3 inside that rule, not one
// packed list. A rule with intervals 100 and 200 therefore carries field 3 twice, in the order of
// the vector.
std::string EncodeRetryTable(const RetryTable& table) {
  Writer out;
  out.U(1, table.uint32_default_interval);
  for (const RetryRuleEntry& rule : table.rpt_rules) {
    Writer entry;
    entry.U(1, rule.uint32_cmd).U(2, rule.uint32_fixed_interval);
    for (uint32_t interval : rule.rpt_intervals) entry.U(3, interval);
    out.S(2, entry.Take());
  }
  return out.Take();
}

std::string EncodePingPolicy(const PingPolicy& policy) {
  Writer out;
  out.U(1, policy.uint32_policy);
  // The targets repeat field 2, one per string and in order, which is why the chain breaks off
  // after field 1 and resumes at 3.
  for (const std::string& target : policy.rpt_targets) out.S(2, target);
  return out.U(3, policy.uint32_param3)
      .U(4, policy.uint32_param4)
      .U(5, policy.uint32_param5)
      .U(6, policy.uint32_param6)
      .Take();
}

}  // namespace

// The table holds pointers into the caller's head, so pass a fresh one and use it only when the
// result is true.
bool MirrorDecodeInfoHead(std::string_view bytes, InfoServerHead* head) {
  return Apply(bytes, {mirror::U32(1, &head->uint32_seq),
                       mirror::U32(2, &head->uint32_sub_cmd),
                       Text(3, &head->bytes_token),
                       Num(4, &head->uint64_tinyid),
                       {5, 0,
                        [head](const mirror::Field& f) {
                          // Protobuf sends a negative int32 sign-extended to 64 bits. Keeping the
                          // low 32 restores it: -1 arrives as 0xFFFFFFFFFFFFFFFF, is cut to
                          // 0xFFFFFFFF and becomes -1 again. The 0 in this entry is the varint
                          // wire type.
                          head->int32_result =
                              static_cast<int32_t>(static_cast<uint32_t>(f.varint));
                          return true;
                        }},
                       Text(6, &head->bytes_msg),
                       Text(7, &head->bytes_public_key)});
}

std::string MirrorEncodeInfoHead(const InfoServerHead& head) {
  Writer out;
  // The result goes through I, the signed counterpart of U, because error codes may be negative.
  // Field 7, the public key, is read from requests but not written in replies.
  out.U(1, head.uint32_seq)
      .U(2, head.uint32_sub_cmd)
      .SIfAny(3, head.bytes_token)
      .U(4, head.uint64_tinyid)
      .I(5, head.int32_result)
      .S(6, head.bytes_msg);
  // Left out at 0, so a reply that asks for no delay does not carry the field at all.
  if (head.uint32_retry_after != 0) out.U(8, head.uint32_retry_after);
  return out.Take();
}

bool MirrorDecodeAccIpReq(std::string_view bytes, AccIpReq* r) {
  // These numbers belong to this request alone. The user id is field 11 here but 3 in the
  // configuration request, and the terminal type is 5 here but 4 there, so the two tables cannot
  // be shared.
  return Apply(
      bytes,
      {mirror::U32(1, &r->uint32_sdkappid), mirror::U32(2, &r->uint32_groupid), mirror::U32(3, &r->uint32_value3),
       Text(4, &r->bytes_privmap), mirror::U32(5, &r->uint32_terminal_type), mirror::U32(6, &r->uint32_value6),
       mirror::U32(7, &r->uint32_sdk_version), Text(8, &r->bytes_text8), Text(9, &r->str_groupid),
       mirror::U32(10, &r->uint32_role), Text(11, &r->str_userid), mirror::U32(12, &r->uint32_scene),
       Text(13, &r->bytes_user_sig), mirror::U32(14, &r->uint32_solution), Text(15, &r->str_device_name),
       mirror::U32(16, &r->uint32_value16), mirror::U32(17, &r->uint32_value17), mirror::U32(18, &r->uint32_entry_flag),
       mirror::U32(19, &r->uint32_room_type)});
}

std::string MirrorEncodeAccIpRsp(const AccIpRsp& r) {
  Writer out;
  out.SIfAny(1, r.bytes_sig);
  // One field 2 per server, in the vector's order; an empty list writes none.
  for (const Wn_Server& server : r.rpt_servers) out.S(2, EncodeServer(server));
  // The key length is taken from its own member, not measured from bytes_key, so whoever fills the
  // reply must keep the two in step. The retry table and ping policy are encoded even when they
  // hold defaults.
  return out.U(3, r.uint32_groupid)
      .U(4, r.uint32_type)
      .U(5, r.uint32_nocrypt)
      .SIfAny(6, r.bytes_key)
      .U(7, r.uint32_key_len)
      .SIfAny(8, r.bytes_token)
      .U(9, r.uint32_token_valid)
      .S(10, EncodeRetryTable(r.msg_retry))
      .U(11, r.uint32_value50003)
      .U(12, r.uint32_flag12)
      .S(13, EncodePingPolicy(r.msg_ping_policy))
      .Take();
}

bool MirrorDecodeQueryConfigReq(std::string_view bytes, QueryConfigReq* r) {
  // Ten fields, numbered separately from the access request's; a change to one table does not
  // carry over to the other.
  return Apply(bytes,
               {mirror::U32(1, &r->uint32_sdkappid), mirror::U32(2, &r->uint32_groupid), Text(3, &r->str_userid),
                mirror::U32(4, &r->uint32_terminal_type), mirror::U32(5, &r->uint32_sdk_version),
                mirror::U32(6, &r->uint32_scene), mirror::U32(7, &r->uint32_role), mirror::U32(8, &r->uint32_solution),
                Text(9, &r->str_client_text1), Text(10, &r->str_client_text2)});
}

std::string MirrorEncodeQueryConfigRsp(const QueryConfigRsp& r) {
  const LogUploadConfig& log = r.msg_log_upload;
  const CacheConfig& cache = r.msg_cache;
  const VideoConfig& video = r.msg_video;
  const AudioConfig& audio = r.msg_audio;
  // Each inner Writer starts its numbering afresh and is finished with Take() before the outer one
  // stores it as field 1, 2, 3 or 4. The audio numbers jump from 14 to 16: 15 is not used, and
  // closing the gap would shift the two fields after it.
  return Writer()
      .S(1, Writer()
                .U(1, log.uint32_auto_upload)
                .U(2, log.uint32_frequency)
                .U(3, log.uint32_upload_interval)
                .U(4, log.uint32_max_upload_times)
                .U(5, log.uint32_max_log_size)
                .U(6, log.uint32_flag6)
                .Take())
      .S(2, Writer()
                .U(1, cache.audio_min_cache)
                .U(2, cache.max_cache)
                .U(3, cache.cache_frame_count_high)
                .U(4, cache.cache_frame_count_low)
                .U(5, cache.audio_block)
                .U(6, cache.video_block)
                .U(7, cache.expired_duration)
                .U(8, cache.peak_factor)
                .U(9, cache.keep_factor)
                .U(10, cache.limit_probability)
                .Take())
      .S(3, Writer()
                .U(1, video.android_hw_vui)
                .U(2, video.video_max_capture_fps)
                .U(3, video.ios_using_low_complexity_beauty)
                .Take())
      .S(4, Writer()
                .U(1, audio.audiounit_iobuffer_duration_factor)
                .U(2, audio.aec_level)
                .U(3, audio.ans_level)
                .U(4, audio.agc_level)
                .U(5, audio.enable_opensles)
                .U(6, audio.enable_auto_restart_device)
                .U(7, audio.device_auto_restart_interval)
                .U(8, audio.audio_16k_package_strategy)
                .U(9, audio.audio_max_selected_play_streams)
                .U(10, audio.support_low_latency_samplerate)
                .U(11, audio.low_latency_samplerate_block_time)
                .U(12, audio.enable_sync_3A)
                .U(13, audio.enable_inbandfec)
                .U(14, audio.enable_inactivate_audio_session)
                .U(16, audio.disable_blacklist_audio_device)
                .U(17, audio.enable_audio_device_3A_control)
                .Take())
      .Take();
}

}  // namespace zomirel::test

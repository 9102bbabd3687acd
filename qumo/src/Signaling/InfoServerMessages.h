// The information-server protocol's messages: the head of every frame to
// and from an information server, the access-server list request and reply
// (0x3001 / 0x3002) and the configuration query and reply (0x3003 /
// 0x3004), with the retry table and ping policy the list reply carries.
//
// Encoders write fields in ascending number; fields marked "if non-empty"
// are left out when empty, every other field is always written. Decoders
// read into a record as constructed (the defaults below) and fail on a
// malformed value or a text over its bound; on failure the record keeps
// what was read before the fault, so callers decode into a scratch record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

// Command codes of the information servers.
constexpr uint32_t kCmdAccIpReq = 0x3001;
constexpr uint32_t kCmdAccIpRsp = 0x3002;
constexpr uint32_t kCmdQueryConfigReq = 0x3003;
constexpr uint32_t kCmdQueryConfigRsp = 0x3004;

// Wire form of an access server (field 2 of the list reply, field 8 of the
// token record). Wn_Server itself is a plain address record shared by the
// whole signaling client, so its codec lives here.
struct Wn_ServerCodec {
  // Bound of the IPv6 bytes on reading.
  static constexpr uint32_t kIpv6Scratch = 50;

  // 1 the IPv4 address as stored, 2 port, 3 type, 4 the IPv6 bytes if any.
  static bool Encode(const Wn_Server& record, PbBuffer* out);
  // Field 1 sets the family to IPv4, a non-empty field 4 to IPv6; a record
  // starts as IPv4.
  static bool Decode(Wn_Server* record, PbBuffer* in);
  // Opens the length-delimited record at the cursor, decodes it and appends
  // it to `list`; false (and nothing appended) when either step fails.
  static bool DecodeNested(PbBuffer* in, std::vector<Wn_Server>* list);
  // Every member equal, the reserved byte included.
  static bool Same(const Wn_Server& a, const Wn_Server& b);
  static bool SameList(const std::vector<Wn_Server>& a, const std::vector<Wn_Server>& b);
};

struct InfoServerHead {
  static constexpr uint32_t kTextScratch = 1024;

  uint32_t uint32_seq = 0;          // 1, echoed by the reply
  uint32_t uint32_sub_cmd = 0;      // 2
  std::string bytes_token;          // 3, if non-empty
  uint64_t uint64_tinyid = 0;       // 4
  int32_t int32_result = 0;         // 5, of a reply
  std::string bytes_msg;            // 6, always
  std::string bytes_public_key;     // 7, if non-empty: key agreement only
  uint32_t uint32_retry_after = 0;  // 8, seconds; read only

  static bool Encode(const InfoServerHead& record, PbBuffer* out);
  static bool Decode(InfoServerHead* record, PbBuffer* in);
  friend bool operator==(const InfoServerHead&, const InfoServerHead&) = default;
};

// Body of 0x3001.
struct AccIpReq {
  uint32_t uint32_sdkappid = 0;       // 1
  uint32_t uint32_groupid = 0;        // 2, 0 when a string room id is used
  uint32_t uint32_value3 = 0;         // 3, passed through (255)
  std::string bytes_privmap;          // 4
  uint32_t uint32_terminal_type = 0;  // 5
  uint32_t uint32_value6 = 4;         // 6
  uint32_t uint32_sdk_version = 0;    // 7
  std::string bytes_text8;            // 8, passed through
  std::string str_groupid;            // 9
  uint32_t uint32_role = 0;           // 10
  std::string str_userid;             // 11
  uint32_t uint32_scene = 0;          // 12
  std::string bytes_user_sig;         // 13, if non-empty: key agreement only
  uint32_t uint32_solution = 0;       // 14
  std::string str_device_name;        // 15, if non-empty
  uint32_t uint32_value16 = 0;        // 16
  uint32_t uint32_value17 = 0;        // 17
  uint32_t uint32_entry_flag = 0;     // 18, 0 or 1
  uint32_t uint32_room_type = 0;      // 19

  static bool Encode(const AccIpReq& record, PbBuffer* out);
  friend bool operator==(const AccIpReq&, const AccIpReq&) = default;
};

// How often the client re-sends one command, as the list reply carries it
// (the protocol process keeps it as its RetryRule).
struct RetryRuleEntry {
  uint32_t uint32_cmd = 0;              // 1
  uint32_t uint32_fixed_interval = 0;   // 2, ms
  std::vector<uint32_t> rpt_intervals;  // 3, one value per occurrence

  static bool Decode(RetryRuleEntry* record, PbBuffer* in);
  friend bool operator==(const RetryRuleEntry&, const RetryRuleEntry&) = default;
};

struct RetryTable {
  uint32_t uint32_default_interval = 0;   // 1, ms
  std::vector<RetryRuleEntry> rpt_rules;  // 2

  static bool Decode(RetryTable* record, PbBuffer* in);
  friend bool operator==(const RetryTable&, const RetryTable&) = default;
};

// What the ping tool is told to measure.
struct PingPolicy {
  static constexpr uint32_t kTargetScratch = 256;

  uint32_t uint32_policy = 3;            // 1
  std::vector<std::string> rpt_targets;  // 2, empty ones skipped
  uint32_t uint32_param3 = 0;            // 3
  uint32_t uint32_param4 = 0;            // 4
  uint32_t uint32_param5 = 0;            // 5
  uint32_t uint32_param6 = 0;            // 6

  static bool Decode(PingPolicy* record, PbBuffer* in);
  friend bool operator==(const PingPolicy&, const PingPolicy&) = default;
};

// Body of 0x3002.
struct AccIpRsp {
  static constexpr uint32_t kTextScratch = 1024;

  std::string bytes_sig;               // 1, the access signature
  std::vector<Wn_Server> rpt_servers;  // 2, access servers in order
  uint32_t uint32_groupid = 0;         // 3, numeric room id
  uint32_t uint32_type = 0;            // 4, access type
  uint32_t uint32_nocrypt = 0;         // 5
  std::string bytes_key;               // 6, issued key as hex text
  uint32_t uint32_key_len = 0;         // 7, GCM tag length of that key
  std::string bytes_token;             // 8, issued token
  uint32_t uint32_token_valid = 0;     // 9, seconds
  RetryTable msg_retry;                // 10
  uint32_t uint32_value50003 = 0;      // 11, for the key-point report
  uint32_t uint32_flag12 = 0;          // 12, kept by the room core
  PingPolicy msg_ping_policy;          // 13

  static bool Decode(AccIpRsp* record, PbBuffer* in);
  friend bool operator==(const AccIpRsp& a, const AccIpRsp& b);
};

// Body of 0x3003.
struct QueryConfigReq {
  uint32_t uint32_sdkappid = 0;       // 1
  uint32_t uint32_groupid = 0;        // 2
  std::string str_userid;             // 3, if non-empty
  uint32_t uint32_terminal_type = 0;  // 4
  uint32_t uint32_sdk_version = 0;    // 5
  uint32_t uint32_scene = 0;          // 6
  uint32_t uint32_role = 0;           // 7
  uint32_t uint32_solution = 0;       // 8
  std::string str_client_text1;       // 9, if non-empty
  std::string str_client_text2;       // 10, if non-empty

  static bool Encode(const QueryConfigReq& record, PbBuffer* out);
  friend bool operator==(const QueryConfigReq&, const QueryConfigReq&) = default;
};

// Sub-messages of 0x3004; the initial values are what a reply without the
// field leaves. kConfigUnset is the u32 with every bit set.
constexpr uint32_t kConfigUnset = 0xFFFFFFFF;

struct LogUploadConfig {
  uint32_t uint32_auto_upload = 0;          // 1
  uint32_t uint32_frequency = 0;            // 2
  uint32_t uint32_upload_interval = 0;      // 3
  uint32_t uint32_max_upload_times = 10;    // 4
  uint32_t uint32_max_log_size = 10485760;  // 5
  uint32_t uint32_flag6 = 1;                // 6

  static bool Decode(LogUploadConfig* record, PbBuffer* in);
  friend bool operator==(const LogUploadConfig&, const LogUploadConfig&) = default;
};

struct CacheConfig {
  uint32_t audio_min_cache = 0;               // 1
  uint32_t max_cache = 0;                     // 2
  uint32_t cache_frame_count_high = 0;        // 3
  uint32_t cache_frame_count_low = 0;         // 4
  uint32_t audio_block = 0;                   // 5
  uint32_t video_block = 0;                   // 6
  uint32_t expired_duration = kConfigUnset;   // 7
  uint32_t peak_factor = kConfigUnset;        // 8
  uint32_t keep_factor = kConfigUnset;        // 9
  uint32_t limit_probability = kConfigUnset;  // 10

  static bool Decode(CacheConfig* record, PbBuffer* in);
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct VideoConfig {
  uint32_t android_hw_vui = kConfigUnset;        // 1
  uint32_t video_max_capture_fps = 0;            // 2
  uint32_t ios_using_low_complexity_beauty = 0;  // 3

  static bool Decode(VideoConfig* record, PbBuffer* in);
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct AudioConfig {
  uint32_t audiounit_iobuffer_duration_factor = 0;      // 1
  uint32_t aec_level = kConfigUnset;                    // 2
  uint32_t ans_level = kConfigUnset;                    // 3
  uint32_t agc_level = kConfigUnset;                    // 4
  uint32_t enable_opensles = kConfigUnset;              // 5
  uint32_t enable_auto_restart_device = 1;              // 6
  uint32_t device_auto_restart_interval = 5000;         // 7
  uint32_t audio_16k_package_strategy = 0;              // 8
  uint32_t audio_max_selected_play_streams = 0;         // 9
  uint32_t support_low_latency_samplerate = 0;          // 10
  uint64_t low_latency_samplerate_block_time = 604800;  // 11
  uint32_t enable_sync_3A = 1;                          // 12
  uint32_t enable_inbandfec = 0;                        // 13
  uint32_t enable_inactivate_audio_session = 1;         // 14
  // Field 15 is not used.
  uint32_t disable_blacklist_audio_device = 0;  // 16
  uint32_t enable_audio_device_3A_control = 1;  // 17

  static bool Decode(AudioConfig* record, PbBuffer* in);
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

// Body of 0x3004.
struct QueryConfigRsp {
  LogUploadConfig msg_log_upload;  // 1
  CacheConfig msg_cache;           // 2
  VideoConfig msg_video;           // 3
  AudioConfig msg_audio;           // 4

  static bool Decode(QueryConfigRsp* record, PbBuffer* in);
  friend bool operator==(const QueryConfigRsp&, const QueryConfigRsp&) = default;
};

}  // namespace zomirel

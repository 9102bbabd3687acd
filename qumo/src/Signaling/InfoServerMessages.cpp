/*
 * Turns the information-server records into protobuf fields and back. Encoders are one chain of
 * Put calls joined by &&, so fields go out in the order written and the first failure ends the
 * chain. Decoders hand ReadFields a callback that receives each field number and reports whether
 * the field was read, failed or is not listed. Values are stored straight into the caller's record
 * as they arrive, so a field that never comes leaves that member as it was. Nested messages and
 * lists go through the same pattern one level down.
 */
#include "qumo/src/Signaling/InfoServerMessages.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

namespace {

// An empty text counts as success without writing anything, which lets the && chains of the
// encoders go on to the next field.
bool PutNonEmpty(PbBuffer* out, uint32_t field, const std::string& text) {
  return text.empty() || PutString(out, field, text);
}

// A u32 field of a config sub-message, by its position in `members`.
template <typename Record, size_t N>
bool DecodeU32Table(Record* record, PbBuffer* in, uint32_t Record::*const (&members)[N]) {
  // Field n is stored through members[n - 1]. Zero has to be ruled out first, since 0 - 1 would
  // wrap to a huge index, and numbers above N before the table is read; the order of the three
  // conditions guards the access. With six entries, field 6 uses index 5 and field 7 is reported
  // as unlisted.
  return ReadFields(in, [record, &members](uint32_t field, PbBuffer* in) {
    if (field == 0 || field > N || members[field - 1] == nullptr) return Step::kUnlisted;
    return StepOf(GetU32(in, &(record->*members[field - 1])));
  });
}

}  // namespace

// ------------------------------------------------------------- Wn_Server

bool Wn_ServerCodec::Encode(const Wn_Server& r, PbBuffer* out) {
  // Neither family nor reserved is written; the reader works the family out again from which
  // address fields arrive.
  return PutUInt(out, 1, r.ip) && PutUInt(out, 2, r.port) && PutUInt(out, 3, r.type) &&
         PutNonEmpty(out, 4, r.ipv6);
}

bool Wn_ServerCodec::DecodeNested(PbBuffer* in, std::vector<Wn_Server>* list) {
  PbBuffer nested;
  // A fresh record for each entry, so nothing from the previous server carries over, and it joins
  // the list only after it has decoded completely.
  Wn_Server server;
  if (!OpenMessage(in, &nested) || !Decode(&server, &nested)) return false;
  list->push_back(std::move(server));
  return true;
}

bool Wn_ServerCodec::Decode(Wn_Server* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        if (!GetU32(in, &r->ip)) return Step::kFailed;
        // The family follows the last address field seen. In the ascending order used by Encode, a
        // server with both addresses ends as IPv6 because field 4 comes after field 1.
        r->family = Wn_Server::kFamilyIPv4;
        return Step::kRead;
      case 2:
        return StepOf(GetU32(in, &r->port));
      case 3:
        return StepOf(GetU32(in, &r->type));
      case 4: {
        std::string bytes;
        if (!GetString(in, &bytes, kIpv6Scratch)) return Step::kFailed;
        // An empty field 4 is consumed but changes nothing, so an IPv4 server keeps its family.
        if (!bytes.empty()) {
          r->ipv6 = std::move(bytes);
          r->family = Wn_Server::kFamilyIPv6;
        }
        return Step::kRead;
      }
      default:
        return Step::kUnlisted;
    }
  });
}

// Compares reserved and family too, which Encode does not write, so two servers with identical
// wire bytes can still differ here.
bool Wn_ServerCodec::Same(const Wn_Server& a, const Wn_Server& b) {
  return a.ip == b.ip && a.port == b.port && a.type == b.type && a.ipv6 == b.ipv6 &&
         a.reserved == b.reserved && a.family == b.family;
}

// Position matters: the same servers in another order are not equal. The size check comes first so
// that b[i] stays in range.
bool Wn_ServerCodec::SameList(const std::vector<Wn_Server>& a, const std::vector<Wn_Server>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

// -------------------------------------------------------- InfoServerHead

bool InfoServerHead::Encode(const InfoServerHead& r, PbBuffer* out) {
  // Field 8 is left out on purpose of direction: it is only read from replies, so a head that is
  // encoded and decoded again loses its uint32_retry_after. The result is the one signed field and
  // uses the Int32 helper, matched by GetI32 in Decode.
  return PutUInt(out, 1, r.uint32_seq) && PutUInt(out, 2, r.uint32_sub_cmd) &&
         PutNonEmpty(out, 3, r.bytes_token) && PutUInt(out, 4, r.uint64_tinyid) &&
         PutInt32(out, 5, r.int32_result) && PutString(out, 6, r.bytes_msg) &&
         PutNonEmpty(out, 7, r.bytes_public_key);
}

bool InfoServerHead::Decode(InfoServerHead* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &r->uint32_seq));
      case 2:
        return StepOf(GetU32(in, &r->uint32_sub_cmd));
      case 3:
        return StepOf(GetString(in, &r->bytes_token, kTextScratch));
      case 4:
        return StepOf(GetU64(in, &r->uint64_tinyid));
      case 5:
        return StepOf(GetI32(in, &r->int32_result));
      case 6:
        return StepOf(GetString(in, &r->bytes_msg, kTextScratch));
      case 7:
        return StepOf(GetString(in, &r->bytes_public_key, kTextScratch));
      case 8:
        return StepOf(GetU32(in, &r->uint32_retry_after));
      default:
        return Step::kUnlisted;
    }
  });
}

// -------------------------------------------------------------- AccIpReq

bool AccIpReq::Encode(const AccIpReq& r, PbBuffer* out) {
  // Only the user signature and the device name may be missing. The other texts are written even
  // when empty, so a numeric room still sends an empty field 9 and a string room sends 0 in field
  // 2.
  return PutUInt(out, 1, r.uint32_sdkappid) && PutUInt(out, 2, r.uint32_groupid) &&
         PutUInt(out, 3, r.uint32_value3) && PutString(out, 4, r.bytes_privmap) &&
         PutUInt(out, 5, r.uint32_terminal_type) && PutUInt(out, 6, r.uint32_value6) &&
         PutUInt(out, 7, r.uint32_sdk_version) && PutString(out, 8, r.bytes_text8) &&
         PutString(out, 9, r.str_groupid) && PutUInt(out, 10, r.uint32_role) &&
         PutString(out, 11, r.str_userid) && PutUInt(out, 12, r.uint32_scene) &&
         PutNonEmpty(out, 13, r.bytes_user_sig) && PutUInt(out, 14, r.uint32_solution) &&
         PutNonEmpty(out, 15, r.str_device_name) && PutUInt(out, 16, r.uint32_value16) &&
         PutUInt(out, 17, r.uint32_value17) && PutUInt(out, 18, r.uint32_entry_flag) &&
         PutUInt(out, 19, r.uint32_room_type);
}

// ------------------------------------------------------- list reply parts

bool RetryRuleEntry::Decode(RetryRuleEntry* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &r->uint32_cmd));
      case 2:
        return StepOf(GetU32(in, &r->uint32_fixed_interval));
      case 3: {
        // Read into a local first, so a malformed value adds no entry. Each occurrence of field 3
        // appends one: values 100, 200 and 400 arriving in turn give a list of three in that
        // order.
        uint32_t interval = 0;
        if (!GetU32(in, &interval)) return Step::kFailed;
        r->rpt_intervals.push_back(interval);
        return Step::kRead;
      }
      default:
        return Step::kUnlisted;
    }
  });
}

bool RetryTable::Decode(RetryTable* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &r->uint32_default_interval));
      case 2:
        // Each occurrence of field 2 carries one rule, which is itself decoded by RetryRuleEntry.
        return StepOf(GetRepeated(in, &r->rpt_rules));
      default:
        return Step::kUnlisted;
    }
  });
}

bool PingPolicy::Decode(PingPolicy* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &r->uint32_policy));
      case 2: {
        // The text is taken off the wire before it is tested, because the cursor has to move past
        // an empty target even though it is not kept.
        std::string target;
        if (!GetString(in, &target, kTargetScratch)) return Step::kFailed;
        if (!target.empty()) r->rpt_targets.push_back(std::move(target));
        return Step::kRead;
      }
      case 3:
        return StepOf(GetU32(in, &r->uint32_param3));
      case 4:
        return StepOf(GetU32(in, &r->uint32_param4));
      case 5:
        return StepOf(GetU32(in, &r->uint32_param5));
      case 6:
        return StepOf(GetU32(in, &r->uint32_param6));
      default:
        return Step::kUnlisted;
    }
  });
}

// -------------------------------------------------------------- AccIpRsp

bool AccIpRsp::Decode(AccIpRsp* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetString(in, &r->bytes_sig, kTextScratch));
      case 2:
        // The server codec lives outside Wn_Server, so this field goes through DecodeNested, which
        // appends one server per occurrence and keeps the order of the reply. A server that fails
        // to decode fails the whole reply.
        return Wn_ServerCodec::DecodeNested(in, &r->rpt_servers) ? Step::kRead : Step::kFailed;
      case 3:
        return StepOf(GetU32(in, &r->uint32_groupid));
      case 4:
        return StepOf(GetU32(in, &r->uint32_type));
      case 5:
        return StepOf(GetU32(in, &r->uint32_nocrypt));
      case 6:
        return StepOf(GetString(in, &r->bytes_key, kTextScratch));
      case 7:
        return StepOf(GetU32(in, &r->uint32_key_len));
      case 8:
        return StepOf(GetString(in, &r->bytes_token, kTextScratch));
      case 9:
        return StepOf(GetU32(in, &r->uint32_token_valid));
      case 10:
        return StepOf(GetRecord(in, &r->msg_retry));
      case 11:
        return StepOf(GetU32(in, &r->uint32_value50003));
      case 12:
        return StepOf(GetU32(in, &r->uint32_flag12));
      case 13:
        return StepOf(GetRecord(in, &r->msg_ping_policy));
      default:
        return Step::kUnlisted;
    }
  });
}

// Written out because the servers are compared through Wn_ServerCodec. Unlike the defaulted
// comparisons of the other records, a member added to AccIpRsp is ignored here until it gets its
// own line.
bool operator==(const AccIpRsp& a, const AccIpRsp& b) {
  return a.bytes_sig == b.bytes_sig && Wn_ServerCodec::SameList(a.rpt_servers, b.rpt_servers) &&
         a.uint32_groupid == b.uint32_groupid && a.uint32_type == b.uint32_type &&
         a.uint32_nocrypt == b.uint32_nocrypt && a.bytes_key == b.bytes_key &&
         a.uint32_key_len == b.uint32_key_len && a.bytes_token == b.bytes_token &&
         a.uint32_token_valid == b.uint32_token_valid && a.msg_retry == b.msg_retry &&
         a.uint32_value50003 == b.uint32_value50003 && a.uint32_flag12 == b.uint32_flag12 &&
         a.msg_ping_policy == b.msg_ping_policy;
}

// -------------------------------------------------- configuration query

bool QueryConfigReq::Encode(const QueryConfigReq& r, PbBuffer* out) {
  // The user id and the two client texts are the only optional fields. When they are empty the
  // numbers around them stay put, so fields 1, 2 and 4 to 8 are what remains.
  return PutUInt(out, 1, r.uint32_sdkappid) && PutUInt(out, 2, r.uint32_groupid) &&
         PutNonEmpty(out, 3, r.str_userid) && PutUInt(out, 4, r.uint32_terminal_type) &&
         PutUInt(out, 5, r.uint32_sdk_version) && PutUInt(out, 6, r.uint32_scene) &&
         PutUInt(out, 7, r.uint32_role) && PutUInt(out, 8, r.uint32_solution) &&
         PutNonEmpty(out, 9, r.str_client_text1) && PutNonEmpty(out, 10, r.str_client_text2);
}

bool LogUploadConfig::Decode(LogUploadConfig* r, PbBuffer* in) {
  // The position in this table is the field number minus one: field 4 lands in
  // uint32_max_upload_times at index 3. Reordering the entries changes which member a wire field
  // fills.
  static constexpr uint32_t LogUploadConfig::*kFields[] = {
      &LogUploadConfig::uint32_auto_upload,     &LogUploadConfig::uint32_frequency,
      &LogUploadConfig::uint32_upload_interval, &LogUploadConfig::uint32_max_upload_times,
      &LogUploadConfig::uint32_max_log_size,    &LogUploadConfig::uint32_flag6};
  return DecodeU32Table(r, in, kFields);
}

bool CacheConfig::Decode(CacheConfig* r, PbBuffer* in) {
  // Ten entries for fields 1 to 10. The last four members start as kConfigUnset, so a 0 sent by
  // the server can be told from a field that was not sent.
  static constexpr uint32_t CacheConfig::*kFields[] = {&CacheConfig::audio_min_cache,
                                                       &CacheConfig::max_cache,
                                                       &CacheConfig::cache_frame_count_high,
                                                       &CacheConfig::cache_frame_count_low,
                                                       &CacheConfig::audio_block,
                                                       &CacheConfig::video_block,
                                                       &CacheConfig::expired_duration,
                                                       &CacheConfig::peak_factor,
                                                       &CacheConfig::keep_factor,
                                                       &CacheConfig::limit_probability};
  return DecodeU32Table(r, in, kFields);
}

bool VideoConfig::Decode(VideoConfig* r, PbBuffer* in) {
  // Only the first member starts as kConfigUnset; for the other two, a missing field and a sent 0
  // give the same result.
  static constexpr uint32_t VideoConfig::*kFields[] = {
      &VideoConfig::android_hw_vui, &VideoConfig::video_max_capture_fps,
      &VideoConfig::ios_using_low_complexity_beauty};
  return DecodeU32Table(r, in, kFields);
}

bool AudioConfig::Decode(AudioConfig* r, PbBuffer* in) {
  // Field 11 is 64 bits wide and field 15 unused: null entries are skipped
  // by the table and field 11 is read apart.
  static constexpr uint32_t AudioConfig::*kFields[] = {
      &AudioConfig::audiounit_iobuffer_duration_factor,
      &AudioConfig::aec_level,
      &AudioConfig::ans_level,
      &AudioConfig::agc_level,
      &AudioConfig::enable_opensles,
      &AudioConfig::enable_auto_restart_device,
      &AudioConfig::device_auto_restart_interval,
      &AudioConfig::audio_16k_package_strategy,
      &AudioConfig::audio_max_selected_play_streams,
      &AudioConfig::support_low_latency_samplerate,
      nullptr,
      &AudioConfig::enable_sync_3A,
      &AudioConfig::enable_inbandfec,
      &AudioConfig::enable_inactivate_audio_session,
      nullptr,
      &AudioConfig::disable_blacklist_audio_device,
      &AudioConfig::enable_audio_device_3A_control};
  // Does the work of DecodeU32Table itself, since that helper stores 32-bit members only and would
  // report field 11 as unlisted.
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    // Has to come before the table lookup, where entry 11 is null and the field would be passed
    // over, leaving the initial 604800 in place.
    if (field == 11) return StepOf(GetU64(in, &r->low_latency_samplerate_block_time));
    constexpr size_t kCount = sizeof(kFields) / sizeof(kFields[0]);
    // The null entries keep later positions aligned: field 12 still maps to index 11 and field 17
    // to index 16. Removing one would move every member behind it to the wrong field.
    if (field == 0 || field > kCount || kFields[field - 1] == nullptr) return Step::kUnlisted;
    return StepOf(GetU32(in, &(r->*kFields[field - 1])));
  });
}

// Each group is decoded by its own record, so a reply that lacks a group leaves its members at
// their initial values, such as 5000 for device_auto_restart_interval. A fault inside one group
// fails the whole reply, though groups read before it are already stored.
bool QueryConfigRsp::Decode(QueryConfigRsp* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetRecord(in, &r->msg_log_upload));
      case 2:
        return StepOf(GetRecord(in, &r->msg_cache));
      case 3:
        return StepOf(GetRecord(in, &r->msg_video));
      case 4:
        return StepOf(GetRecord(in, &r->msg_audio));
      default:
        return Step::kUnlisted;
    }
  });
}

}  // namespace zomirel

/*
 * Writes the client's description and call figures as a numbered message or as text, and reads
 * part of such a message back. Encode passes os_type through EncodeOsType, because its signed
 * value needs another wire form than the plain helper gives; the rest goes through EncodeField.
 * Decode covers numbers 1 to 5 only, so a message that is encoded and then decoded does not come
 * back whole.
 */
#include "basic/module/report/basic_info.h"

namespace zomirel::report {

bool basic_info::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, sdk_version_) &&
         EncodeOsType(out) &&
         EncodeField(out, 3, device_name_) &&
         EncodeField(out, 4, os_version_) &&
         EncodeField(out, 5, package_name_) &&
         EncodeField(out, 6, app_cpu_) &&
         EncodeField(out, 7, sys_cpu_) &&
         EncodeField(out, 8, rtt_) &&
         EncodeField(out, 9, memory_) &&
         EncodeField(out, 10, up_loss_) &&
         EncodeField(out, 11, task_cost_) &&
         EncodeField(out, 12, framework_) &&
         EncodeField(out, 13, scene_) &&
         EncodeField(out, 14, joining_duration_) &&
         EncodeField(out, 15, audio_capture_cost_) &&
         EncodeField(out, 16, audio_play_cost_) &&
         EncodeField(out, 17, network_type_) &&
         EncodeField(out, 18, jitter_) &&
         EncodeField(out, 19, gateway_rtt_);
}

std::string basic_info::ToString() const {
  std::string out = "basic_info:(";
  AppendField(&out, "sdk_version:", sdk_version_);
  AppendField(&out, " os_type:", os_type_);
  AppendField(&out, " device_name:", device_name_);
  AppendField(&out, " os_version:", os_version_);
  AppendField(&out, " package_name:", package_name_);
  AppendField(&out, " app_cpu:", app_cpu_);
  AppendField(&out, " sys_cpu:", sys_cpu_);
  AppendField(&out, " rtt:", rtt_);
  AppendField(&out, " memory:", memory_);
  AppendField(&out, " up_loss:", up_loss_);
  AppendField(&out, " task_cost:", task_cost_);
  AppendField(&out, " framework:", framework_);
  AppendField(&out, " scene:", scene_);
  AppendField(&out, " joining_duration:", joining_duration_);
  AppendField(&out, " audio_capture_cost:", audio_capture_cost_);
  AppendField(&out, " audio_play_cost:", audio_play_cost_);
  AppendField(&out, " network_type:", network_type_);
  AppendField(&out, " jitter:", jitter_);
  AppendField(&out, " gateway_rtt:", gateway_rtt_);
  out += ")";
  return out;
}

// The service reads os_type as uint32: a negative value goes out as the five
// bytes of its 32-bit pattern, not as a ten-byte int32.
bool basic_info::EncodeOsType(PbBuffer* out) const {
  // An unset os_type counts as success, so the chain in Encode goes on to number 3. The cast to
  // uint32_t must come before the widening to 64 bits: -1 becomes 4294967295, which takes five
  // varint bytes, while direct widening would set all 64 bits and take ten.
  return !os_type_.present ||
         PbEncoder_WriteUInt64Field(out, 2, static_cast<uint32_t>(os_type_.value));
}

// Only the texts and os_type are read back; the figures are skipped.
bool basic_info::Decode(PbBuffer* in) {
  return DecodeMessage(in, [this](uint32_t number, PbBuffer* field) {
    switch (number) {
      case 1: return Outcome(ReadField(field, &sdk_version_));
      case 2: return Outcome(ReadField(field, &os_type_));
      case 3: return Outcome(ReadField(field, &device_name_));
      case 4: return Outcome(ReadField(field, &os_version_));
      case 5: return Outcome(ReadField(field, &package_name_));
      // Numbers 6 to 19 end up here, so app_cpu through gateway_rtt keep whatever they held before
      // the call.
      default: return FieldRead::kUnknown;
    }
  });
}

}  // namespace zomirel::report

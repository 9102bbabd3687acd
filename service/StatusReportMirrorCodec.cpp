/*
 * Decodes a client's status report from its wire bytes into a StatusReport and encodes the
 * service's short reply. Each message is described by a list of rules, one per field number, and
 * Apply runs the bytes against that list. Set makes a rule for a plain value or text, and Sub
 * makes one for a nested message by calling that message's own decoder. The decoders therefore
 * build on each other, from the leaf messages up to MirrorDecodeStatusReport, and a failure in a
 * nested one is passed up as false.
 */
#include "service/StatusReportMirrorCodec.h"

#include <limits>
#include <type_traits>

#include "service/MirrorRules.h"

namespace zomirel::test {

using mirror::Apply;
using mirror::Field;
using mirror::Rule;
using mirror::Writer;

namespace {

// A setter-filled field: set_x(value) for a varint (u32 or u64) or a text.
template <typename Record, typename Value>
Rule Set(uint32_t number, Record* record, void (Record::*setter)(const Value&)) {
  // Value is deduced from the setter's parameter, so the setter's type alone decides which wire
  // type the field must have: 2 (length-delimited) for texts, 0 (varint) for numbers. Changing a
  // setter's parameter type changes what is accepted here.
  if constexpr (std::is_same_v<Value, std::string>) {
    // The rule keeps the bare record pointer, so it must not outlive the record. The decoders meet
    // this by building their rules inside the call to Apply.
    return {number, 2, [record, setter](const Field& f) {
              (record->*setter)(std::string(f.bytes));
              return true;
            }};
  } else {
    return {number, 0, [record, setter](const Field& f) {
              // Without this check the cast would silently drop the high bits: 1 << 33 sent for a
              // 32-bit field would be stored as 0. For a 64-bit field the limit is the full range,
              // so the check passes.
              if (f.varint > std::numeric_limits<Value>::max()) return false;
              (record->*setter)(static_cast<Value>(f.varint));
              return true;
            }};
  }
}

// A nested message read into a fresh record, then set or added.
template <typename Record, typename Nested>
Rule Sub(uint32_t number, Record* record, void (Record::*store)(const Nested&),
         bool (*decode)(std::string_view, Nested*)) {
  // Nested messages are length-delimited like texts, hence wire type 2. The decoder has the same
  // signature as the Dec functions in this file, so any of them can be plugged in to nest to any
  // depth.
  return {number, 2, [record, store, decode](const Field& f) {
            // Made anew each time the field occurs, so with an add_ function every occurrence
            // becomes an entry of its own and starts without values from the one before.
            Nested nested;
            // Decoding comes before storing, so a nested message that fails never reaches the
            // parent record.
            if (!decode(f.bytes, &nested)) return false;
            (record->*store)(nested);
            return true;
          }};
}

// Used both for the report's own user and for the user of each down stream.
bool DecUserInfo(std::string_view b, UserInfo* r) {
  return Apply(b, {Set(1, r, &UserInfo::set_identifier), Set(2, r, &UserInfo::set_tinyid)});
}

// The numbers go from 8 to 10. Field 9 is not part of the message, and the strict reader refuses
// it, which the tests check.
bool DecDeviceInfo(std::string_view b, DeviceInfo* r) {
  return Apply(b, {Set(1, r, &DeviceInfo::set_terminalType), Set(2, r, &DeviceInfo::set_deviceName),
                   Set(3, r, &DeviceInfo::set_osVersion), Set(4, r, &DeviceInfo::set_netType),
                   Set(5, r, &DeviceInfo::set_appCpu), Set(6, r, &DeviceInfo::set_systemCpu),
                   Set(7, r, &DeviceInfo::set_appMemory), Set(8, r, &DeviceInfo::set_background),
                   Set(10, r, &DeviceInfo::set_taskCost), Set(11, r, &DeviceInfo::set_captureCost),
                   Set(12, r, &DeviceInfo::set_playCost)});
}

// Shared by the up stream and the down streams. The numbering has gaps, such as 5, 8 and 10, and a
// field sent with one of those numbers fails the whole report.
bool DecAudioStat(std::string_view b, AudioStat* r) {
  return Apply(b,
               {Set(3, r, &AudioStat::set_bitrate), Set(4, r, &AudioStat::set_totalBitrate),
                Set(6, r, &AudioStat::set_fecRatio), Set(7, r, &AudioStat::set_fecRecover),
                Set(9, r, &AudioStat::set_arqRecover), Set(11, r, &AudioStat::set_receivePackets),
                Set(12, r, &AudioStat::set_originLost), Set(13, r, &AudioStat::set_finalLost),
                Set(14, r, &AudioStat::set_cacheMs), Set(22, r, &AudioStat::set_value22),
                Set(24, r, &AudioStat::set_playDB), Set(25, r, &AudioStat::set_blockCount),
                Set(26, r, &AudioStat::set_blockTime), Set(27, r, &AudioStat::set_captureDB),
                Set(30, r, &AudioStat::set_captureEnergy), Set(31, r, &AudioStat::set_playEnergy)});
}

// Shared by both stream directions as well. The setter names are used exactly as the record
// declares them, including set_fecTatio and set_blockTiime. What has to match the client is the
// number next to each.
bool DecVideoStat(std::string_view b, VideoStat* r) {
  return Apply(b, {Set(1, r, &VideoStat::set_streamType),
                   Set(2, r, &VideoStat::set_codecFps),
                   Set(3, r, &VideoStat::set_captureFps),
                   Set(4, r, &VideoStat::set_receiveFps),
                   Set(5, r, &VideoStat::set_width),
                   Set(6, r, &VideoStat::set_height),
                   Set(10, r, &VideoStat::set_rpsInterval),
                   Set(11, r, &VideoStat::set_codecBitrate),
                   Set(12, r, &VideoStat::set_totalBitrate),
                   Set(13, r, &VideoStat::set_fecTatio),
                   Set(14, r, &VideoStat::set_fecRecover),
                   Set(16, r, &VideoStat::set_arqRecover),
                   Set(18, r, &VideoStat::set_receivePackets),
                   Set(19, r, &VideoStat::set_originLost),
                   Set(20, r, &VideoStat::set_finalLost),
                   Set(21, r, &VideoStat::set_blockCnt),
                   Set(22, r, &VideoStat::set_cacheMs),
                   Set(24, r, &VideoStat::set_decodeFrame),
                   Set(25, r, &VideoStat::set_blockTiime),
                   Set(28, r, &VideoStat::set_videoQuality),
                   Set(29, r, &VideoStat::set_videoFecBitrate),
                   Set(30, r, &VideoStat::set_videoArqBitrate)});
}

// Field 4 is not in the list, so the numbers go from 3 to 5.
bool DecNetworkStat(std::string_view b, NetworkStat* r) {
  return Apply(b, {Set(1, r, &NetworkStat::set_bitrate), Set(2, r, &NetworkStat::set_rtt),
                   Set(3, r, &NetworkStat::set_lost), Set(5, r, &NetworkStat::set_ping_gateway),
                   Set(6, r, &NetworkStat::set_jitter)});
}

// The list starts at 5 and leaves out 7. Only the up stream holds this message.
bool DecQosStat(std::string_view b, QosStat* r) {
  return Apply(b, {Set(5, r, &QosStat::set_videoBitrate), Set(6, r, &QosStat::set_videoFecRatio),
                   Set(8, r, &QosStat::set_audioBitrate), Set(9, r, &QosStat::set_audioFecRatio),
                   Set(10, r, &QosStat::set_streamType)});
}

// Audio and network are set once, while video and qos are added, because a report can hold several
// of each.
bool DecUpStreamInfo(std::string_view b, UpStreamInfo* r) {
  return Apply(b, {Sub(1, r, &UpStreamInfo::set_audioStat, DecAudioStat),
                   Sub(2, r, &UpStreamInfo::add_videostat, DecVideoStat),
                   Sub(3, r, &UpStreamInfo::set_networkStat, DecNetworkStat),
                   Sub(4, r, &UpStreamInfo::add_qos, DecQosStat)});
}

// The user comes first here, so audio, video and network each sit one number higher than in the up
// stream: audio is 2 here and 1 there. The two lists cannot be swapped.
bool DecDownStreamInfo(std::string_view b, DownStreamInfo* r) {
  return Apply(b, {Sub(1, r, &DownStreamInfo::set_userInfo, DecUserInfo),
                   Sub(2, r, &DownStreamInfo::set_audioStat, DecAudioStat),
                   Sub(3, r, &DownStreamInfo::add_videostat, DecVideoStat),
                   Sub(4, r, &DownStreamInfo::set_networkStat, DecNetworkStat)});
}

// Fields 3 and 7 are texts and the others are numbers, as their setters' parameter types decide.
bool DecEventMsg(std::string_view b, Event_Msg* r) {
  return Apply(b, {Set(1, r, &Event_Msg::set_eventId), Set(2, r, &Event_Msg::set_tinyid),
                   Set(3, r, &Event_Msg::set_identifier),
                   Set(4, r, &Event_Msg::set_videoStreamType), Set(5, r, &Event_Msg::set_param1),
                   Set(6, r, &Event_Msg::set_param2), Set(7, r, &Event_Msg::set_eventJson)});
}

}  // namespace

// The top of the decoder chain. Down streams and events are added, so each occurrence of field 7
// or 8 gives one more entry; the remaining fields are set. The addresses in fields 9 and 10 are
// texts, so a number sent there is refused.
bool MirrorDecodeStatusReport(std::string_view bytes, StatusReport* r) {
  return Apply(
      bytes,
      {Set(1, r, &StatusReport::set_sdkVersion), Set(2, r, &StatusReport::set_roomNum),
       Set(3, r, &StatusReport::set_datetime), Sub(4, r, &StatusReport::set_userInfo, DecUserInfo),
       Sub(5, r, &StatusReport::set_deviceInfo, DecDeviceInfo),
       Sub(6, r, &StatusReport::set_upStreamInfo, DecUpStreamInfo),
       Sub(7, r, &StatusReport::add_downStreamInfo, DecDownStreamInfo),
       Sub(8, r, &StatusReport::add_eventMsg, DecEventMsg), Set(9, r, &StatusReport::set_accIP),
       Set(10, r, &StatusReport::set_clientIP), Set(11, r, &StatusReport::set_strRoomNum)});
}

// A getter returns whether its field was set and only then is the value written. A timestamp set
// to 0 is therefore still sent, while an unset field is left out and stays unset at the client.
std::string MirrorEncodeStatusReportRes(const StatusReportRes& reply) {
  Writer out;
  // Shared by all three getters, which works because it is read only right after a getter has
  // returned true.
  uint32_t value = 0;
  if (reply.get_timestamp(&value)) out.U(1, value);
  if (reply.get_reportInterval(&value)) out.U(2, value);
  if (reply.get_blockInterval(&value)) out.U(3, value);
  return out.Take();
}

}  // namespace zomirel::test

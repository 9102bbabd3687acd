/*
 * Turns a status report into protobuf bytes and reads the server's reply. StatusReport::Encode
 * walks down through the nested records: flagged members go through Put, lists through
 * PutRepeated, and each nested type supplies its own Encode. The first write that fails stops the
 * whole chain, and the output buffer may then hold the fields written before it, so it is usable
 * only after true. Measuring and fitting run that same encoder on scratch memory, which keeps
 * their answers in step with what is really sent.
 */
#include "qumo/src/Signaling/StatusReportMessages.h"

#include <memory>

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

namespace {

// An unset field counts as success, so the && chains carry on to the next field; false means only
// that a write failed.
bool Put(PbBuffer* out, uint32_t field, const SrField<uint32_t>& f) {
  return f.has == 0 || PutUInt(out, field, f.value);
}
bool Put(PbBuffer* out, uint32_t field, const SrField<uint64_t>& f) {
  return f.has == 0 || PutUInt(out, field, f.value);
}
bool Put(PbBuffer* out, uint32_t field, const SrField<std::string>& f) {
  return f.has == 0 || PutString(out, field, f.value);
}
// Takes the nested records. For numbers and strings the plain overloads above match equally well
// and win over a template, so T here needs a static Encode.
template <typename T>
bool Put(PbBuffer* out, uint32_t field, const SrField<T>& f) {
  return f.has == 0 || PutRecord(out, field, f.value);
}

// Largest report EncodedSize measures; far above any body buffer.
constexpr uint32_t kMeasureLimit = 1u << 20;

// A trial encoding whose bytes are thrown away. Capacity 0 still allocates one byte, but the
// encoder is told 0.
bool FitsIn(const StatusReport& report, uint32_t capacity) {
  auto storage = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);
  PbBuffer out{storage.get(), capacity, 0};
  return StatusReport::Encode(report, &out);
}

}  // namespace

bool UserInfo::Encode(const UserInfo& r, PbBuffer* out) {
  return Put(out, 1, r.identifier_) && Put(out, 2, r.tinyid_);
}

// The presets go straight into value, not through Set, so has stays 0: netType() reads 1 while
// has_netType() is false and nothing is written.
DeviceInfo::DeviceInfo() {
  terminalType_.value = kPresetTerminalType;
  netType_.value = kPresetNetType;
}

bool DeviceInfo::Encode(const DeviceInfo& r, PbBuffer* out) {
  return Put(out, 1, r.terminalType_) && Put(out, 2, r.deviceName_) && Put(out, 3, r.osVersion_) &&
         Put(out, 4, r.netType_) && Put(out, 5, r.appCpu_) && Put(out, 6, r.systemCpu_) &&
         Put(out, 7, r.appMemory_) && Put(out, 8, r.background_) && Put(out, 10, r.taskCost_) &&
         Put(out, 11, r.captureCost_) && Put(out, 12, r.playCost_);
}

bool AudioStat::Encode(const AudioStat& r, PbBuffer* out) {
  // By field number, not by member order: playDB (24) goes before the block
  // figures and captureDB (27) after them.
  return Put(out, 3, r.bitrate_) && Put(out, 4, r.totalBitrate_) && Put(out, 6, r.fecRatio_) &&
         Put(out, 7, r.fecRecover_) && Put(out, 9, r.arqRecover_) &&
         Put(out, 11, r.receivePackets_) && Put(out, 12, r.originLost_) &&
         Put(out, 13, r.finalLost_) && Put(out, 14, r.cacheMs_) && Put(out, 22, r.value22_) &&
         Put(out, 24, r.playDB_) && Put(out, 25, r.blockCount_) && Put(out, 26, r.blockTime_) &&
         Put(out, 27, r.captureDB_) && Put(out, 30, r.captureEnergy_) &&
         Put(out, 31, r.playEnergy_);
}

bool VideoStat::Encode(const VideoStat& r, PbBuffer* out) {
  return Put(out, 1, r.streamType_) && Put(out, 2, r.codecFps_) && Put(out, 3, r.captureFps_) &&
         Put(out, 4, r.receiveFps_) && Put(out, 5, r.width_) && Put(out, 6, r.height_) &&
         Put(out, 10, r.rpsInterval_) && Put(out, 11, r.codecBitrate_) &&
         Put(out, 12, r.totalBitrate_) && Put(out, 13, r.fecTatio_) &&
         Put(out, 14, r.fecRecover_) && Put(out, 16, r.arqRecover_) &&
         Put(out, 18, r.receivePackets_) && Put(out, 19, r.originLost_) &&
         Put(out, 20, r.finalLost_) && Put(out, 21, r.blockCnt_) && Put(out, 22, r.cacheMs_) &&
         Put(out, 24, r.decodeFrame_) && Put(out, 25, r.blockTiime_) &&
         Put(out, 28, r.videoQuality_) && Put(out, 29, r.videoFecBitrate_) &&
         Put(out, 30, r.videoArqBitrate_);
}

bool NetworkStat::Encode(const NetworkStat& r, PbBuffer* out) {
  return Put(out, 1, r.bitrate_) && Put(out, 2, r.rtt_) && Put(out, 3, r.lost_) &&
         Put(out, 6, r.jitter_) && Put(out, 5, r.ping_gateway_);
}

bool QosStat::Encode(const QosStat& r, PbBuffer* out) {
  return Put(out, 5, r.videoBitrate_) && Put(out, 6, r.videoFecRatio_) &&
         Put(out, 8, r.audioBitrate_) && Put(out, 9, r.audioFecRatio_) &&
         Put(out, 10, r.streamType_);
}

// A flagged audioStat with no fields set still goes out as an empty sub-message, while an
// unflagged one leaves no bytes. List elements have no flag, so even an empty one is written.
bool UpStreamInfo::Encode(const UpStreamInfo& r, PbBuffer* out) {
  return Put(out, 1, r.audioStat_) && PutRepeated(out, 2, r.videostat_) &&
         Put(out, 3, r.networkStat_) && PutRepeated(out, 4, r.qos_);
}

bool DownStreamInfo::Encode(const DownStreamInfo& r, PbBuffer* out) {
  return Put(out, 1, r.userInfo_) && Put(out, 2, r.audioStat_) &&
         PutRepeated(out, 3, r.videostat_) && Put(out, 4, r.networkStat_);
}

bool Event_Msg::Encode(const Event_Msg& r, PbBuffer* out) {
  return Put(out, 1, r.eventId_) && Put(out, 2, r.tinyid_) && Put(out, 3, r.identifier_) &&
         Put(out, 4, r.videoStreamType_) && Put(out, 5, r.param1_) && Put(out, 6, r.param2_) &&
         Put(out, 7, r.eventJson_);
}

// sdkVersion_ has no flag and so bypasses Put; left unset, it travels as the text "NULL".
bool StatusReport::Encode(const StatusReport& r, PbBuffer* out) {
  return PutString(out, 1, r.sdkVersion_) && Put(out, 2, r.roomNum_) && Put(out, 3, r.datetime_) &&
         Put(out, 4, r.userInfo_) && Put(out, 5, r.deviceInfo_) && Put(out, 6, r.upStreamInfo_) &&
         PutRepeated(out, 7, r.downStreamInfo_) && PutRepeated(out, 8, r.eventMsg_) &&
         Put(out, 9, r.accIP_) && Put(out, 10, r.clientIP_) && Put(out, 11, r.strRoomNum_);
}

// Tries buffers of doubling size until the report fits, up to and including 1 MiB. A report of
// 10000 bytes fails at 4096 and 8192, fits at 16384 and returns 10000.
uint32_t StatusReport::EncodedSize(const StatusReport& record) {
  for (uint32_t capacity = 4096; capacity <= kMeasureLimit; capacity *= 2) {
    auto storage = std::make_unique<uint8_t[]>(capacity);
    PbBuffer out{storage.get(), capacity, 0};
    if (Encode(record, &out)) return out.position;
  }
  return 0;
}

// The event is appended first because its cost includes its own tag and length and may lengthen
// the report's total in ways only a full encoding shows. Each call therefore encodes the whole
// report again. Only the report's own bytes are counted, so the caller has to take kBodyOverhead
// off the body's size beforehand.
bool StatusReport::add_eventMsg_ifFits(const Event_Msg& event, uint32_t capacity) {
  eventMsg_.push_back(event);
  if (FitsIn(*this, capacity)) return true;
  eventMsg_.pop_back();
  return false;
}

bool StatusReportRes::Decode(StatusReportRes* record, PbBuffer* in) {
  // Into a copy, so that a reply that fails half way changes nothing.
  StatusReportRes read = *record;
  // All three known fields are uint32, so the switch only picks the target and one read below
  // serves them. A field that occurs twice keeps its last value.
  const bool ok = ReadFields(in, [&read](uint32_t field, PbBuffer* in) {
    SrField<uint32_t>* target = nullptr;
    switch (field) {
      case 1:
        target = &read.timestamp_;
        break;
      case 2:
        target = &read.reportInterval_;
        break;
      case 3:
        target = &read.blockInterval_;
        break;
      // Returns before reading anything, because ReadFields skips the value by its wire type and
      // needs the position still at its start.
      default:
        return Step::kUnlisted;
    }
    uint32_t value = 0;
    if (!GetU32(in, &value)) return Step::kFailed;
    target->Set(value);
    return Step::kRead;
  });
  // Since read began as a copy, fields missing from the reply keep the value and flag the record
  // had before; a reused record would show old values as if just received.
  if (ok) *record = read;
  return ok;
}

}  // namespace zomirel

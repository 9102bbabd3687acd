/*
 * Finds start codes in a byte range and walks a frame unit by unit. getNalPtr does the scanning,
 * getFirstNalu calls it twice to find where a unit begins and ends, and enumAllNal repeats that
 * from each unit's end. No state is kept between calls.
 */
#include "videodecoder/ZoCVideoDecoderUtil.h"

namespace zomirel {

const uint8_t* ZoCVideoDecoderUtil::getNalPtr(const uint8_t* data, int64_t length,
                                              uint64_t* start_code_length) {
  if (start_code_length != nullptr) *start_code_length = 0;
  if (data == nullptr || length < 4) return nullptr;
  int64_t p = 0;
  while (p + 3 <= length) {
    // The third byte is tested first because a value above 1 rules out three positions at once, so
    // ordinary payload is crossed in steps of three.
    const uint8_t third = data[p + 2];
    if (third > 1) {
      // No start code can begin at p, p + 1 or p + 2.
      p += 3;
    } else if (data[p + 1] != 0) {
      p += 2;
    } else if (data[p] != 0) {
      p += 1;
    } else if (third == 1) {
      // The p > 0 test keeps the read inside the range. It also means a code found from a payload
      // never reaches back before it, so unit lengths cannot be negative.
      const bool four = p > 0 && data[p - 1] == 0;
      if (start_code_length != nullptr) *start_code_length = four ? 4 : 3;
      return data + p + 3;
    } else {
      // 00 00 00: a start code may still begin at p + 1.
      p += 1;
    }
  }
  return nullptr;
}

const uint8_t* ZoCVideoDecoderUtil::getFirstNalu(const uint8_t* data, int64_t length,
                                                 int64_t* nal_length, int32_t* nal_kind,
                                                 int64_t* start_code_length, bool hevc) {
  if (data == nullptr || length < 4) return nullptr;
  uint64_t code = 0;
  const uint8_t* payload = getNalPtr(data, length, &code);
  const uint8_t* end = data + length;
  // A start code that ends the data has no header byte behind it.
  if (payload == nullptr || payload >= end) return nullptr;
  if (nal_kind != nullptr) {
    *nal_kind = hevc ? Convert265NalTypeValueToEnum(payload[0])
                     : Convert264NalTypeValueToEnum(static_cast<uint8_t>(payload[0] & 0x1F));
  }
  if (start_code_length != nullptr) *start_code_length = static_cast<int64_t>(code);
  if (nal_length != nullptr) {
    uint64_t next_code = 0;
    // For 00 00 00 01 67 64 00 00 01 68 the payload is at 4 and the next at 9 with a 3-byte code,
    // giving 9 - 3 - 4 = 2.
    const uint8_t* next = getNalPtr(payload, end - payload, &next_code);
    *nal_length = next == nullptr ? end - payload
                                  : (next - static_cast<int64_t>(next_code)) - payload;
  }
  return payload;
}

void ZoCVideoDecoderUtil::enumAllNal(const ZoSFrame& frame, const NalHandler& handler) {
  if (!handler || frame.frameData.empty()) return;
  const bool hevc = frame.codecId == 1;
  const uint8_t* data = frame.frameData.cdata();
  const uint8_t* end = data + frame.frameData.size();
  const uint8_t* at = data;
  while (at < end) {
    int64_t nal_length = 0;
    int32_t kind = kNalOther;
    const uint8_t* payload = getFirstNalu(at, end - at, &nal_length, &kind, nullptr, hevc);
    if (payload == nullptr) return;
    // Frame types 0 and 1 equal kNalIdr and kNalSlice, so the type serves directly as a kind.
    if (kind == kNalOther) kind = frame.frameType;
    if (nal_length > 0) handler(payload, nal_length, kind);
    // Even an empty unit moves this past its start code, so the loop ends.
    at = payload + nal_length;
  }
}

int32_t ZoCVideoDecoderUtil::Convert264NalTypeValueToEnum(uint8_t type) {
  switch (type) {
    case 5:
      return kNalIdr;
    case 1:
      return kNalSlice;
    case 7:
      return kNalSps;
    case 8:
      return kNalPps;
    default:
      return kNalOther;
  }
}

int32_t ZoCVideoDecoderUtil::Convert265NalTypeValueToEnum(uint8_t header) {
  // The shift drops the low bit and the mask the top one: 0xC0 >> 1 is 96, and 96 & 63 is 32, a
  // VPS.
  switch ((header >> 1) & 63) {
    case 32:
      return kNalVps;
    case 33:
      return kNalSps;
    case 34:
      return kNalPps;
    default:
      return kNalOther;
  }
}

}  // namespace zomirel

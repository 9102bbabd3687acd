// Splits an Annex-B access unit (a start code 00 00 01 or 00 00 00 01 before
// every NAL unit) into its units and tells parameter sets from pictures, for
// H.264 and HEVC. Reads only the bytes it is given: the data may come from a
// remote peer.
#pragma once

#include <cstdint>
#include <functional>

#include "videodecoder/ZoSFrame.h"

namespace zomirel {

class ZoCVideoDecoderUtil {
 public:
  // Kinds of NAL unit.
  static constexpr int32_t kNalIdr = 0;
  static constexpr int32_t kNalSlice = 1;
  static constexpr int32_t kNalSps = 3;
  static constexpr int32_t kNalPps = 4;
  static constexpr int32_t kNalVps = 5;
  static constexpr int32_t kNalOther = -1;

  using NalHandler = std::function<void(const uint8_t* payload, int64_t length, int32_t kind)>;

  // The byte after the first start code, or null (also for fewer than 4
  // bytes). `start_code_length`, when given, gets 3 or 4 (0 when none).
  static const uint8_t* getNalPtr(const uint8_t* data, int64_t length, uint64_t* start_code_length);
  // The first NAL unit: its payload (header byte first), length up to the
  // next start code or the end, and kind. Null when there is none, or when
  // the start code ends the data.
  static const uint8_t* getFirstNalu(const uint8_t* data, int64_t length, int64_t* nal_length,
                                     int32_t* nal_kind, int64_t* start_code_length, bool hevc);
  // Calls `handler` for every non-empty unit of the frame, in order. Units of
  // no listed kind are reported with the frame's own type (0 IDR, 1 other),
  // so that they count as picture data.
  static void enumAllNal(const ZoSFrame& frame, const NalHandler& handler);

  static int32_t Convert264NalTypeValueToEnum(uint8_t type);
  // Takes the whole first header byte.
  static int32_t Convert265NalTypeValueToEnum(uint8_t header);
};

}  // namespace zomirel

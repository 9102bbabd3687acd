// The quality-report request packet: a clear outer head, then an enciphered
// inner head (sequence, application id, service command) and the report
// envelope. Integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "basic/module/zog_tea16.h"
#include "basic/utils/ZoCByteStream.h"

namespace zomirel {

// What EncodeRequest writes. Each string has a length field beside it: the
// head length is computed from the six head-string fields as they stand on
// entry (the caller sets them), and writing a string sets its field again.
struct SSORequestInfo {
  uint32_t outer_kind = 0;
  uint8_t outer_flag = 0;
  uint8_t outer_tag = 0;
  // Used as it stands, for the prefix and for the bytes written.
  uint32_t outer_text_length = 0;
  std::string outer_text;

  uint32_t seq = 0;
  uint32_t app_id = 0;
  std::array<uint8_t, 16> field16{};

  uint32_t head1_length = 0;
  std::string head1;
  uint32_t head2_length = 0;
  std::string head2;
  uint32_t head3_length = 0;
  std::string head3;
  uint32_t head4_length = 0;
  std::string head4;
  uint32_t head5_length = 0;
  std::string head5;
  uint16_t head6_length = 0;
  std::string head6;

  uint32_t body_length = 0;
  std::string body;
};

// What DecodeResponse read, in reading order.
struct SSOResponseInfo {
  uint32_t total_length = 0;
  uint32_t outer_value = 0;
  uint8_t outer_byte1 = 0;
  uint8_t outer_byte2 = 0;
  uint32_t outer_text_length = 0;
  std::string outer_text;
  uint32_t inner_value1 = 0;
  uint32_t inner_value2 = 0;
  uint32_t inner_value3 = 0;
  uint32_t text1_length = 0;
  std::string text1;
  uint32_t text2_length = 0;
  std::string text2;
  uint32_t text3_length = 0;
  std::string text3;
  uint32_t inner_value4 = 0;
  uint32_t body_length = 0;
};

class ZoCSSOPacketCodec {
 public:
  using Key = std::array<uint8_t, kTea16KeySize>;

  // The key the quality-report service shares; it comes from the service
  // configuration, never from the code.
  explicit ZoCSSOPacketCodec(const Key& key) : key_(key) {}

  // 32 hexadecimal digits (either case) into a key; false for anything else.
  static bool KeyFromHex(std::string_view hex, Key* key);

  // Appends one packet to `out`; 0, or -1 (nothing appended, logged) for a
  // record that cannot be written faithfully: an outer-text length field
  // beyond its text, or a sixth head string too long for its 16-bit prefix.
  int32_t EncodeRequest(SSORequestInfo& info, ZoCByteStream& out) const;
  // Reads one reply packet, appending its body to `body`; 0 or -1.
  int32_t DecodeResponse(ZoCByteStream& in, SSOResponseInfo& info, ZoCByteStream& body) const;

 private:
  Key key_;
};

}  // namespace zomirel

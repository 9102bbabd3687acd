// Writers of the two media packet layouts, as the service's media servers and
// the client's up streams put them on the wire, for tests and the loopback
// service. Plain text: encryption is a separate step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel::test {

struct MediaPacketFields {
  uint32_t sequence = 1;
  uint16_t packet_type = 1009;
  uint64_t tiny_id = 0;
  uint32_t room_id = 0;      // V3 only
  uint32_t location_id = 0;  // V3 only
  uint32_t stream_value = 0;
  uint32_t frame_time_ms = 0;
  uint8_t stream_type = 1;
  uint8_t frame_kind = 1;
  std::string extension;
  std::string body;
};

// UdtPkgHeadV3: 38 bytes around extension and body, frame time big-endian.
ZoCopyOnWriteBuffer MakeUdtV3(const MediaPacketFields& fields);
// UdtPkgHeadV2: 49 bytes around extension and body, frame time little-endian.
ZoCopyOnWriteBuffer MakeUdtV2(const MediaPacketFields& fields);

// What a media server makes of a client's form-3 datagram when it passes it
// on: the same packet in form 2, its packet type moved to the relayed one
// (media 1009 → 1010, parity 1011 → 1012, resent copy 1013 → 1014). Plain
// text in and out; nullopt for anything but a whole form-3 packet of one of
// those types.
std::optional<std::string> RelayAsV2(std::string_view v3);

// A signaling frame of this head and body, as bytes.
std::string MakeFrame(const std::string& head, const std::string& body);
// The head and body of a signaling frame; false for anything else.
bool SplitFrame(const std::string& frame, std::string* head, std::string* body);

std::string ToString(const ZoCopyOnWriteBuffer& buffer);
ZoCopyOnWriteBuffer ToBuffer(const std::string& bytes);

}  // namespace zomirel::test

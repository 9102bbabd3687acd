// What the splitter hands each finished datagram to: the up stream.
#pragma once

#include <cstdint>

namespace zomirel {

class QumoPkgSplitterListener {
 public:
  enum Kind : uint32_t {
    kRaw = 1,
    kFec = 2,
  };

  virtual ~QumoPkgSplitterListener() = default;
  // frame_class: 0 key frame, 1 early in its GOP, 2 later. The bytes are the
  // whole datagram and stay valid only during the call.
  virtual void OnSplitterPacket(uint32_t frame_class, uint32_t kind, uint32_t packet_number,
                                const uint8_t* bytes, uint32_t size) = 0;
};

}  // namespace zomirel

// What the owner of a UDP channel hears from it: status changes and every
// received datagram, decrypted and sorted by kind.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

class QumoUDPChannelListener {
 public:
  virtual ~QumoUDPChannelListener() = default;

  // status 0 opening, 1 connected, 2 closed or failed; reason 0 for a failed
  // open, 1 after a close or send error, 4 after a connection reset.
  virtual void OnStatus(uint32_t status, uint32_t reason) = 0;
  // A signaling frame in plain text.
  virtual void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                        uint64_t receive_ms) = 0;
  // A media packet of either layout in plain text.
  virtual void OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                         uint64_t tiny_id, uint32_t stream_type, uint64_t receive_ms) = 0;
  // Anything else, as it arrived.
  virtual void OnRecv(const ZoCopyOnWriteBuffer& datagram, const sockaddr_storage& from,
                      uint64_t receive_ms) = 0;
};

}  // namespace zomirel

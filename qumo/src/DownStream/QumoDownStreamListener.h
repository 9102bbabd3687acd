// What a down stream asks of the room core. Every call carries the 10-byte
// stream tag first (tiny id in its first 8 bytes, stream type in the next 2,
// both little-endian) and comes on the member's looper thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

class QumoDownStreamListener {
 public:
  virtual ~QumoDownStreamListener() = default;
  virtual void OnSendAudioARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) = 0;
  virtual void OnSendVideoARQRequest(const std::string& tag, const std::vector<uint32_t>& seqs) = 0;
  virtual void OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index,
                                uint32_t third, uint16_t bitmap) = 0;
  virtual void OnSendVideoKeyFrameRequest(const std::string& tag) = 0;
  virtual void OnReceiveSEIMessage(const std::string& tag, const ZoCopyOnWriteBuffer& payload) = 0;
  virtual void OnRecvFirstIFrame(const std::string& tag) = 0;
};

}  // namespace zomirel

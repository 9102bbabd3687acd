// Where the retransmission requests of one received video stream go: its
// down stream, which passes them to the room core.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel {

class QumoARQRecoverListener {
 public:
  virtual ~QumoARQRecoverListener() = default;
  // A non-empty list in ascending order, on the member's looper thread.
  virtual void OnSendVideoARQRequest(const std::vector<uint32_t>& seqs) = 0;
};

}  // namespace zomirel

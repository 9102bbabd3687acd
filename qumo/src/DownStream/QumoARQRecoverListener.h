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
  // Right after a request: those of its numbers that were asked for before
  // (the request or its answer was lost, and on such a path one more may
  // be), for the listener to ask once more in a request of their own.
  virtual void OnRepeatedVideoARQRequest(const std::vector<uint32_t>&) {}
  // A packet still missing after its repair has had every chance a frame
  // waiting for it can give: the frames after it cannot play before a key
  // frame. On the looper thread, at most once per kRepairFailedGapMs after
  // a call that answered true (a key frame was asked for); one that answers
  // false (nothing waits behind the loss yet) is made again at the next
  // round while the loss stays missing.
  virtual bool OnVideoRepairFailed() { return false; }
};

}  // namespace zomirel

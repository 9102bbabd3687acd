// The per-user receive statistics a jitter buffer reads its loss figures
// from. Held weakly; a buffer never calls one that is gone.
#pragma once
#include <cstdint>

namespace zomirel {

class RemoteAudioStatistics {
 public:
  virtual ~RemoteAudioStatistics() = default;
  // Loss and residual loss (after recovery) in percent, and the number of
  // packets dropped as too late.
  virtual void GetLossRates(int32_t* loss_percent, int32_t* residual_loss_percent, uint32_t* dropped) = 0;
};

}  // namespace zomirel

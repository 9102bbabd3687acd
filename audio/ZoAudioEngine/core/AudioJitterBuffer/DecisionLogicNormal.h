// The decision table of ordinary playout.
#pragma once

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogic.h"

namespace zomirel {

class DecisionLogicNormal : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;
  ~DecisionLogicNormal() override;

 protected:
  Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                    size_t decoder_frame_length, const Packet* next_packet,
                                    int32_t last_mode) override;
  // The next packet lies ahead of the played audio.
  virtual Operations FuturePacketAvailable(const SyncBuffer& sync_buffer, const Expand& expand,
                                           size_t decoder_frame_length, int32_t last_mode,
                                           uint32_t target_timestamp, uint32_t available_timestamp);
  // The next packet continues the played audio.
  virtual Operations ExpectedPacketAvailable(int32_t last_mode);
  virtual Operations NoPacket();
};

}  // namespace zomirel

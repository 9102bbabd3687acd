// Where the audio side sends the missing sequence numbers of a member's audio
// (found in the sink registry under SINK_AUDIO_SEND_ARQ_REQUEST, the member
// id and stream type 1). May be called on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel {

class QumoAudioARQRequestSink {
 public:
  virtual ~QumoAudioARQRequestSink() = default;
  virtual void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) = 0;
};

}  // namespace zomirel

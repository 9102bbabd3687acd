// What a jitter buffer reports for one remote user: the first frame played,
// loading began and ended (live streams), and lists of missing packets to
// ask the sender again for. Held weakly by the buffers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zomirel {

class QumoRemoteAudioEventCallback {
 public:
  virtual ~QumoRemoteAudioEventCallback() = default;
  virtual void OnFirstAudioFrame(const std::string& user_id) = 0;
  virtual void OnLoadingBegin(const std::string& user_id) = 0;
  virtual void OnLoadingEnd(const std::string& user_id) = 0;
  virtual void OnNackList(const std::string& user_id, const std::vector<uint16_t>& sequence_numbers) = 0;
};

}  // namespace zomirel

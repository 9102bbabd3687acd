// Encoded media on its way to and from the network, for an application that
// processes it itself (for example to encrypt it end to end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::api {

// One encoded unit, valid only during the call.
struct QumoEncodedData {
  // The remote sender's user id; empty for local media or an unknown sender.
  std::string userId;
  // Video: 0 big, 1 small, 2 sub. Audio: 0.
  uint64_t streamType = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Empty at the call. Bytes written here replace the unit.
  std::vector<uint8_t> processed;
};

// Called on the network's work thread for every unit while registered.
// Returning true, or filling `processed`, replaces the unit with the
// processed bytes (true with nothing written empties it). The application
// owns the listener; the engine holds it only weakly.
class QumoEncodedDataProcessingListener {
 public:
  virtual ~QumoEncodedDataProcessingListener() = default;
  virtual bool onProcessLocalVideo(QumoEncodedData& data) = 0;
  virtual bool onProcessRemoteVideo(QumoEncodedData& data) = 0;
  virtual bool onProcessLocalAudio(QumoEncodedData& data) = 0;
  virtual bool onProcessRemoteAudio(QumoEncodedData& data) = 0;
};

}  // namespace zomirel::api

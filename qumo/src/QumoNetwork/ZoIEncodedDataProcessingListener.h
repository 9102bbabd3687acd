// The application's view of encoded media: every local video frame after
// encoding, remote video frame before decoding, local audio packet after
// encoding and remote audio packet before decoding passes through it once
// it is registered (setEncodedDataProcessingListener). The application
// owns the object; the core keeps only a weak reference to it.
#pragma once

#include <cstdint>

#include "basic/utils/ZoBuffer.h"

namespace zomirel {

// One encoded unit, valid only during the call.
struct ZoSEncodedData {
  // The remote sender's user id; null for local media or an unknown sender.
  const char* userId = nullptr;
  // Video: 0 big, 1 small, 2 sub. Audio: 0.
  uint64_t streamType = 0;
  // The encoded bytes (a copy the listener may read).
  ZoBuffer* source = nullptr;
  // Empty at the call. Bytes written here replace the unit.
  ZoBuffer* processed = nullptr;
};

class ZoIEncodedDataProcessingListener {
 public:
  virtual ~ZoIEncodedDataProcessingListener() = default;
  // Returning true, or writing `processed`, replaces the unit with the
  // processed bytes (true with nothing written empties it).
  virtual bool ProcessLocalVideo(ZoSEncodedData& data) = 0;
  virtual bool ProcessRemoteVideo(ZoSEncodedData& data) = 0;
  virtual bool ProcessLocalAudio(ZoSEncodedData& data) = 0;
  virtual bool ProcessRemoteAudio(ZoSEncodedData& data) = 0;
};

}  // namespace zomirel

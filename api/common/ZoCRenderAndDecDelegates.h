// What the render-and-decode module asks of its owner (the API layer): key
// frames, custom rendering, and one member's played PCM. Every method is
// optional: the default bodies do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::api {

class ZoCRenderAndDec;

class ZoIRenderAndDecDelegate {
 public:
  virtual ~ZoIRenderAndDecDelegate() = default;
  // Ask the sender of (member, stream type), through the room, for a new key
  // frame.
  virtual void onRequestKeyFrame(const std::string& /*memberId*/, int32_t /*streamType*/) {}
};

class ZoICustomRenderDelegate {
 public:
  virtual ~ZoICustomRenderDelegate() = default;
  // The application draws the decoded frame itself: true means it took the
  // frame, which the module then neither draws nor counts in its view.
  // Without a value the delegate does not draw frames this way.
  virtual std::optional<bool> onCustomRender(const std::shared_ptr<platform::PixelBuffer>& /*pixelBuffer*/) {
    return std::nullopt;
  }
  // A copy of each frame for the application (rotation in quarter turns);
  // the module draws the frame all the same. Asked only of a delegate that
  // gives no value above.
  virtual void onCustomRender(ZoCRenderAndDec& /*module*/, const std::shared_ptr<platform::SampleBuffer>& /*sample*/,
                              int64_t /*rotation*/, uint64_t /*pts*/) {}
};

class ZoIAudioPlayDataDelegate {
 public:
  virtual ~ZoIAudioPlayDataDelegate() = default;
  // One member's PCM while it is played; the block is the delegate's to keep.
  virtual void onAudioPlayData(const std::shared_ptr<std::vector<uint8_t>>& /*data*/, uint64_t /*timeStampMs*/,
                               int32_t /*sampleRate*/, int32_t /*channels*/) {}
};

}  // namespace zomirel::api

// What the pre-processor's owner may receive from it. Every method is
// optional: an owner that implements one also answers its responds-to
// check, and the caller skips the work of a delivery nobody takes. All calls
// come on the video-processing queue with the shared GL context current.
#pragma once

#include <cstdint>

#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoIVideoPreprocessorDelegateEx {
 public:
  virtual ~ZoIVideoPreprocessorDelegateEx() = default;

  virtual bool respondsToCustomProcessFrame() const { return false; }
  // The application's own processing of a frame in the middle of the chain:
  // `source` holds the frame, the result goes into `destination` (format 1
  // NV12, 2 I420 or 3 BGRA: into its sample buffer's pixels; 4: into its
  // texture, or by naming another texture there). Both records belong to the
  // caller and are valid during the call only.
  virtual void onCustomProcessFrame(ZoSVFrame* /*source*/, ZoSVFrame* /*destination*/, int64_t /*format*/) {}
};

}  // namespace zomirel

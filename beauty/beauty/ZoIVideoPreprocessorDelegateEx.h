// What the pre-processor's owner may receive from it. Every method is
// optional: an owner that implements one also answers its responds-to
// check, and the caller skips the work of a delivery nobody takes. All calls
// come on the video-processing queue with the shared GL context current.
#pragma once

#include <cstdint>
#include <memory>

#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoIVideoPreprocessorDelegateEx {
 public:
  virtual ~ZoIVideoPreprocessorDelegateEx() = default;

  virtual bool respondsToWillAddWatermark() const { return false; }
  // The frame as drawn just before the watermark: `texture` and
  // `textureSize` name the GL texture, valid during the call.
  virtual void willAddWatermark(ZoSVFrame* /*frame*/) {}
  // Whether the next frames' hook has anyone to draw for. Without a filter
  // to run and a hook to serve, a frame skips the GL stages.
  virtual bool wantsWatermarkHook() const { return respondsToWillAddWatermark(); }

  virtual bool respondsToCustomProcessFrame() const { return false; }
  // The application's own processing of a frame in the middle of the chain:
  // `source` holds the frame, the result goes into `destination` (format 1
  // NV12, 2 I420 or 3 BGRA: into its sample buffer's pixels; 4: into its
  // texture, or by naming another texture there). Both records belong to the
  // caller and are valid during the call only.
  virtual void onCustomProcessFrame(ZoSVFrame* /*source*/, ZoSVFrame* /*destination*/, int64_t /*format*/) {}

  virtual bool respondsToRenderSampleBufferFrame() const { return false; }
  // The render branch's copy, made for the receiver: one that keeps it takes
  // its own reference during the call (sampleBuffer->shared_from_this());
  // the module keeps none, so an untaken buffer goes after the call.
  virtual void onRenderSampleBuferFrame(ZoSVFrame* /*frame*/) {}

  virtual bool respondsToTextureDestroyed() const { return false; }
  // Once, at the pre-processor's end, with the GL context bound.
  virtual void onTextureDestoryed() {}

  virtual bool respondsToDidProcessSampleBuffer() const { return false; }
  // The encoder branch's output of a frame given as a sample buffer;
  // `frame->sampleBuffer` is valid during the call only.
  virtual void didProcessFrame(ZoSVFrame* /*frame*/) {}

  virtual bool respondsToDidProcessBytes() const { return false; }
  // The encoder branch's output of a frame given as bytes: packed planes of
  // `format` (1 NV12, 2 I420), valid during the call only.
  virtual void didProcessFrame(const uint8_t* /*bytes*/, int64_t /*width*/, int64_t /*height*/, int64_t /*format*/,
                               uint64_t /*timeStampMs*/) {}

  virtual bool respondsToDetectFacePoints() const { return false; }
  virtual void onDetectFacePoints(const std::shared_ptr<void>& /*points*/) {}
};

}  // namespace zomirel

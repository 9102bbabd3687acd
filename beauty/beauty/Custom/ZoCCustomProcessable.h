// What the custom-processing stages share: the frame being processed, the
// hook's format and receiver, the result record handed to the hook, and the
// call itself. The hook runs synchronously on the video-processing queue;
// GL blending, the one state a hook commonly leaves on, is switched off
// after it.
#pragma once

#include <cstdint>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"
#include "beauty/beauty/ZoCImage/ZoCInput.h"
#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "beauty/beauty/ZoIVideoPreprocessorDelegateEx.h"
#include "platform/DispatchQueue.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

// The hook format of the texture hand-off (1 to 3 are the pixel formats).
inline constexpr int64_t kZoCCustomFormatTexture = 4;

class ZoCCustomProcessable {
 public:
  virtual ~ZoCCustomProcessable() = default;
  ZoCCustomProcessable(const ZoCCustomProcessable&) = delete;
  ZoCCustomProcessable& operator=(const ZoCCustomProcessable&) = delete;

  // Set by the pre-processor with every frame; an empty record until then.
  const std::shared_ptr<ZoSVFrame>& vFrame() const { return vFrame_; }
  void setVFrame(std::shared_ptr<ZoSVFrame> frame) { vFrame_ = std::move(frame); }
  int64_t format() const { return format_; }
  std::shared_ptr<ZoIVideoPreprocessorDelegateEx> delegate() const { return delegate_.lock(); }
  // Kept only: the hook is called on the caller's queue.
  const std::shared_ptr<platform::DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  const std::shared_ptr<ZoSVFrame>& postProcessFrame() const { return postProcessFrame_; }
  void setPostProcessFrame(std::shared_ptr<ZoSVFrame> frame) { postProcessFrame_ = std::move(frame); }

  // The stage as a node of the chain.
  virtual std::shared_ptr<ZoCInput> input() = 0;
  virtual std::shared_ptr<ZoCOutput> output() = 0;

  // Whether the delegate is there and has the hook.
  bool hasHook() const;
  // The hook with (source, postProcessFrame, format), then restoreGlState;
  // false, calling nothing, without a hook.
  bool callDelegate(ZoSVFrame* source);
  static void restoreGlState();

 protected:
  ZoCCustomProcessable(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                       std::shared_ptr<platform::DispatchQueue> delegateQueue);

 private:
  const int64_t format_;
  const std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate_;
  const std::shared_ptr<platform::DispatchQueue> delegateQueue_;
  std::shared_ptr<ZoSVFrame> vFrame_;
  std::shared_ptr<ZoSVFrame> postProcessFrame_;
};

// The RGBA and texture stages: filters that draw nothing themselves but
// hand their input to the hook and pass on an output framebuffer of their
// own, kept while the size stays.
class ZoCCustomProcessDrawStage : public ZoCFilter, public ZoCCustomProcessable {
 public:
  std::shared_ptr<ZoCInput> input() override;
  std::shared_ptr<ZoCOutput> output() override { return shared_from_this(); }

  // A new output framebuffer when there is none or its size is not the
  // FBO's; answers whether it made one.
  bool createOutputBufferIfNeeded();
  // No program current any more (the next stage makes its own active,
  // whatever the hook used), and the input complete before the hook reads it.
  void finishDraw();

 protected:
  ZoCCustomProcessDrawStage(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                            std::shared_ptr<platform::DispatchQueue> delegateQueue)
      : ZoCCustomProcessable(format, std::move(delegate), std::move(delegateQueue)) {}
  // Called before a framebuffer is let go for a new one.
  virtual void willReplaceOutputFramebuffer() {}
};

}  // namespace zomirel

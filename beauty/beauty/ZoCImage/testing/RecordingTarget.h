// A graph target for tests, which writes down everything its producer tells
// it and can hold the video-processing queue inside a frame, and a reader of
// what a framebuffer holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "beauty/beauty/ZoCImage/ZoCInput.h"
#include "platform/gl/GL.h"

namespace zomirel::test {

// A target that writes down what it hears, in order.
class RecordingTarget : public ZoCInput {
 public:
  explicit RecordingTarget(std::vector<std::string>* journal = nullptr) : journal_(journal) {}
  void newFrameReadyAtTime(platform::MediaTime time, int64_t) override {
    ++frames;
    last_time = time;
    times.push_back(time);
    Note("frame");
    if (on_frame) on_frame();
  }
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t) override {
    this->framebuffer = framebuffer;
    ++framebuffers;
  }
  int64_t nextAvailableTextureIndex() override { return 0; }
  void setInputSize(ZoSize size, int64_t) override { sizes.push_back(size); }
  void setInputRotation(ZoCRotationMode mode, int64_t) override { rotations.push_back(mode); }
  ZoSize maximumOutputSize() override { return ZoSize{}; }
  void endProcessing() override { ++ends; }
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return is_enabled; }
  bool wantsMonochromeInput() override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  int frames = 0;
  int framebuffers = 0;
  int ends = 0;
  platform::MediaTime last_time;
  std::shared_ptr<ZoCFramebuffer> framebuffer;
  std::vector<ZoSize> sizes;
  std::vector<ZoCRotationMode> rotations;
  std::vector<platform::MediaTime> times;
  // Runs inside each frame, on the video-processing queue.
  std::function<void()> on_frame;
  bool is_enabled = true;

 private:
  void Note(const char* what) {
    if (journal_ != nullptr) journal_->push_back(what);
  }
  std::vector<std::string>* journal_;
};

// RGBA of a framebuffer, GL's row 0 (the frame's first row) first; empty
// without one.
inline std::vector<uint8_t> ReadFramebufferRgba(const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
  std::vector<uint8_t> rgba;
  if (!framebuffer) return rgba;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    framebuffer->activateFramebuffer();
    const int w = static_cast<int>(framebuffer->size().width);
    const int h = static_cast<int>(framebuffer->size().height);
    rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  });
  return rgba;
}

// A framebuffer holding `rgba` (first row first, as the graph keeps frames:
// the first row at GL's row 0); its counting is off, so it lives as long as
// it is held.
inline std::shared_ptr<ZoCFramebuffer> FramebufferWithRgba(int width, int height, const std::vector<uint8_t>& rgba) {
  std::shared_ptr<ZoCFramebuffer> framebuffer = ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(
      ZoSize{static_cast<double>(width), static_cast<double>(height)}, false);
  framebuffer->disableReferenceCounting();
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (!rgba.empty()) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  return framebuffer;
}

// RGBA of a producer's output framebuffer, first row first.
inline std::vector<uint8_t> ReadOutputRgba(const std::shared_ptr<ZoCOutput>& output, int* width = nullptr,
                                           int* height = nullptr) {
  std::shared_ptr<ZoCFramebuffer> framebuffer;
  run_sync_on_video_processing_queue([&] { framebuffer = output->framebufferForOutput(); });
  if (framebuffer && width != nullptr) *width = static_cast<int>(framebuffer->size().width);
  if (framebuffer && height != nullptr) *height = static_cast<int>(framebuffer->size().height);
  return ReadFramebufferRgba(framebuffer);
}

// One frame of `rgba` (w x h, first row first) into `stage`, and what
// `output` then holds.
inline std::vector<uint8_t> DrawFrame(const std::shared_ptr<ZoCInput>& stage, const std::shared_ptr<ZoCOutput>& output,
                                      int w, int h, const std::vector<uint8_t>& rgba,
                                      platform::MediaTime time = platform::MediaTime::Make(1, 30)) {
  std::shared_ptr<ZoCFramebuffer> source = FramebufferWithRgba(w, h, rgba);
  run_sync_on_video_processing_queue([&] {
    stage->setInputFramebuffer(source, 0);
    stage->setInputSize(source->size(), 0);
    stage->newFrameReadyAtTime(time, 0);
  });
  return ReadOutputRgba(output);
}

}  // namespace zomirel::test

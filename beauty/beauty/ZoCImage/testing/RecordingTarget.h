// A graph target for tests: it writes down everything its producer tells
// it, and can hold the video-processing queue inside a frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"
#include "beauty/beauty/ZoCImage/ZoCInput.h"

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

}  // namespace zomirel::test

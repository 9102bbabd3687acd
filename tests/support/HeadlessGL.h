// Off-screen OpenGL for tests and benchmarks: the process's GL display on
// Mesa's surfaceless platform (the software rasteriser where no GPU is
// reachable), and a manual display link installed for the fixture's life so
// that a test decides when the display refreshes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl/DisplayLinkTicker.h"

namespace zomirel::test {

// True when an off-screen context can be made; otherwise false with the
// reason (tests skip with it).
bool StartHeadlessGL(std::string* why_not);

class ManualDisplayLink {
 public:
  ManualDisplayLink();
  ~ManualDisplayLink();
  ManualDisplayLink(const ManualDisplayLink&) = delete;
  ManualDisplayLink& operator=(const ManualDisplayLink&) = delete;

  // One refresh of every subscribed view.
  int Tick() { return ticker_->Step(); }
  const std::shared_ptr<platform::gl::DisplayLinkTicker>& ticker() const { return ticker_; }

 private:
  std::shared_ptr<platform::gl::DisplayLinkTicker> ticker_;
  std::shared_ptr<platform::gl::DisplayLinkTicker> previous_;
};

// A GL driver slow to start: forgets the process's GL display so that the
// next use opens it again, and holds that open (on the display's opening
// thread) until Release. At the end the display is open again, as before.
class HeldGLDisplayOpen {
 public:
  HeldGLDisplayOpen();
  ~HeldGLDisplayOpen();
  HeldGLDisplayOpen(const HeldGLDisplayOpen&) = delete;
  HeldGLDisplayOpen& operator=(const HeldGLDisplayOpen&) = delete;

  // Whether something started the open within the limit.
  bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Release();
  // The name of the thread the open ran on (once entered).
  std::string OpeningThreadName();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::string thread_name_;
};

// RGBA bytes of the current draw framebuffer, top row first (GL reads the
// bottom row first). The caller's context must be current.
std::vector<uint8_t> ReadRgbaTopDown(int width, int height);

}  // namespace zomirel::test

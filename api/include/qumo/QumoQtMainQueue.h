// For Qt programs: runs the engine's main queue, and so every delegate
// callback on the default delegate queue, from Qt's event loop on the GUI
// thread, and has the texts the engine lays over its video views (the
// dashboard) drawn by Qt widgets over the render surfaces
// (QumoQtRenderView.h). Link the qumo_api_qt target beside qumo_api.
#pragma once

#include <memory>

namespace zomirel::platform {
class QtMainQueueWaker;
}

namespace zomirel::api {

class QumoQtMainQueue {
 public:
  // On the GUI thread, once the QApplication exists; the queue runs from
  // the event loop until this object goes, and what is due when it goes
  // (work posted once the loop ended) runs then.
  QumoQtMainQueue();
  ~QumoQtMainQueue();
  QumoQtMainQueue(const QumoQtMainQueue&) = delete;
  QumoQtMainQueue& operator=(const QumoQtMainQueue&) = delete;

  // False when made without an application or off its GUI thread.
  bool running() const;

 private:
  // Work that runs posts more at times: a few rounds, not forever.
  static constexpr int kFinalDrainRounds = 16;
  std::unique_ptr<platform::QtMainQueueWaker> waker_;
  bool text_panels_ = false;
};

}  // namespace zomirel::api

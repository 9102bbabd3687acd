// Drains the main dispatch queue (platform/DispatchQueue.h) on the Qt GUI
// thread. Created on that thread once the QCoreApplication exists, it
// installs itself as the main queue's waker: a wake from any thread posts one
// event to it (several wakes before the drain share that event), and the
// event runs the work that is due. Delayed work is run by a timer armed
// after each drain for the next item's due time. Work a drained item runs a
// nested event loop for (a modal dialog) keeps being delivered.
//
// The waker it installs outlives it safely: after destruction a late wake
// finds no target and posts nothing. Destruction puts no waker back.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

namespace zomirel::platform {

class QtMainQueueWaker : public QObject {
 public:
  QtMainQueueWaker();
  ~QtMainQueueWaker() override;
  QtMainQueueWaker(const QtMainQueueWaker&) = delete;
  QtMainQueueWaker& operator=(const QtMainQueueWaker&) = delete;

  // False when made without an application or off its GUI thread: it then
  // installs nothing.
  bool installed() const { return static_cast<bool>(link_); }

 protected:
  bool event(QEvent* event) override;

 private:
  struct Link;
  void Drain();

  std::shared_ptr<Link> link_;
  QTimer delayed_;
};

}  // namespace zomirel::platform

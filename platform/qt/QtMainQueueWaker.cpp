#include "platform/qt/QtMainQueueWaker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"

namespace zomirel::platform {

namespace {
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

// What the installed waker holds: the target is cleared under the mutex when
// the waker object goes, so a wake never posts to a destroyed object.
struct QtMainQueueWaker::Link {
  std::mutex mutex;
  QObject* target = nullptr;
  // A drain event is on its way; further wakes add nothing.
  std::atomic<bool> posted{false};

  void Wake() {
    if (posted.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (target) QCoreApplication::postEvent(target, new QEvent(kDrainEvent));
  }
};

QtMainQueueWaker::QtMainQueueWaker() {
  auto* app = QCoreApplication::instance();
  if (!app || app->thread() != QThread::currentThread()) {
    PLATFORM_LOGE("Qt main queue waker made %s: the main queue is not run",
                  app ? "off the GUI thread" : "before the application");
    return;
  }
  link_ = std::make_shared<Link>();
  link_->target = this;
  delayed_.setSingleShot(true);
  connect(&delayed_, &QTimer::timeout, this, [this] { Drain(); });
  DispatchQueue::SetMainQueueWaker([link = link_] { link->Wake(); });
  // Work queued before the waker existed woke nobody.
  link_->Wake();
}

QtMainQueueWaker::~QtMainQueueWaker() {
  if (!link_) return;
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->target = nullptr;
}

bool QtMainQueueWaker::event(QEvent* event) {
  if (event->type() != kDrainEvent) return QObject::event(event);
  Drain();
  return true;
}

void QtMainQueueWaker::Drain() {
  // Cleared first: a wake from work queued while this drain runs posts again.
  link_->posted.store(false);
  DispatchQueue::DrainMainQueue();
  const int64_t next_ns = DispatchQueue::MainQueueNextDueNanos();
  if (next_ns < 0) {
    delayed_.stop();
  } else {
    delayed_.start(static_cast<int>((next_ns + 999'999) / 1'000'000));
  }
}

}  // namespace zomirel::platform

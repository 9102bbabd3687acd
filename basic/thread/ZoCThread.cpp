#include "basic/thread/ZoCThread.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "basic/thread/ZoCCondition.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"

namespace zomirel {

namespace {

// Guards the shared record. It is held only for a few field updates, never
// across a wait, a join or a Run, so waiting on it by yielding is enough.
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic<uint8_t>& flag) : _flag(flag) {
    while (_flag.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  ~SpinGuard() { _flag.store(0, std::memory_order_release); }

  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic<uint8_t>& _flag;
};

}  // namespace

struct ZoCThread::ZoCRunnableReference {
  ~ZoCRunnableReference() {
    // The runnable may use what the thread object owns, and the condition is
    // the last thing either of them touches.
    runnable.reset();
    thread.reset();
  }

  std::unique_ptr<ZoCRunnable> runnable;
  std::unique_ptr<std::thread> thread;
  // Of the current or last started thread; kept because a detached or joined
  // std::thread forgets them.
  std::thread::id thread_id;
  Handle handle{};
  bool isJoined = false;
  bool isEnded = true;
  int64_t after = std::numeric_limits<int64_t>::max();
  int64_t period = std::numeric_limits<int64_t>::max();
  bool stop = false;
  ZoCCondition condition;
  std::atomic<uint8_t> spin{0};
  char name[kMaxNameLength + 1] = {};
};

namespace {

using Reference = ZoCThread::ZoCRunnableReference;

bool IsStopped(Reference& ref) {
  SpinGuard guard(ref.spin);
  return ref.stop;
}

}  // namespace

ZoCThread::ZoCThread(const char* name) : ZoCThread(std::unique_ptr<ZoCRunnable>(), name) {}

ZoCThread::ZoCThread(std::unique_ptr<ZoCRunnable> runnable, const char* name)
    : _ref(std::make_shared<ZoCRunnableReference>()) {
  SpinGuard guard(_ref->spin);
  _ref->runnable = std::move(runnable);
  if (name != nullptr) {
    const std::string_view kept = platform::CutThreadName(name, kMaxNameLength);
    std::memcpy(_ref->name, kept.data(), kept.size());
    _ref->name[kept.size()] = '\0';
  }
}

ZoCThread::~ZoCThread() = default;

bool ZoCThread::Start(bool* started) { return Start(started, nullptr); }

bool ZoCThread::Start(bool* started, std::unique_ptr<ZoCRunnable>&& runnable) {
  const bool ok = StartThread(Mode::kOnce, 0, 0, &runnable);
  if (started != nullptr) *started = ok;
  return ok;
}

bool ZoCThread::StartAfter(int64_t after_ms) { return StartThread(Mode::kAfter, after_ms, 0, nullptr); }

bool ZoCThread::StartPeriodic(int64_t after_ms, int64_t period_ms) {
  return StartThread(Mode::kPeriodic, after_ms, period_ms, nullptr);
}

bool ZoCThread::StartThread(Mode mode, int64_t after_ms, int64_t period_ms,
                            std::unique_ptr<ZoCRunnable>* runnable) {
  std::unique_ptr<ZoCRunnable> replaced;  // freed after the spin lock is let go
  {
    Reference& ref = *_ref;
    SpinGuard guard(ref.spin);
    if (!ref.isEnded) return false;
    if (mode != Mode::kOnce) {
      // A cancel of an earlier run must not cut this one short.
      ref.condition.CancelPendingNotify();
      ref.stop = false;
      ref.after = after_ms;
      if (mode == Mode::kPeriodic) ref.period = period_ms;
    }
    // The new thread's first step takes the spin lock, so it cannot look at
    // the record before it is complete.
    std::unique_ptr<std::thread> thread;
    try {
      thread = std::make_unique<std::thread>(&ZoCThread::ThreadMain, _ref, mode);
    } catch (const std::system_error& error) {
      ZOC_LOGE("ZoCThread: thread constructor failed|name:%s|err:%d|%s", ref.name, error.code().value(),
               error.what());
      return false;
    }
    if (runnable != nullptr && *runnable) {
      replaced = std::move(ref.runnable);
      ref.runnable = std::move(*runnable);
    }
    ref.isEnded = false;
    ref.isJoined = false;
    ref.handle = thread->native_handle();
    ref.thread_id = thread->get_id();
    ref.thread = std::move(thread);
  }
  return true;
}

void ZoCThread::CancelAfter() { Cancel(); }

void ZoCThread::CancelPeriodic() { Cancel(); }

void ZoCThread::Cancel() {
  {
    SpinGuard guard(_ref->spin);
    if (_ref->isEnded) return;
    _ref->stop = true;
  }
  // Pending, so that a wait the thread has not begun yet is skipped too.
  _ref->condition.NotifyAll(true);
}

bool ZoCThread::Join() {
  std::thread* thread = nullptr;
  {
    SpinGuard guard(_ref->spin);
    if (!_ref->isEnded && _ref->thread_id == std::this_thread::get_id()) {
      ZOC_LOGW("ZoCThread: join on itself refused|name:%s", _ref->name);
      return false;
    }
    if (_ref->isEnded) return true;
    // The ending thread sees this and leaves its std::thread for us to join.
    _ref->isJoined = true;
    thread = _ref->thread.get();
  }
  thread->join();
  return true;
}

ZoCThread::Handle ZoCThread::GetTid() const {
  SpinGuard guard(_ref->spin);
  return _ref->handle;
}

bool ZoCThread::IsRunning() const {
  SpinGuard guard(_ref->spin);
  return !_ref->isEnded;
}

std::string ZoCThread::GetName() const {
  SpinGuard guard(_ref->spin);
  return std::string(_ref->name);
}

void ZoCThread::ThreadMain(std::shared_ptr<ZoCRunnableReference> hold, Mode mode) {
  Reference& ref = *hold;
  std::string name;
  ZoCRunnable* runnable = nullptr;
  int64_t after = 0;
  int64_t period = 0;
  {
    SpinGuard guard(ref.spin);
    name = ref.name;
    // Only a start replaces the runnable, and none can while this thread runs.
    runnable = ref.runnable.get();
    after = ref.after;
    period = ref.period;
  }
  if (!name.empty() && !platform::SetCurrentThreadName(name.c_str())) {
    ZOC_LOGW("ZoCThread: cannot set thread name|name:%s", name.c_str());
  }

  switch (mode) {
    case Mode::kOnce:
      if (runnable != nullptr) runnable->Run();
      break;
    case Mode::kAfter:
      if (!IsStopped(ref)) ref.condition.WaitFor(after);
      if (!IsStopped(ref) && runnable != nullptr) runnable->Run();
      break;
    case Mode::kPeriodic:
      if (!IsStopped(ref)) ref.condition.WaitFor(after);
      while (!IsStopped(ref)) {
        if (runnable != nullptr) runnable->Run();
        ref.condition.WaitFor(period);
      }
      break;
  }

  {
    SpinGuard guard(ref.spin);
    ref.isEnded = true;
    if (!ref.isJoined) ref.thread->detach();  // nobody will join it
    ref.isJoined = false;
  }
  // Drop this thread's hold only after the spin lock, which lives in the
  // record, has been let go: this may free the record.
  hold.reset();
}

}  // namespace zomirel

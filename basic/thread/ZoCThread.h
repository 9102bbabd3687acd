// A named thread object that runs one runnable, at once, after a delay, or
// periodically. The object and its running thread share one record, which
// lives until the last of the two lets go: destroying the object does not
// stop or join a running thread. An owner that wants the thread gone makes
// the runnable return, calls Join, then destroys the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "basic/thread/ZoCCallableRunnable.h"
#include "basic/thread/ZoCRunnable.h"

namespace zomirel {

class ZoCThread {
 public:
  // Bytes of the name the object keeps; the kernel keeps fewer (see
  // platform/ThreadName.h).
  static constexpr size_t kMaxNameLength = 127;

  struct ZoCRunnableReference;
  using Handle = std::thread::native_handle_type;

  // A thread object without a runnable. A null name leaves it unnamed.
  explicit ZoCThread(const char* name);
  ZoCThread(std::unique_ptr<ZoCRunnable> runnable, const char* name);
  // Runs a copy of `callable`, e.g. std::bind(&Owner::Loop, this, arg).
  template <typename Callable,
            typename = std::enable_if_t<std::is_invocable_v<std::decay_t<Callable>&> &&
                                        !std::is_convertible_v<Callable, std::unique_ptr<ZoCRunnable>>>>
  ZoCThread(Callable&& callable, const char* name)
      : ZoCThread(std::make_unique<ZoCCallableRunnable>(std::function<void()>(std::forward<Callable>(callable))),
                  name) {}

  virtual ~ZoCThread();

  ZoCThread(const ZoCThread&) = delete;
  ZoCThread& operator=(const ZoCThread&) = delete;

  // Runs the runnable once on a new thread. False when a thread is already
  // running (or none could be created); `started` receives the same answer.
  bool Start(bool* started = nullptr);
  // As Start; when a thread is started and `runnable` is set, it replaces the
  // current runnable. When none is started, `runnable` stays with the caller.
  bool Start(bool* started, std::unique_ptr<ZoCRunnable>&& runnable);
  // Runs the runnable once after `after_ms`, unless cancelled meanwhile.
  bool StartAfter(int64_t after_ms);
  // Waits `after_ms`, then runs the runnable every `period_ms` until cancelled.
  bool StartPeriodic(int64_t after_ms, int64_t period_ms);
  // End a delayed or periodic run: a wait in progress ends at once and one not
  // begun is skipped. A Run in progress finishes. The two are the same.
  void CancelAfter();
  void CancelPeriodic();

  // Waits for the running thread to end. False, without waiting, when called
  // on that thread itself; true at once when no thread runs.
  bool Join();

  // The handle of the current or last started thread; empty before any start.
  Handle GetTid() const;
  bool IsRunning() const;
  // The full name as kept by the object (at most kMaxNameLength bytes).
  std::string GetName() const;

 private:
  enum class Mode { kOnce, kAfter, kPeriodic };

  bool StartThread(Mode mode, int64_t after_ms, int64_t period_ms, std::unique_ptr<ZoCRunnable>* runnable);
  void Cancel();
  // Entry of every started thread; `hold` is the running thread's share.
  static void ThreadMain(std::shared_ptr<ZoCRunnableReference> hold, Mode mode);

  std::shared_ptr<ZoCRunnableReference> _ref;
};

}  // namespace zomirel

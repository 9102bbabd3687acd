// The way of a log line from the log call into the log buffer. A call copies
// its formatted line in under a short lock and returns; the relay thread (the
// appender's flush thread) stores the queued lines in the order they were
// accepted, up to kBatch at a time. Storing takes that lock only to go idle
// or to collect a count of dropped lines: it reads the records and frees
// their room without it, so a call never waits for the store. While lines
// keep coming the relay comes back on its own every kRelayPollMs, so that
// calls need not wake it; a call wakes it only when it sleeps (after a pass
// that found nothing), when `wake_bytes` are queued, or for a fatal line. A
// log call never stores and never waits, with two exceptions: while no
// relay thread runs, a call stores the queue itself; and a fatal call waits
// until its line is stored (at most `fatal_wait_ms`), storing the queue
// itself when nobody else is.
//
// Memory bound: the queue holds at most `bytes` (kBytes by default) of
// lines, each with a 4-byte head and padded to a multiple of 4. The storage
// is allocated and touched when the queue is built, so that a log call never
// takes a page fault on it. A line that finds the queue full is dropped at once (the call does
// not wait for room) and counted; the count goes to the next store, which
// marks it in the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class ZoCLogLineQueue {
 public:
  struct Line {
    const char* text = nullptr;
    uint32_t length = 0;
    bool fatal = false;
  };
  // Lines dropped at a full queue since the last store, with the UTC times in
  // milliseconds of the first and the last of them.
  struct Drops {
    uint64_t count = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
  };
  // Puts `count` lines into the log buffer in the given order and accounts
  // for `drops`. Called by the holder of the role only, without the queue's
  // lock; the lines stay valid until it returns.
  using Store = std::function<void(const Line* lines, size_t count, const Drops& drops)>;
  // Asks the relay thread to come and store what is queued.
  using WakeRelay = std::function<void()>;

  // The memory bound: 16 MiB, about 120,000 lines of a typical 130 bytes,
  // over a second of the fastest logging the relay thread cannot keep up
  // with.
  static constexpr uint64_t kBytes = uint64_t{16} << 20;

  // Lines the holder takes out and stores at a time; the store puts them
  // into the log buffer together.
  static constexpr size_t kBatch = 256;

  // Queued bytes at which a call wakes a polling relay.
  static constexpr uint64_t kWakeBytes = 256 * 1024;
  // How soon a relay that stored lines comes back.
  static constexpr int64_t kRelayPollMs = 20;

  ZoCLogLineQueue(Store store, WakeRelay wake_relay, int64_t fatal_wait_ms, uint64_t bytes = kBytes,
                  uint64_t wake_bytes = kWakeBytes);
  ~ZoCLogLineQueue();
  ZoCLogLineQueue(const ZoCLogLineQueue&) = delete;
  ZoCLogLineQueue& operator=(const ZoCLogLineQueue&) = delete;

  // Accepts one line; `on_relay_thread` for the relay thread's own lines,
  // which it stores itself when nobody else is storing. False when the line
  // was dropped (and counted).
  bool Accept(const char* text, uint32_t length, bool fatal, bool on_relay_thread);
  // On the relay thread: stores until the queue is empty, unless someone
  // else is storing (who then does). True when the relay should come back
  // after kRelayPollMs (it stored lines, so more are likely), false when it
  // may sleep until woken.
  bool ServeAsRelay();
  // Returns once every line accepted before the call is stored (or after
  // `fatal_wait_ms`), storing them itself when the role is free.
  void StoreAccepted(bool on_relay_thread);
  // Stores every queued line, waiting for the role when someone holds it;
  // for the end, when no relay thread is left.
  void StoreAll();
  void SetRelayRunning(bool running) { relay_running_.store(running, std::memory_order_release); }

  // Bytes of records queued and not yet stored, read without the lock.
  uint64_t QueuedBytes() const;

  // Lines accepted and lines stored since construction.
  uint64_t Accepted();
  uint64_t Stored();

 private:
  enum class Role {
    kIdle,
    kActive,
  };
  class Ring;

  bool TakeRoleLocked();
  // Waits until line `number` is stored; true when it took the role instead.
  bool WaitStoredLocked(std::unique_lock<ZoCMutex>& lock, uint64_t number, bool on_relay_thread);
  // Stores until the queue is empty; the caller took the role.
  void Combine(bool on_relay_thread);
  void NotifyChangedLocked();
  // The same without the lock held; takes it only when someone waits.
  void NotifyChanged();

  const Store store_;
  const WakeRelay wake_relay_;
  const int64_t fatal_wait_ms_;
  const uint64_t wake_bytes_;
  std::atomic<bool> relay_running_{false};

  ZoCMutex lock_;
  std::unique_ptr<Ring> ring_;
  uint64_t accepted_ = 0;
  // Raised by the holder without the lock.
  std::atomic<uint64_t> stored_{0};
  Role role_ = Role::kIdle;
  // The relay was asked to come since the role was last idle.
  bool relay_woken_ = false;
  // The relay's last pass stored lines: it comes back on its own.
  bool relay_polling_ = false;
  Drops drops_;
  // drops_ holds a count; lets the holder skip the lock while nothing drops.
  std::atomic<bool> drops_pending_{false};
  // Signalled, when anyone waits on it, as lines are stored or the role
  // changes.
  std::condition_variable_any changed_;
  // Changed under the lock, read by the holder without it.
  std::atomic<uint32_t> change_waiters_{0};
};

}  // namespace zomirel

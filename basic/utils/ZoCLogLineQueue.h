// The way of a log line from the log call into the log buffer. A call copies
// its formatted line in under a short lock and, when nobody is storing, takes
// the combining role and stores every queued line, in the order the lines were
// accepted, before it returns. Other calls leave their line to the holder and
// return, so that no call sleeps on a holder that the scheduler preempted in
// the middle of a store. A holding caller that has stored its share offers
// the role to a relay thread (the appender's flush thread), which keeps it
// until the queue is empty; callers take an offered role over only while no
// relay thread runs.
//
// A call waits only for room in a full queue (at most `room_wait_ms`; after
// that its line is counted as dropped and the count goes to the next store),
// and, with a fatal line, until that line is stored (at most `fatal_wait_ms`).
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
  // Asks the relay thread to come and take the offered role.
  using OfferRelay = std::function<void()>;

  // The bytes a queue holds, a few bytes of them per line for its length.
  static constexpr uint64_t kBytes = 65536;
  // Lines a holding caller stores before it offers the role.
  static constexpr uint64_t kShare = 32;

  ZoCLogLineQueue(Store store, OfferRelay offer_relay, int64_t room_wait_ms,
                  int64_t fatal_wait_ms);
  ~ZoCLogLineQueue();
  ZoCLogLineQueue(const ZoCLogLineQueue&) = delete;
  ZoCLogLineQueue& operator=(const ZoCLogLineQueue&) = delete;

  // Accepts one line; `on_relay_thread` for the relay thread's own lines,
  // which never wait (what they would wait for may need that thread). False
  // when the line was dropped (and counted).
  bool Accept(const char* text, uint32_t length, bool fatal, bool on_relay_thread);
  // On the relay thread: takes an offered role and stores until the queue is
  // empty. Does nothing when no role is offered.
  void TakeOfferedRole();
  // Returns once every line accepted before the call is stored (or after
  // `fatal_wait_ms`), storing them itself when the role is free or offered.
  // Does not wait on the relay thread.
  void StoreAccepted(bool on_relay_thread);
  // Stores every queued line, waiting for the role when someone holds it;
  // for the end, when no relay thread is left.
  void StoreAll();
  void SetRelayRunning(bool running) { relay_running_.store(running, std::memory_order_release); }

  // Lines accepted and lines stored since construction.
  uint64_t Accepted();
  uint64_t Stored();

 private:
  enum class Role {
    kIdle,
    kActive,
    // The holder stored its share and offers the role.
    kRelayWanted,
    // Someone took the role over; the holder steps back after its batch.
    kRelayTaken,
  };
  class Ring;

  bool TakeRoleLocked(bool on_relay_thread);
  // Waits until line `number` is stored; true when it took the role instead.
  bool WaitStoredLocked(std::unique_lock<ZoCMutex>& lock, uint64_t number, bool on_relay_thread);
  void Combine(uint64_t through, bool on_relay_thread);
  void NotifyChangedLocked();

  const Store store_;
  const OfferRelay offer_relay_;
  const int64_t room_wait_ms_;
  const int64_t fatal_wait_ms_;
  std::atomic<bool> relay_running_{false};

  ZoCMutex lock_;
  std::unique_ptr<Ring> ring_;
  uint64_t accepted_ = 0;
  uint64_t stored_ = 0;
  Role role_ = Role::kIdle;
  Drops drops_;
  std::condition_variable_any room_;
  uint32_t room_waiters_ = 0;
  // Signalled, when anyone waits on it, as lines are stored or the role
  // changes.
  std::condition_variable_any changed_;
  uint32_t change_waiters_ = 0;
};

}  // namespace zomirel

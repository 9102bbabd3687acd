// Joins threads that their owner cannot join: an owner whose last reference
// is let go of on the owner's own thread (a queue released from one of its
// tasks, an audio unit disposed from its callback) cannot wait for the
// thread it is running on. It hands the thread over here instead of
// detaching it, so the thread is still joined, by the reaper thread
// ("qumo.reaper") once it returns, and the process's exit can wait for it
// before the tables it may still use are destroyed.
//
// The reaper thread runs only while it has threads to join and ends when it
// has none; the next hand-over or JoinAll joins it, so an idle process holds
// no thread of the reaper's. Nothing here is ever destroyed: a thread handed
// over while the process exits still finds the reaper.
#pragma once

#include <thread>

namespace zomirel::platform {

class ThreadReaper {
 public:
  // Takes `thread` and joins it once it has returned. Meant to be called on
  // that thread itself; any other thread joins it directly. Nothing for a
  // thread that is not joinable.
  static void Reap(std::thread thread);

  // Waits until every thread handed over so far has been joined, and the
  // reaper thread too once it is idle. Called on a thread that was itself
  // handed over, it waits for none, since it would wait for itself.
  static void JoinAll();
};

}  // namespace zomirel::platform

// Waiting, from a test thread, until a group of threads that hand work to
// each other has run everything the clock's current reading made due: I/O
// loopers, socket threads, a simulated network, and the datagrams between
// them on loopback.
//
// Every part reports a work count that grows as soon as the part starts
// something (a task, a timer, a descriptor event, a datagram taken from a
// socket); a part read from outside its own thread also says whether what
// it started still runs (a looper is read on its thread, between tasks).
// One round reads every part (each looper from a task posted to it,
// all of them at once) and then the receive queues of this process's UDP
// sockets. When two rounds in a row read the same counts and the first one
// found every queue empty, then at the moment between the rounds no part was
// at work, nothing was queued and no datagram waited: on a clock that stands
// still nothing can start again, so everything due has run. A part that
// keeps working, or a datagram nobody reads, makes the wait fail after its
// time limit with a report of what kept going.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"

namespace zomirel::test {

class QuietWait {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10000};

  // The readings of one round, filled in by the parts.
  class Round {
   public:
    // A looper's answer to the task that reads it.
    struct Probe;

    // Reads the looper's work count from a task posted to it. A looper that
    // is not running (or stops before the task runs) is left out.
    void Looper(const std::string& name, const std::shared_ptr<IOLooper>& looper);
    // A part read on the calling thread: `work` grows whenever it starts
    // something, and `busy` tells that something it started still runs.
    void Count(const std::string& name, uint64_t work, bool busy = false);

   private:
    friend class QuietWait;
    struct Reading {
      uint64_t work = 0;
      // What reading it added to `work` itself (a looper runs the task).
      uint64_t own = 0;
      bool busy = false;
    };
    // Waits for the looper tasks; false when one had not run by `deadline`,
    // with its name in `*late`.
    bool Collect(std::chrono::steady_clock::time_point deadline, std::string* late);
    std::string UniqueName(const std::string& name) const;

    std::vector<std::pair<std::string, std::shared_ptr<Probe>>> probes_;
    std::map<std::string, Reading> readings_;
  };
  using Part = std::function<void(Round&)>;

  void Add(Part part) { parts_.push_back(std::move(part)); }

  // True once quiet; false after `limit`, with what kept going in `*report`.
  bool Wait(std::chrono::milliseconds limit = kDefaultLimit, std::string* report = nullptr) const;

 private:
  static bool SameWork(const Round& before, const Round& after);
  static std::string Changes(const Round& before, const Round& after);

  std::vector<Part> parts_;
};

// The UDP sockets of this process with datagrams in their receive queue:
// "local address: bytes" each; empty when every queue is empty.
std::vector<std::string> PendingUdpQueues();

}  // namespace zomirel::test

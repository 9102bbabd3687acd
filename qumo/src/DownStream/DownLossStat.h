// Loss of one received stream between two snapshots, from the datagram
// sequence numbers: how many packets the span of numbers needed and how many
// distinct ones arrived. Redundant copies of a packet are counted once, so
// they cannot hide a loss. AddSeq runs on the member's looper, Snapshot and
// the reads on the room core's work thread; a mutex serialises them.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

namespace zomirel {

class DownLossStat {
 public:
  // Beyond this many distinct numbers in one snapshot period new numbers are
  // counted without being remembered (a period that is never collected must
  // not grow without bound).
  static constexpr size_t kMaxRemembered = 65536;

  void AddSeq(uint32_t seq);
  // Closes the period: needed = largest − smallest + 1, received = distinct
  // numbers seen (never above needed); both 0 for an empty period.
  void Snapshot();
  // The last snapshot's figures.
  void Get(uint32_t* received, uint32_t* needed);

 private:
  std::mutex mutex_;
  QumoSeqNumUnwrapper unwrapper_ = QumoSeqNumUnwrapper::ForSequenceNumbers();
  uint64_t smallest_ = 0;
  uint64_t largest_ = 0;
  std::unordered_set<uint64_t> seen_;
  uint32_t unremembered_ = 0;
  uint32_t needed_ = 0;
  uint32_t received_ = 0;
};

}  // namespace zomirel

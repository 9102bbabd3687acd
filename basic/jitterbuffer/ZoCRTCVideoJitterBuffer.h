// The video jitter buffer of the real-time room: a short cache (300 ms) and
// a 30 ms round, frames ordered by their frame id (pid) rather than by
// arrival. A frame whose id was overtaken by a released frame is refused and
// counted; fifty units of such frames in a row (a key frame counts ten) mean
// the sender restarted, and the buffer starts over. Ids and decode stamps
// that move in opposite directions reset it at once. Every drop that leaves
// no key frame in front asks the sender for one (OnNotifyFrameDrop).
// Released frames feed the quality estimator and the end-to-end delay
// average (pts against the server-day clock).
//
// A frame that does not need the one before it (the sender picks acknowledged
// references) would overtake a missing frame whose resend is still on its
// way, and the resend would then be refused. So when the front frame is due
// with one or two ids missing just before it, it waits up to one frame's time
// more for them; one that comes plays at once, and either way the frames
// after it keep the pace they had.
//
// Everything else, including the locking and the thread, is the base's.
#pragma once

#include <cstdint>

#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"
#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

namespace zomirel {

class ZoCRTCVideoJitterBuffer : public ZoCVideoJitterBuffer {
 public:
  static constexpr uint32_t kRtcCacheTimeMs = 300;
  static constexpr uint32_t kRtcPeriodMs = 30;
  static constexpr uint32_t kRtcFastPeriodMs = 20;
  // Units of consecutive expired frames taken as a sender restart.
  static constexpr uint32_t kExpiredResetUnits = 50;
  static constexpr uint32_t kExpiredKeyFrameUnits = 10;
  static constexpr size_t kMinDropLimit = 70;
  static constexpr size_t kMaxDropLimit = 700;
  // Delay samples outside 1..29999 ms clear the average.
  static constexpr int64_t kMaxFrameDelayMs = 29999;
  // Ids missing just before the front frame that it waits for.
  static constexpr uint64_t kMaxAwaitedFrames = 2;

  explicit ZoCRTCVideoJitterBuffer(Pause pause = nullptr);

  bool PushFrame(const ZoSVideoFrame& frame) override;
  // The last released frame's GOP, index within it and sequence number.
  void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) override;
  ZoSVideoFrame PullFrame() override;
  void DropFrame() override;

  static bool IsAhead64(uint64_t a, uint64_t b);
  static bool IsAheadOrEqual64(uint64_t a, uint64_t b) { return a == b || IsAhead64(a, b); }

 protected:
  float GetPlaySpeedRatio(uint32_t span) override;
  // Keeps the cache time the owner set: the base's own default would turn
  // the drop limit into 700 frames at any usual frame rate.
  void Reset() override;

 private:
  void UpdatePullStatistics(const ZoSVideoFrame& frame);
  void UpdateFrameDelay(uint32_t pts);
  size_t DropLimit() const;
  // With the lock held and a frame queued: whether the front frame, due,
  // still waits for missing ids before it.
  bool WaitForMissingLocked(uint64_t now);

  QumoSeqNumUnwrapper dts_unwrapper_ = QumoSeqNumUnwrapper::ForSequenceNumbers();
  uint64_t last_ts_ = 0;
  uint64_t last_pid_ = 0;
  uint64_t last_pulled_pid_ = 0;
  uint32_t last_pulled_seq_ = 0;
  // The frame held back for missing ids before it (0: none), and its turn.
  uint64_t held_for_pid_ = 0;
  uint64_t held_due_ms_ = 0;
};

}  // namespace zomirel

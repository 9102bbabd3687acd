// Decides, for every frame the joiner rebuilt, whether the decoder can use it
// now: a frame is passed on only when the frame it refers to has been
// delivered. Frames whose reference is missing are held (at most 51) and
// passed on when it arrives (those of a group whose key frame never came are
// dropped once a later key frame is passed on); when the list is full, a
// frame of a group older than the last key frame passed on gives way first,
// else the newest, and frames that refer to a frame given way are dropped
// (they can never play); impossible frames are dropped; frames piling up
// without output ask for a key frame. Each frame gets a rising 64-bit index,
// `pid`, and AckFrame computes the acknowledgement of a delivered frame.
// Used on the member's looper thread only; the drop count may be read from
// elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>

#include "qumo/src/DownStream/QumoRefFinderListener.h"
#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class ZoCKeyPointReportModule;

class QumoRefFinder {
 public:
  enum Decision : int {
    kHold = 0,
    kRelease = 1,
    kDrop = 2,
  };
  static constexpr size_t kMaxHeldFrames = 51;
  static constexpr size_t kMaxDeliveredFrames = 200;
  static constexpr uint32_t kFramesWithoutOutputLimit = 20;
  static constexpr uint32_t kMissingReferenceLogEvery = 21;
  static constexpr uint64_t kSlowAckMs = 1001;
  // Time stamps count milliseconds of the service's day and start again at
  // its midnight.
  static constexpr int64_t kDayMs = 86400000;

  static constexpr uint32_t kEventFirstIdr = 5006;
  static constexpr int32_t kQualityFirstIdr = 40028;
  static constexpr uint32_t kKeyPointFirstIdr = 32002;

  // The listener (the owning down stream) outlives the finder.
  explicit QumoRefFinder(QumoRefFinderListener* listener);

  void SetTinyId(uint64_t tiny_id) { tiny_id_ = tiny_id; }
  // Where the first key frame is reported; the process-wide collector unless
  // set.
  void SetKeyPointModule(ZoCKeyPointReportModule* module) { key_points_ = module; }

  // Releases, holds or drops the frame. Until the first key frame has come,
  // any other frame asks for one, unless the key frame of its group is on
  // its way.
  void checkRefFrame(const ZoSVideoFrame& frame);
  // Records the frame as delivered and gives its acknowledgement: GOP number,
  // in-GOP index, a constant 1 and a bitmap of the 16 frames up to it (bit 15
  // the frame itself). Always true.
  bool AckFrame(uint64_t pid, uint32_t* gop, uint32_t* index, uint32_t* third, uint16_t* bitmap);
  // The frame `pid` was played: held frames up to it can no longer be.
  void clearTo(uint64_t pid);
  void reset();
  uint32_t GetDropCount() const { return drop_count_.load(std::memory_order_relaxed); }

  // Frames waiting for their reference.
  size_t HeldCount() const { return held_.size(); }
  bool rps_mode() const { return rps_mode_; }

 private:
  int checkRefFrameGeneric(ZoSVideoFrame& frame, bool recheck);
  void ReleaseHeld();
  void DropOrphansBefore(uint64_t key_pid);
  // Makes room in the full held list.
  void GiveWay();
  void GiveUp(uint64_t pid);
  void ReportFirstIdr(uint32_t stream_type);
  // cur − last on the day's circle, in [−12 h, 12 h).
  static int64_t PtsDelta(uint64_t last, uint64_t cur);

  QumoRefFinderListener* listener_ = nullptr;
  std::deque<ZoSVideoFrame> held_;
  std::set<uint64_t> delivered_;
  uint64_t tiny_id_ = 0;
  QumoSeqNumUnwrapper unwrapper_ = QumoSeqNumUnwrapper::ForFrameIndices();
  bool rps_mode_ = false;
  std::atomic<uint32_t> drop_count_{0};
  bool first_idr_ = false;
  uint32_t frames_without_output_ = 0;
  uint64_t last_pid_ = 0;
  uint64_t last_pts_ = 0;
  bool first_idr_reported_ = false;
  uint64_t last_ack_time_ = 0;
  uint64_t last_ack_mark_ = 0;
  uint32_t missing_reference_ = 0;
  // The last key frame passed on; frames given way for room (at most
  // kMaxDeliveredFrames, the oldest forgotten first).
  uint64_t last_key_pid_ = 0;
  std::set<uint64_t> given_up_;
  ZoCKeyPointReportModule* key_points_ = nullptr;
};

}  // namespace zomirel

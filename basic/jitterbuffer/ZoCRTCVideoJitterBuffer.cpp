/*
 * Queues received video frames by id and hands them out one at a time when they are due. PushFrame
 * refuses frames that come too late or cannot be decoded yet, and resets the buffer when the
 * numbering breaks. PullFrame keeps the pace of the dts, holds a frame for a short time when ids
 * before it are missing, and feeds the frame rate and delay figures. DropFrame cuts an overlong
 * queue, and GetPlaySpeedRatio weighs video against audio. The queue and pull state are shared
 * under mutex_, which the helpers named Locked expect to be held already.
 */
#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"

#include <algorithm>
#include <cstdio>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr uint32_t kRtcOnlineLogError = 4;
constexpr int64_t kDayMs = 86400000;
// A "now" just past midnight against a pts of the previous day.
constexpr int64_t kDayWrapSlackMs = 30000;
// Below this many queued frames lateness is not carried over.
constexpr size_t kCreditMinFrames = 3;
constexpr uint32_t kRtcFastFps = 30;
constexpr int32_t kRtcFpsSamplesPerEstimate = 5;

}  // namespace

ZoCRTCVideoJitterBuffer::ZoCRTCVideoJitterBuffer(Pause pause) : ZoCVideoJitterBuffer(std::move(pause)) {
  cache_time_ms_ = kRtcCacheTimeMs;
  period_ms_ = kRtcPeriodMs;
}

// Compares across the wrap of the counter: for a = 1 and b = 2^64 - 1 the difference is 2, so a is
// ahead. At exactly half the range the larger number wins, so that two different values are never
// both ahead of each other.
bool ZoCRTCVideoJitterBuffer::IsAhead64(uint64_t a, uint64_t b) {
  if (a == b) return false;
  const uint64_t d = a - b;
  return d < 0x8000000000000000ull || (d == 0x8000000000000000ull && a > b);
}

// True means the frame is queued, or that a frame of its id already was. False means it was empty,
// too old, or a delta frame that came while a key frame is awaited.
bool ZoCRTCVideoJitterBuffer::PushFrame(const ZoSVideoFrame& frame) {
  if (frame.IsEmpty()) {
    ZOC_LOGE("ZoCVideoJitterBuffer PushFrame : frame is invalid!!");
    return false;
  }
  std::lock_guard<ZoCMutex> lock(mutex_);
  // SEI frames have a queue of their own, sorted by pts, with equal ones in order of arrival. They
  // return before the id and timestamp checks, so they neither trigger a reset nor wait for a key
  // frame.
  if (frame.IsSei()) {
    auto at = std::find_if(sei_frames_.begin(), sei_frames_.end(),
                           [&](const ZoSVideoFrame& q) { return IsAhead(q.pts, frame.pts); });
    sei_frames_.insert(at, frame);
    return true;
  }
  const uint64_t ts = dts_unwrapper_.Unwrap(frame.dts);
  // The dts and the id must move the same way from the last frame. From ts 9000, id 50 to ts 1000,
  // id 51 they disagree, so the queued frames cannot be ordered against the new one and are
  // dropped.
  if (last_ts_ != 0 && IsAheadOrEqual64(ts, last_ts_) != IsAheadOrEqual64(frame.pid, last_pid_)) {
    ZOC_LOGE(
        "ZoCVideoJitterBuffer PushFrame : invalid pid and timestamp ts[%llu|%llu] pid[%llu|%llu], "
        "userid[%s],reset lead drop [frame:%lu, sei:%lu]!!",
        static_cast<unsigned long long>(ts), static_cast<unsigned long long>(last_ts_),
        static_cast<unsigned long long>(frame.pid), static_cast<unsigned long long>(last_pid_),
        user_id_.c_str(), static_cast<unsigned long>(frames_.size()),
        static_cast<unsigned long>(sei_frames_.size()));
    Reset();
    // A key frame can start afresh by itself; a delta frame refers to frames that are now gone, so
    // the listener has to be told.
    if (!frame.IsKeyFrame()) {
      if (auto listener = Listener()) listener->OnNotifyJitterReset();
    }
  }
  // A frame at or behind the last pulled id has missed its turn. A run of such frames, key frames
  // weighing kExpiredKeyFrameUnits, means that the numbering itself has moved back; the buffer
  // then resets and the current frame goes on to the checks below.
  if (last_pulled_dts_ != 0 && IsAheadOrEqual64(last_pulled_pid_, frame.pid)) {
    ++expired_frames_;
    continuous_expired_frames_ += frame.IsKeyFrame() ? kExpiredKeyFrameUnits : 1;
    ZOC_LOGE(
        "ZoCVideoJitterBuffer PushFrame : pid out of order [%llu|%llu], userid[%s], dts[%u]!!, "
        "continuous_expired_frames_count_[%u]",
        static_cast<unsigned long long>(last_pulled_pid_), static_cast<unsigned long long>(frame.pid),
        user_id_.c_str(), frame.dts, continuous_expired_frames_);
    if (continuous_expired_frames_ < kExpiredResetUnits) return false;
    continuous_expired_frames_ = 0;
    Reset();
    if (!frame.IsKeyFrame()) {
      if (auto listener = Listener()) listener->OnNotifyJitterReset();
    }
  }
  continuous_expired_frames_ = 0;
  // Recorded before the key frame check, so that even a frame dropped there is what the next one
  // is compared with.
  last_ts_ = ts;
  last_pid_ = frame.pid;
  if (waiting_for_key_frame_) {
    if (!frame.IsKeyFrame()) {
      ZOC_LOGW("---videojitter waiting for I frame, drop it [dts:%lu, pid:%llu]",
               static_cast<unsigned long>(frame.dts), static_cast<unsigned long long>(frame.pid));
      return false;
    }
    ZOC_LOGW("---videojitter receive I frame [pid:%llu,dts:%lu], stop waiting!!!",
             static_cast<unsigned long long>(frame.pid), static_cast<unsigned long>(frame.dts));
    waiting_for_key_frame_ = false;
  }
  if (frame.pts == 0) {
    ZOC_LOGI("frame error! push frame pts: %d, seq: %d", 0, static_cast<int>(frame.firstPktSeq));
  }
  // Compares with the frame pushed just before, not with the highest id so far: 5, 3, 4 counts
  // once, for the 3.
  if (has_pushed_pid_ && frame.pid <= last_pushed_pid_) ++out_of_order_frames_;
  has_pushed_pid_ = true;
  last_pushed_pid_ = frame.pid;
  if (newest_pts_ == 0 || IsAhead(frame.pts, newest_pts_)) newest_pts_ = frame.pts;
  // The play position may not lie ahead of the newest frame received.
  if (IsAhead(video_play_pts_, newest_pts_)) video_play_pts_ = newest_pts_;
  auto at = std::find_if(frames_.begin(), frames_.end(),
                         [&](const ZoSVideoFrame& q) { return IsAheadOrEqual64(q.pid, frame.pid); });
  // A repeated id is answered as queued: the first copy stands.
  if (at == frames_.end() || at->pid != frame.pid) frames_.insert(at, frame);
  // The loop hands it on when it is due, not at the end of its round.
  Wake();
  return true;
}

// Takes the front frame in one of two ways: at once if it fills a gap that a later frame is held
// for, otherwise when it is due and not being held. An empty frame means there is nothing to play
// yet.
ZoSVideoFrame ZoCRTCVideoJitterBuffer::PullFrame() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (frames_.empty()) {
    credit_ms_ = 0;
    return ZoSVideoFrame::Empty();
  }
  const uint64_t now = zof_gettickcount();
  // A missing frame the front was held for plays at once; the pace stays
  // that of the frames around it, so the one held follows without waiting
  // a frame's time again.
  const bool fills_gap = held_for_pid_ != 0 && IsAhead64(held_for_pid_, frames_.front().pid);
  if (fills_gap) {
    // Saved around TakeFrontLocked and put back, so the turn of 12 is still reckoned from 10 and
    // not from the moment 11 was taken.
    const uint64_t tick = last_pull_tick_;
    const uint32_t dts = last_pulled_dts_;
    ZoSVideoFrame frame = TakeFrontLocked(now);
    last_pull_tick_ = tick;
    last_pulled_dts_ = dts;
    // Needs the id of the frame pulled before, which it replaces itself as its last step.
    UpdatePullStatistics(frame);
    last_pulled_seq_ = frame.firstPktSeq;
    UpdateFrameDelay(frame.pts);
    quality_estimator_.InputFrame(now, frame.frameType, frame.data.cdata(), frame.data.size());
    return frame;
  }
  if (WaitForMissingLocked(now)) return ZoSVideoFrame::Empty();
  if (!FrontDueLocked(now, false, kCreditMinFrames)) return ZoSVideoFrame::Empty();
  const bool waited = held_for_pid_ != 0 && held_for_pid_ == frames_.front().pid;
  ZoSVideoFrame frame = TakeFrontLocked(now);
  // Waited for nothing: the frames after it keep the pace from its own turn.
  if (waited) last_pull_tick_ = std::min(now, held_due_ms_);
  held_for_pid_ = 0;
  hold_until_ms_ = 0;
  UpdatePullStatistics(frame);
  last_pulled_seq_ = frame.firstPktSeq;
  UpdateFrameDelay(frame.pts);
  quality_estimator_.InputFrame(now, frame.frameType, frame.data.cdata(), frame.data.size());
  return frame;
}

// Answers whether the front frame should stay because ids before it are missing. The queue must
// not be empty. There is no hold before a first pull, for a key frame, which needs no earlier
// frame, or for the direct successor of the last one.
bool ZoCRTCVideoJitterBuffer::WaitForMissingLocked(uint64_t now) {
  if (last_pull_tick_ == 0) return false;
  const ZoSVideoFrame& front = frames_.front();
  if (front.IsKeyFrame() || !IsAhead64(front.pid, last_pulled_pid_ + 1)) return false;
  // The number of missing ids: 12 after 10 gives 1. A wider gap is not waited for.
  if (front.pid - last_pulled_pid_ - 1 > kMaxAwaitedFrames) return false;
  const uint32_t step = IsAhead(front.dts, last_pulled_dts_) ? front.dts - last_pulled_dts_ : 0;
  const uint64_t due = last_pull_tick_ + GetFrameInterval(step);
  // Before its turn there is nothing to hold; FrontDueLocked keeps the frame back.
  if (now + credit_ms_ < due) return false;
  // The hold lasts one frame time past the due time, 40 ms at 25 fps. When it runs out
  // held_for_pid_ still names the frame, which is how PullFrame knows that it waited.
  const uint64_t until = due + 1000 / std::max<uint32_t>(fps_, 1);
  if (now >= until) return false;
  held_for_pid_ = front.pid;
  held_due_ms_ = due;
  hold_until_ms_ = until;
  return true;
}

void ZoCRTCVideoJitterBuffer::UpdatePullStatistics(const ZoSVideoFrame& frame) {
  if (fps_last_dts_ != 0) {
    // Once five samples are in, the next pull only closes the estimate and adds no sample. An
    // average outside 2 to 200 leaves the old rate in place.
    if (fps_samples_ >= kRtcFpsSamplesPerEstimate) {
      const int32_t average = fps_sum_ / fps_samples_;
      if (average >= 2 && average <= 200) fps_ = static_cast<uint32_t>(average);
      // Goes only one way: a later drop in the rate keeps the fast period until Reset.
      if (fps_ >= kRtcFastFps && period_ms_ != kRtcFastPeriodMs) period_ms_ = kRtcFastPeriodMs;
      fps_sum_ = 0;
      fps_samples_ = 0;
    } else if (IsAhead(frame.dts, fps_last_dts_) && IsAhead64(frame.pid, last_pulled_pid_)) {
      // Per frame even across lost ones: the id step counts the frames.
      const uint32_t dts_step = frame.dts - fps_last_dts_;
      const uint64_t pid_step = frame.pid - last_pulled_pid_;
      // Keeps per_frame at 1 or more, so the division below cannot be by zero. A dts step of 80
      // over 2 ids gives 40 ms a frame, a sample of 25 fps.
      if (pid_step <= dts_step) {
        const uint32_t per_frame = static_cast<uint32_t>(dts_step / pid_step);
        fps_sum_ += static_cast<int32_t>(1000 / per_frame);
        ++fps_samples_;
      }
    }
  }
  fps_last_dts_ = frame.dts;
  last_pulled_pid_ = frame.pid;
}

// Both times are milliseconds of the day, so midnight needs care. With now at 500 and a pts of
// 86399900, the delay is 500 + 86400000 - 86399900 = 600.
void ZoCRTCVideoJitterBuffer::UpdateFrameDelay(uint32_t pts) {
  const int64_t now = zof_pts_to_server_day_ms(static_cast<uint32_t>(generatePts_ms()));
  const int64_t sent = pts;
  int64_t d = 0;
  if (now > sent) {
    d = now - sent;
    if (d > kDayMs && d < kDayMs + kDayWrapSlackMs) d -= kDayMs;
  } else {
    d = std::max<int64_t>(now + kDayMs - sent, 0);
  }
  if (d >= 1 && d <= kMaxFrameDelayMs) {
    frame_delay_sum_ += d;
    ++frame_delay_samples_;
  } else {
    // One delay out of range throws away the sum gathered so far, and the average starts anew.
    frame_delay_sum_ = 0;
    frame_delay_samples_ = 0;
  }
}

size_t ZoCRTCVideoJitterBuffer::DropLimit() const {
  // Allows one second of frames for each full 50 ms of cache time: 200 ms at 25 fps gives 4 * 25 =
  // 100. Less than 50 ms gives 0, which the clamp raises to the minimum.
  const size_t limit = static_cast<size_t>(cache_time_ms_ / 50) * fps_;
  return std::clamp(limit, kMinDropLimit, kMaxDropLimit);
}

void ZoCRTCVideoJitterBuffer::DropFrame() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const size_t n = frames_.size();
  if (n <= DropLimit()) return;
  // Cuts down to FramesToKeep and not just to the limit, so the next frame does not cause another
  // drop at once.
  const size_t drop = n - FramesToKeep();
  char line[256];
  std::snprintf(line, sizeof line,
                "Remote-VideoJitter[%p]: too many cache, drop %lu frame [tinyID:%s] [streamType:%u]",
                static_cast<void*>(this), static_cast<unsigned long>(drop), user_id_.c_str(),
                stream_type_);
  mirel::monitor::OnlineLog(kRtcOnlineLogError, line, kStreamTypeLegend);
  RemoveFrontFrames(drop);
  // Forgets the pace, so that WaitForMissingLocked does not hold the new front for the frames
  // dropped here.
  last_pull_tick_ = 0;
  if (frames_.empty() || !frames_.front().IsKeyFrame()) {
    waiting_for_key_frame_ = true;
    ZOC_LOGW("---videojitter after drop , no i frame, so request i frame and wait for it !!!");
    if (auto listener = Listener()) listener->OnNotifyFrameDrop();
  }
}

// The first rule that matches decides, so their order matters. Video behind the audio with enough
// frames queued speeds up; a thin queue under a long target delay, or video ahead of the audio,
// slows down. The mutex must be held.
float ZoCRTCVideoJitterBuffer::GetPlaySpeedRatio(uint32_t span) {
  const uint32_t a = audio_play_pts_;
  const uint32_t v = video_play_pts_;
  const uint32_t t = target_delay_ms_;
  const uint32_t d = CacheDurationLocked();
  const uint64_t n = frames_.size() + decoder_cached_frames_;
  if (a == 0) return SpeedRatioWithoutAudio(span, d);
  // The longer the audio waits anyway, the less the video is hurried.
  int32_t adj = 150;
  if (t >= 640) {
    adj = -50;
  } else if (t >= 400) {
    adj = 0;
  } else if (t >= 300) {
    adj = 50;
  }
  // A negative adj wraps when cast, and the unsigned sum wraps back: adding -50 gives a - 50.
  const uint32_t a_adj = a + static_cast<uint32_t>(adj);
  if (IsAheadOrEqual(a_adj, v) && ((d >= 221 && n >= 3) || (t <= 300 && n >= 2))) {
    // With t = 200 and a = 10000, a_adj is 10150. Given two queued frames, v = 9800 gives 1.8, v =
    // 9900 gives 1.5 and v = 10120 gives 1.2.
    if (t <= 300 && IsAheadOrEqual(a, v + 200)) return 1.8f;
    if (t >= 401) return 1.2f;
    return IsAheadOrEqual(a_adj - 50, v) ? 1.5f : 1.2f;
  }
  if (t >= 321 && (d < 90 || n < 2)) return 0.8f;
  if (t >= 640 && n < 4) return 0.8f;
  // Under a target delay below 300, a span of 40 slows the video from 190 ms ahead, by the second
  // test; a span of 20 from 120 ms, by the first.
  if (IsAheadOrEqual(v, a + 6 * span) || IsAheadOrEqual(v, a_adj + span)) return 0.9f;
  if (t >= 321 && (d < 200 || n < 4)) return 0.9f;
  return 1.0f;
}

void ZoCRTCVideoJitterBuffer::Reset() {
  // Saved across the base class's Reset, so the cache time in force outlives it.
  const uint32_t cache_time = cache_time_ms_;
  ZoCVideoJitterBuffer::Reset();
  cache_time_ms_ = cache_time;
  dts_unwrapper_ = QumoSeqNumUnwrapper::ForSequenceNumbers();
  last_ts_ = 0;
  last_pid_ = 0;
  last_pulled_pid_ = 0;
  last_pulled_seq_ = 0;
  // Otherwise a frame of the new sequence could pass for one that fills an old gap and play at
  // once.
  held_for_pid_ = 0;
  period_ms_ = kRtcPeriodMs;
}

// Describes the last frame pulled, not the last one queued. Callers pass null for a value they do
// not need.
void ZoCRTCVideoJitterBuffer::GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (gop != nullptr) *gop = last_pulled_gop_index_;
  if (index != nullptr) *index = last_pulled_gop_frame_index_;
  if (first_seq != nullptr) *first_seq = last_pulled_seq_;
}

}  // namespace zomirel

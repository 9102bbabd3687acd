#include "qumo/src/DownStream/QumoRefFinder.h"

#include <algorithm>
#include <string>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

bool RefFinderIsRpsKind(uint32_t kind) { return kind == 11 || kind == 12 || kind == 13; }

// A frame of this type is never put in order against the others.
constexpr uint32_t kUnorderedFrameType = 6;

// The pid of the frame `frame` (its pid set) refers to.
uint64_t RefFinderReferenceOf(const ZoSVideoFrame& frame) {
  const uint64_t gfi = frame.gopFrameIndex;
  const uint64_t rfi = frame.refFrameIndex;
  const uint64_t gap = (gfi >= rfi ? gfi : gfi + 256) - rfi;
  return frame.pid >= gap ? frame.pid - gap : 0;
}

}  // namespace

QumoRefFinder::QumoRefFinder(QumoRefFinderListener* listener) : listener_(listener) {}

int64_t QumoRefFinder::PtsDelta(uint64_t last, uint64_t cur) {
  int64_t d = (static_cast<int64_t>(cur) - static_cast<int64_t>(last)) % kDayMs;
  if (d < 0) d += kDayMs;
  if (d >= kDayMs / 2) d -= kDayMs;
  return d;
}

void QumoRefFinder::checkRefFrame(const ZoSVideoFrame& frame) {
  const uint32_t before = frames_without_output_++;
  if (before >= kFramesWithoutOutputLimit - 1) {
    ZOC_LOGE("RPS[E] play: cache too many frame without output. request key frame now, "
             "tinyid[%llu]",
             static_cast<unsigned long long>(tiny_id_));
    if (listener_) listener_->RequestVideoKeyFrame();
    frames_without_output_ /= 2;
  }
  ZoSVideoFrame copy = frame;
  switch (checkRefFrameGeneric(copy, false)) {
    case kRelease:
      frames_without_output_ = 0;
      if (ZoSVideoFrame::IsKeyFrameType(copy.frameType)) {
        last_key_pid_ = std::max(last_key_pid_, copy.pid);
        DropOrphansBefore(copy.pid);
      }
      if (listener_) listener_->OnCompleteFrame(copy);
      ReleaseHeld();
      break;
    case kHold: {
      const uint64_t ref = RefFinderReferenceOf(copy);
      if (held_.size() >= kMaxHeldFrames && given_up_.count(ref) == 0) GiveWay();
      // Its reference gave way: it can never play.
      if (given_up_.count(ref) != 0) {
        GiveUp(copy.pid);
        break;
      }
      held_.push_back(std::move(copy));
      break;
    }
    default:
      break;
  }
}

int QumoRefFinder::checkRefFrameGeneric(ZoSVideoFrame& frame, bool recheck) {
  const uint64_t now = zof_gettickcount();
  if (!recheck) {
    const bool rps = RefFinderIsRpsKind(frame.frameKind);
    if (rps != rps_mode_) {
      ZOC_LOGW("RPS[I] play: enableRPS = %d -> %d", rps_mode_ ? 1 : 0, rps ? 1 : 0);
      rps_mode_ = rps;
      reset();
    }
    if (rps_mode_) {
      if (last_ack_time_ == 0) last_ack_time_ = now;
      if (now - last_ack_time_ >= kSlowAckMs) {
        ZOC_LOGW("RPS[W] play: rps ack send too slowly! lasAckTime=%llu, curTime=%llu, "
                 "lastAckFrameIndex=%llu, curGopIndex=%u, curFrameIndex=%lld",
                 static_cast<unsigned long long>(last_ack_time_),
                 static_cast<unsigned long long>(now),
                 static_cast<unsigned long long>(last_ack_mark_), frame.gopIndex,
                 static_cast<long long>(frame.gopFrameIndex));
      }
    }
    if (!first_idr_) {
      // A key frame asked for while the first one is arriving would come a
      // whole key frame's worth of sending after it.
      if (frame.frameType != 0) {
        if (listener_ && !listener_->KeyFrameUnderWay(frame.gopIndex)) {
          listener_->RequestVideoKeyFrame();
        }
      } else {
        first_idr_ = true;
        ZOC_LOGI("RPS[I] play: get first IDR frame, tinyid = %llu",
                 static_cast<unsigned long long>(tiny_id_));
        if (!first_idr_reported_) {
          first_idr_reported_ = true;
          ReportFirstIdr(frame.streamType);
        }
      }
    }
  }

  if (frame.gopIndex == 0) {
    ZOC_LOGE("RPS[E] play: gopIndex can not be zero!");
    return kDrop;
  }
  const uint64_t gfi = frame.gopFrameIndex;
  const uint64_t rfi = frame.refFrameIndex;
  const uint64_t gap = (gfi >= rfi ? gfi : gfi + 256) - rfi;
  if (ZoSVideoFrame::IsKeyFrameType(frame.frameType) && gap != 0) {
    ZOC_LOGE("RPS[E] play: recv I frame with error reference!!! frameIndex = %u-%llu, gap = %llu",
             frame.gopIndex, static_cast<unsigned long long>(gfi),
             static_cast<unsigned long long>(gap));
    return kDrop;
  }
  const uint64_t pid = unwrapper_.Unwrap(static_cast<uint64_t>(frame.gopIndex) * 256 + gfi);
  frame.pid = pid;
  if (pid < gap) {
    ZOC_LOGE("RPS[E] play: Data exception: Reference frame overflow");
    return kDrop;
  }
  const uint64_t ref = pid - gap;

  // No order before the first frame after a start or reset (last pid 0).
  if (!recheck && frame.frameType != kUnorderedFrameType && last_pid_ != 0) {
    const int64_t pts_step = PtsDelta(last_pts_, frame.pts);
    if (last_pid_ >= pid && pts_step <= 0) {
      // A late or repeated frame: passes.
    } else if (last_pid_ > pid || pts_step < 0) {
      ZOC_LOGE("RPS[E] play: frameId revert! reset. lastPID[%llu], curPID[%llu], "
               "lastPTS[%llu], curPTS[%u]",
               static_cast<unsigned long long>(last_pid_), static_cast<unsigned long long>(pid),
               static_cast<unsigned long long>(last_pts_), frame.pts);
      reset();
      return kDrop;
    }
  }
  if (pid > last_pid_) {
    last_pid_ = pid;
    last_pts_ = frame.pts;
  }

  if (gap == 0 || delivered_.count(ref) != 0) {
    missing_reference_ = 0;
    return kRelease;
  }
  if (recheck) return kHold;
  if (++missing_reference_ >= kMissingReferenceLogEvery) {
    missing_reference_ = 0;
    ZOC_LOGE("RPS[E] play: recv frame without reference: frameIndex=%llu, refIndex=%llu, "
             "tinyid=%llu",
             static_cast<unsigned long long>(pid), static_cast<unsigned long long>(ref),
             static_cast<unsigned long long>(tiny_id_));
  }
  return kHold;
}

void QumoRefFinder::ReleaseHeld() {
  bool released = true;
  while (released) {
    released = false;
    size_t i = 0;
    // The listener may clear or reset the finder from OnCompleteFrame: the
    // frame leaves the queue before the call, and the index is re-checked.
    while (i < held_.size()) {
      const int decision = checkRefFrameGeneric(held_[i], true);
      if (decision == kHold) {
        ++i;
        continue;
      }
      ZoSVideoFrame frame = std::move(held_[i]);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      if (decision == kRelease) {
        released = true;
        if (listener_) listener_->OnCompleteFrame(frame);
      }
    }
  }
}

void QumoRefFinder::ReportFirstIdr(uint32_t stream_type) {
  const std::string id = std::to_string(tiny_id_);
  ZoCEventRecorder::GetInstance().AddEvent(id, kEventFirstIdr, ZoCEventRecorder::kNoParam,
                                           ZoCEventRecorder::kNoParam, "", stream_type);
  ZoCKeyPointReportModule* module =
      key_points_ != nullptr ? key_points_ : ZoCKeyPointReportModule::getInstance();
  module->setRemoteQuality(id, kQualityFirstIdr, 0, stream_type);
  if (stream_type == 2) module->tagKeyPointVideo(id, kKeyPointFirstIdr);
}

bool QumoRefFinder::AckFrame(uint64_t pid, uint32_t* gop, uint32_t* index, uint32_t* third,
                             uint16_t* bitmap) {
  while (delivered_.size() > kMaxDeliveredFrames - 1) delivered_.erase(delivered_.begin());
  delivered_.insert(pid);
  const uint32_t v = static_cast<uint32_t>(pid % 65280) + 256;
  if (gop) *gop = v / 256;
  if (index) *index = v % 256;
  if (third) *third = 1;
  uint16_t bits = 0;
  for (uint64_t k = 0; k < 16 && k <= pid; ++k) {
    const uint64_t x = pid - k;
    if (delivered_.count(x) != 0) bits = static_cast<uint16_t>(bits | (1u << (15 - k)));
    if (x == 0) break;
  }
  if (bitmap) *bitmap = bits;
  if (rps_mode_) {
    last_ack_time_ = zof_gettickcount();
    last_ack_mark_ = pid < 16 ? 0 : pid - 16;
  }
  return true;
}

void QumoRefFinder::DropOrphansBefore(uint64_t key_pid) {
  // A group none of whose frames went out has lost its key frame; once a
  // later key frame is out, that group can never play. Left held, its
  // frames would fill the list for good, and every later frame that has to
  // wait (one repaired by a resend) would be pushed out of it.
  int count = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    const uint64_t group = it->pid / 256;
    const auto delivered = delivered_.lower_bound(group * 256);
    const bool orphan = delivered == delivered_.end() || *delivered / 256 != group;
    if (it->pid < key_pid && orphan) {
      it = held_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  if (count > 0) {
    ZOC_LOGW("RPS[W] play: drop %d frames of groups that lost their key frame, tinyid = %llu",
             count, static_cast<unsigned long long>(tiny_id_));
    drop_count_.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
  }
}

void QumoRefFinder::GiveWay() {
  // A frame of a group before the last key frame out is worth least: once
  // that key frame plays it can no longer. Otherwise the newest gives way,
  // so that the oldest stay playable.
  const auto oldest = std::min_element(
      held_.begin(), held_.end(),
      [](const ZoSVideoFrame& a, const ZoSVideoFrame& b) { return a.pid < b.pid; });
  const bool superseded = last_key_pid_ != 0 && oldest->pid / 256 < last_key_pid_ / 256;
  if (superseded) {
    GiveUp(oldest->pid);
    held_.erase(oldest);
  } else {
    GiveUp(held_.back().pid);
    held_.pop_back();
  }
  // What waited on it can never play now.
  int count = 1;
  for (bool more = true; more;) {
    more = false;
    for (auto it = held_.begin(); it != held_.end();) {
      if (given_up_.count(RefFinderReferenceOf(*it)) != 0) {
        GiveUp(it->pid);
        it = held_.erase(it);
        ++count;
        more = true;
      } else {
        ++it;
      }
    }
  }
  // Not counted among the drops, as a full list's newest frame never was.
  ZOC_LOGW("RPS[W] play: held list full, %d frames give way (%s), tinyid = %llu", count,
           superseded ? "an older group's" : "the newest", static_cast<unsigned long long>(tiny_id_));
}

void QumoRefFinder::GiveUp(uint64_t pid) {
  given_up_.insert(pid);
  while (given_up_.size() > kMaxDeliveredFrames) given_up_.erase(given_up_.begin());
}

void QumoRefFinder::clearTo(uint64_t pid) {
  int count = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->pid <= pid) {
      it = held_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  if (count > 0) {
    ZOC_LOGW("RPS[W] play: drop frame count without pop = %d, tinyid = %llu", count,
             static_cast<unsigned long long>(tiny_id_));
    drop_count_.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
  }
}

void QumoRefFinder::reset() {
  ZOC_LOGW("reset");
  held_.clear();
  delivered_.clear();
  given_up_.clear();
  last_key_pid_ = 0;
  first_idr_ = false;
  last_ack_time_ = 0;
  frames_without_output_ = 0;
  last_pid_ = 0;
  last_pts_ = 0;
  unwrapper_.has_last = false;
  unwrapper_.keep_epoch = true;
}

}  // namespace zomirel

/*
 * Queues received video frames and hands them to a decoder sink when their turn comes. PushFrame
 * fills the queue from the caller's thread; the thread made by Start runs Loop, which refreshes
 * the audio and decoder figures, pulls what is due, trims an oversized backlog and sleeps until
 * the next turn. The pace comes from the dts step between frames, divided by a speed ratio that
 * compares the audio and video play positions. Both sides share the queue and figures under
 * mutex_, while wake_mutex_ guards only the sleep. A running buffer must be stopped before it can
 * be started again.
 */
#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr uint32_t kJitterOnlineLogInfo = 2;
// Below this many ms of video backlog, or 3 frames, late video is not hurried.
constexpr uint32_t kHurryMinCacheMs = 221;
constexpr size_t kHurryMinFrames = 3;
// Lower bounds for the span given to GetPlaySpeedRatio, so that a short dts step does not make the
// audio and video comparison too touchy. The frame interval itself is still computed from the real
// step.
constexpr uint32_t kSpanFloorWithAudio = 50;
constexpr uint32_t kSpanFloorWithoutAudio = 200;
constexpr uint32_t kMinIntervalMs = 5;
constexpr uint32_t kMaxIntervalMs = 500;
constexpr uint32_t kFastFps = 30;
constexpr int32_t kFpsSamplesPerEstimate = 5;

uint64_t JitterNow() { return zof_gettickcount(); }

}  // namespace

// An empty pause makes Loop sleep on the condition variable, where Wake can cut the sleep short; a
// given one replaces that sleep and is called with the plain period.
ZoCVideoJitterBuffer::ZoCVideoJitterBuffer(Pause pause) : pause_(std::move(pause)) {}

ZoCVideoJitterBuffer::~ZoCVideoJitterBuffer() {
  {
    // The generation must change before the join, or Loop would keep running and the join would
    // not return. The lock is released first because the loop thread needs it to finish its round.
    std::lock_guard<ZoCMutex> lock(mutex_);
    ++generation_;
  }
  JoinThread();
}

// Compares stamps across the 32-bit wrap: with a = 5 and b = 0xFFFFFFFB the difference is 10, so a
// is ahead although it is the smaller number. At exactly half the range the larger number wins, so
// that two different stamps are never both ahead of each other.
bool ZoCVideoJitterBuffer::IsAhead(uint32_t a, uint32_t b) {
  if (a == b) return false;
  const uint32_t d = a - b;
  return d < 0x80000000u || (d == 0x80000000u && a > b);
}

// ---- lifecycle ----

bool ZoCVideoJitterBuffer::Start(const std::string& user_id, uint32_t stream_type,
                                 std::weak_ptr<ZoVideoFrameListener> listener) {
  if (thread_) {
    ZOC_LOGE("Start VideoJitterBuffer: failed! VideoJitterBuffer has started! user_id = %s",
             user_id.c_str());
    return false;
  }
  char line[256];
  std::snprintf(line, sizeof line, "Remote-VideoJitter[%p]: Start [tinyID:%s] [streamType:%u]",
                static_cast<void*>(this), user_id.c_str(), stream_type);
  mirel::monitor::OnlineLog(kJitterOnlineLogInfo, line, kStreamTypeLegend);
  uint64_t generation = 0;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    user_id_ = user_id;
    stream_type_ = stream_type;
    listener_ = std::move(listener);
    quality_estimator_.SetUserInfo(user_id, static_cast<int32_t>(stream_type), false);
    // The object must already be owned by a shared_ptr, since shared_from_this throws otherwise.
    // The registry gets a weak pointer, so being registered does not keep the buffer alive.
    std::shared_ptr<ZoIVideoJitterBufferSink> self = shared_from_this();
    SinkManager::GetInstance().Unreg(SINK_VIDEO_JITTERBUFFER, user_id, stream_type);
    SinkManager::GetInstance().Reg(SINK_VIDEO_JITTERBUFFER, std::weak_ptr<void>(self), user_id,
                                   stream_type, 0);
    // The new thread takes this number by value and runs only while it stays current; Stop and the
    // destructor end the loop by raising it.
    generation = ++generation_;
  }
  thread_ = std::make_unique<ZoCThread>([this, generation] { Loop(generation); }, kThreadName);
  thread_->Start();
  ZOC_LOGE("Start VideoJitterBuffer: user_id = %s", user_id.c_str());
  return true;
}

void ZoCVideoJitterBuffer::Stop() {
  std::string user_id;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    // Copied now because the member is cleared below, before the last log line needs it.
    user_id = user_id_;
  }
  if (!thread_) {
    ZOC_LOGE("Stop VideoJitterBuffer: failed! VideoJitterBuffer has stopped! user_id = %s",
             user_id.c_str());
    return;
  }
  char line[256];
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    std::snprintf(line, sizeof line, "Remote-VideoJitter[%p]: Stop [tinyID:%s] [streamType:%u]",
                  static_cast<void*>(this), user_id_.c_str(), stream_type_);
  }
  mirel::monitor::OnlineLog(kJitterOnlineLogInfo, line, kStreamTypeLegend);
  {
    // Unregistering, ending the generation and emptying the queue happen under one lock. A round
    // still in progress then finds nothing to pull and no listener to call.
    std::lock_guard<ZoCMutex> lock(mutex_);
    SinkManager::GetInstance().Unreg(SINK_VIDEO_JITTERBUFFER, user_id_, stream_type_);
    ++generation_;
    Reset();
    user_id_.clear();
    stream_type_ = 0;
    listener_.reset();
  }
  // Joined without mutex_, since the loop thread takes that lock in almost every step and would
  // otherwise never reach its end.
  JoinThread();
  ZOC_LOGE("Stop VideoJitterBuffer: user_id = %s", user_id.c_str());
}

bool ZoCVideoJitterBuffer::IsRunning() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return thread_ != nullptr;
}

// PushFrame calls this with mutex_ held, so the lock order is mutex_ and then wake_mutex_. Code
// that holds wake_mutex_ must not take mutex_; Loop lets go of it before its next round.
void ZoCVideoJitterBuffer::Wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  ++wake_generation_;
  wake_.notify_all();
}

// The caller must have raised generation_ and must not hold mutex_. Wake only shortens the
// condition variable sleep; a custom pause_ runs to its end before the thread can leave.
void ZoCVideoJitterBuffer::JoinThread() {
  if (!thread_) return;
  Wake();
  thread_->Join();
  thread_.reset();
}

bool ZoCVideoJitterBuffer::IsCurrent(uint64_t generation) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return generation_ == generation;
}

void ZoCVideoJitterBuffer::Loop(uint64_t generation) {
  while (IsCurrent(generation)) {
    RunOnce();
    uint32_t period = 0;
    {
      std::lock_guard<ZoCMutex> lock(mutex_);
      period = period_ms_;
      // Only the built-in sleep is shortened to the front frame's turn; a custom pause_ gets the
      // whole period.
      if (!pause_) period = SleepMsLocked(JitterNow(), period);
    }
    if (pause_) {
      pause_(period);
      continue;
    }
    std::unique_lock<std::mutex> lock(wake_mutex_);
    const uint64_t woken = wake_generation_;
    // The count is compared with the one read just before, so a spurious wake-up does not end the
    // sleep early.
    wake_.wait_for(lock, std::chrono::milliseconds(period), [&] { return wake_generation_ != woken; });
  }
}

// ---- the loop ----

void ZoCVideoJitterBuffer::RunOnce() {
  // Runs before the decoder count is refreshed, so the audio delay request works with the count of
  // the previous round.
  UpdateAudioSyncInfo();
  UpdateDecoderCacheCount();
  bool loading = false;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    loading = loading_;
  }
  std::shared_ptr<ZoIVideoDecodeSink> sink = FindDecodeSink();
  if (!sink) {
    std::lock_guard<ZoCMutex> lock(mutex_);
    // Rounds times the period stand in for elapsed time, which spaces the warnings out. Frames
    // stay queued meanwhile, and DropFrame below still bounds them.
    if (++no_sink_periods_ * period_ms_ >= kNoSinkWarnMs) {
      ZOC_LOGW("videojitterbuffer can not find video_decode_sink, stop decode video, userid[%s]!!",
               user_id_.c_str());
      no_sink_periods_ = 0;
    }
  } else if (!loading) {
    // PullFrame gives an empty frame both for an empty queue and for a front frame that is not
    // due, so this hands on everything due now, and several frames when playback is behind. mutex_
    // is free between frames, so pushes can get in.
    for (ZoSVideoFrame frame = PullFrame(); !frame.IsEmpty(); frame = PullFrame()) {
      std::shared_ptr<ZoEncodedDataListener> hook;
      std::string hook_user;
      {
        std::lock_guard<ZoCMutex> lock(mutex_);
        hook = encoded_data_listener_.lock();
        hook_user = encoded_data_user_id_;
      }
      if (hook) {
        ZoCopyOnWriteBuffer data = frame.data;
        // The hook works on its own buffer object, outside mutex_, and its result replaces the
        // frame's data only when it returns true.
        if (hook->OnRemoteVideoData(data, frame.streamType, hook_user)) frame.data = std::move(data);
      }
      // The decoder gets the frame before the listener hears of it, and SEI frames up to its pts
      // follow last.
      sink->PushVideoFrame(frame);
      std::lock_guard<ZoCMutex> lock(mutex_);
      std::shared_ptr<ZoVideoFrameListener> listener = Listener();
      if (listener) listener->OnNotifyFrameOut(frame);
      ReleaseSeiUpTo(frame.pts, listener);
    }
  }
  DropFrame();
  std::lock_guard<ZoCMutex> lock(mutex_);
  const uint64_t now = JitterNow();
  // The first round only sets the starting tick, so the first sample is taken one interval later.
  if (last_sample_tick_ == 0) last_sample_tick_ = now;
  if (now > last_sample_tick_ + kSampleIntervalMs) {
    cache_duration_sum_ += CacheDurationLocked();
    ++cache_duration_samples_;
    // This count dates from UpdateDecoderCacheCount at the start of the round, before the pulls
    // above.
    cached_frames_sum_ += cached_frames_;
    ++cached_frames_samples_;
    max_cached_frames_ = std::max(max_cached_frames_, cached_frames_);
    last_sample_tick_ = now;
    quality_estimator_.Report(now);
  }
}

// Called with mutex_ held. SEI frames lie in arrival order and the walk stops at the first one
// ahead of pts, so it also keeps back those queued behind it. An equal pts is released. Without a
// listener they are removed unseen.
void ZoCVideoJitterBuffer::ReleaseSeiUpTo(uint32_t pts,
                                          const std::shared_ptr<ZoVideoFrameListener>& listener) {
  while (!sei_frames_.empty() && !IsAhead(sei_frames_.front().pts, pts)) {
    if (listener) listener->OnNotifyFrameOut(sei_frames_.front());
    sei_frames_.pop_front();
  }
}

std::shared_ptr<ZoIVideoDecodeSink> ZoCVideoJitterBuffer::FindDecodeSink() {
  std::string user_id;
  uint32_t stream_type = 0;
  uint32_t high = 0;
  uint32_t low = 0;
  std::weak_ptr<SinkManager::ISink> cached;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    cached = decode_sink_;
    user_id = user_id_;
    stream_type = stream_type_;
    high = hw_cache_high_;
    low = hw_cache_low_;
  }
  // The usual path: the sink found earlier is pinned by a shared pointer for the caller. Once it
  // is gone, the registry is asked again, without mutex_ held.
  if (std::shared_ptr<SinkManager::ISink> handle = cached.lock()) {
    if (std::shared_ptr<void> sink = handle->Lock()) {
      return std::static_pointer_cast<ZoIVideoDecodeSink>(sink);
    }
  }
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  if (!SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, user_id, stream_type, &found,
                                            &extra)) {
    return nullptr;
  }
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    decode_sink_ = found;
  }
  std::shared_ptr<SinkManager::ISink> handle = found.lock();
  std::shared_ptr<void> sink = handle ? handle->Lock() : nullptr;
  if (!sink) return nullptr;
  auto decoder = std::static_pointer_cast<ZoIVideoDecodeSink>(sink);
  // A decoder found anew has not seen the limits given to SetHWCacheFrameCount, which reaches only
  // the cached sink, so they are passed on here.
  decoder->SetHWCacheFrameCount(high, low);
  ZOC_LOGE("ZoCVideoJitterBuffer: getVideoDecoderSink SetHWCacheFrameCount! High:[%u],Low:[%u]", high,
           low);
  return decoder;
}

// The sink is queried before mutex_ is taken. Without a sink the decoder counts as empty, and
// cached_frames_ is then just the queue length.
void ZoCVideoJitterBuffer::UpdateDecoderCacheCount() {
  std::shared_ptr<ZoIVideoDecodeSink> sink = FindDecodeSink();
  const int64_t count = sink ? static_cast<int64_t>(sink->GetCacheFrameCount()) : 0;
  std::lock_guard<ZoCMutex> lock(mutex_);
  decoder_cached_frames_ = static_cast<uint64_t>(count);
  cached_frames_ = static_cast<uint64_t>(count) + frames_.size();
}

void ZoCVideoJitterBuffer::UpdateAudioSyncInfo() {
  std::string key;
  std::shared_ptr<ZoVideoFrameListener> listener;
  uint32_t fps = 0;
  uint64_t decoder_frames = 0;
  uint32_t requested = 0;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    // Without a chosen source, the video follows the audio of its own user.
    key = av_sync_audio_source_.empty() ? user_id_ : av_sync_audio_source_;
    listener = Listener();
    fps = fps_;
    decoder_frames = decoder_cached_frames_;
    requested = audio_delay_requested_ms_;
  }
  RemoteAudioJitterInfo info;
  if (listener) listener->GetRemoteAudioJitterInfo(key, &info);
  const uint32_t target = info.delay_ms;
  const uint32_t per_frame = fps != 0 ? 1000 / fps : 0;
  const uint32_t vdec = static_cast<uint32_t>(decoder_frames * per_frame);
  // Asks for more audio delay when the decoder holds more video than the audio delay covers. At 15
  // fps a frame is 66 ms, so 5 frames make 330 ms; with a target of 200 that is many, and the
  // request is 100 + 130 = 230 ms. With fewer than 3 frames the excess must pass 100 ms, and the
  // base is 200. Both tests need vdec above target, so the subtraction cannot wrap.
  const bool many = vdec > target && decoder_frames > 2;
  const bool few = vdec > target + 100 && decoder_frames < 3;
  if (fps != 0 && (many || few)) {
    const uint32_t delay = (few ? 200 : 100) + (vdec - target);
    requested = delay;
    if (listener) listener->SetRemoteAudioDelayParam(key, delay);
  } else if (requested != 0 && (vdec < target + 100 || decoder_frames <= 4)) {
    // Repeated every round while it holds: the audio side may have been
    // recreated meanwhile.
    if (listener) listener->SetRemoteAudioDelayParam(key, 0);
  }
  std::lock_guard<ZoCMutex> lock(mutex_);
  audio_delay_requested_ms_ = requested;
  audio_recv_pts_ = info.newest_timestamp;
  audio_buffered_ms_ = info.cache_ms;
  target_delay_ms_ = added_delay_ms_ + info.delay_ms;
  // Audio that neither buffers nor advances stops steering the video.
  if (info.cache_ms == 0 && audio_play_pts_ == info.play_timestamp) {
    audio_play_pts_ = 0;
  } else {
    audio_play_pts_ = info.play_timestamp;
  }
}

// ---- frames in and out ----

bool ZoCVideoJitterBuffer::PushFrame(const ZoSVideoFrame& frame) {
  if (frame.IsEmpty()) {
    ZOC_LOGE("ZoCVideoJitterBuffer PushFrame : frame is invalid!!");
    return false;
  }
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Tested before the SEI branch, so while waiting, anything that is not a key frame is refused.
  // The log interval also limits how often the listener is told.
  if (waiting_for_key_frame_) {
    if (!frame.IsKeyFrame()) {
      const uint64_t now = JitterNow();
      if (now - last_wait_log_tick_ >= kWaitLogIntervalMs) {
        ZOC_LOGW(
            "ZoCVideoJitterBuffer PushFrame : is waiting for I frame, drop it [dts:%lu, pts:%lu, "
            "frametype:%d]",
            static_cast<unsigned long>(frame.dts), static_cast<unsigned long>(frame.pts),
            static_cast<int>(frame.frameType));
        last_wait_log_tick_ = now;
        if (auto listener = Listener()) listener->OnNotifyJitterReset();
      }
      return false;
    }
    waiting_for_key_frame_ = false;
  }
  // SEI frames go to their own queue and leave the pid, the newest pts and the video backlog
  // untouched.
  if (frame.IsSei()) {
    sei_frames_.push_back(frame);
    return true;
  }
  // A repeated or smaller pid is only counted; the frame still joins the queue in arrival order.
  if (has_pushed_pid_ && frame.pid <= last_pushed_pid_) ++out_of_order_frames_;
  has_pushed_pid_ = true;
  last_pushed_pid_ = frame.pid;
  if (newest_pts_ == 0 || IsAhead(frame.pts, newest_pts_)) newest_pts_ = frame.pts;
  // The play position may not pass the newest frame, since the backlog is measured from one to the
  // other.
  if (IsAhead(video_play_pts_, newest_pts_)) video_play_pts_ = newest_pts_;
  frames_.push_back(frame);
  // The loop hands it on when it is due, not at the end of its round.
  Wake();
  return true;
}

ZoSVideoFrame ZoCVideoJitterBuffer::PullFrame() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (frames_.empty()) return ZoSVideoFrame::Empty();
  const uint64_t now = JitterNow();
  if (!FrontDueLocked(now, true, 0)) return ZoSVideoFrame::Empty();
  ZoSVideoFrame frame = TakeFrontLocked(now);
  UpdateFrameRate(frame.dts);
  return frame;
}

// Needs mutex_ held and a queued frame. A true result has already updated credit_ms_, so the
// caller must take the frame, as PullFrame does; asking twice would count the lateness twice.
bool ZoCVideoJitterBuffer::FrontDueLocked(uint64_t now, bool hold_for_audio,
                                          size_t credit_min_frames) {
  if (IsAhead(video_play_pts_, newest_pts_)) video_play_pts_ = newest_pts_;
  // Zero means nothing was pulled since a reset or a drop, so the front frame plays at once.
  if (last_pull_tick_ == 0) return true;
  const ZoSVideoFrame& front = frames_.front();
  uint32_t interval = 0;
  if (IsAhead(front.dts, last_pulled_dts_)) {
    interval = GetFrameInterval(front.dts - last_pulled_dts_);
  } else {
    ZOC_LOGE("---videojitter : pull frame current dts [%u] < last dts[%u]!!!", front.dts,
             last_pulled_dts_);
    interval = GetFrameInterval(0);
  }
  if (hold_for_audio && audio_play_pts_ != 0 && audio_play_pts_ + kAudioHoldAheadMs < front.pts &&
      frames_.size() <= kAudioHoldMaxFrames) {
    // Restarting the pace here makes the frame wait a full interval, less any credit, after the
    // last round that held it.
    last_pull_tick_ = now;
    return false;
  }
  if (frames_.size() < credit_min_frames) credit_ms_ = 0;
  if (credit_ms_ + now < last_pull_tick_ + interval) return false;
  // Lateness is carried over so that late rounds do not slow playback. With the last pull at 1000,
  // an interval of 40 and a pull at 1050, the credit is 10, and the next frame is due at 1080
  // instead of 1090. The cap of one interval keeps a long delay from releasing a burst.
  credit_ms_ = std::min<uint64_t>(credit_ms_ + now - (last_pull_tick_ + interval), interval);
  return true;
}

// Needs mutex_ held and a queued frame. The tick and dts stored here are the base from which
// FrontDueLocked and SleepMsLocked compute the next turn.
ZoSVideoFrame ZoCVideoJitterBuffer::TakeFrontLocked(uint64_t now) {
  ZoSVideoFrame frame = std::move(frames_.front());
  frames_.pop_front();
  last_pull_tick_ = now;
  last_pulled_dts_ = frame.dts;
  last_pulled_gop_index_ = frame.gopIndex;
  last_pulled_gop_frame_index_ = frame.gopFrameIndex;
  return frame;
}

// Turns a dts step into the wait before the frame: a step of 60 at ratio 1.5 gives 40 ms, and a
// step of 40 at 0.7 gives 57 ms. Step 0 means the stamp did not advance, and the estimated frame
// rate decides instead.
uint32_t ZoCVideoJitterBuffer::GetFrameInterval(uint32_t step) {
  if (step == 0) return 1000 / fps_;
  const uint32_t floor = audio_play_pts_ != 0 ? kSpanFloorWithAudio : kSpanFloorWithoutAudio;
  const float ratio = GetPlaySpeedRatio(std::max(floor, step));
  const auto interval = static_cast<uint32_t>(static_cast<float>(step) / ratio);
  return std::clamp(interval, kMinIntervalMs, kMaxIntervalMs);
}

uint32_t ZoCVideoJitterBuffer::SleepMsLocked(uint64_t now, uint32_t period) {
  if (frames_.empty() || last_pull_tick_ == 0) return period;
  // While a hold is set, sleep no longer than to its end.
  if (hold_until_ms_ > now) return static_cast<uint32_t>(std::min<uint64_t>(period, hold_until_ms_ - now));
  const ZoSVideoFrame& front = frames_.front();
  const uint32_t step = IsAhead(front.dts, last_pulled_dts_) ? front.dts - last_pulled_dts_ : 0;
  const uint64_t due = last_pull_tick_ + GetFrameInterval(step);
  // Due now but kept (held for the audio, no decoder yet): the round's
  // period, not a spin.
  if (due <= now + credit_ms_) return period;
  // Mirrors the due test in FrontDueLocked, and the two must stay in step. With the last pull at
  // 1000, an interval of 40, a credit of 10 and now at 1015, the sleep is 15 ms.
  return static_cast<uint32_t>(std::min<uint64_t>(period, due - now - credit_ms_));
}

// The backlog in ms, by stamps when the play position is known and behind the newest frame.
// Otherwise it is estimated from the count, decoder included: 6 frames at 15 fps give 400.
uint32_t ZoCVideoJitterBuffer::CacheDurationLocked() const {
  if (video_play_pts_ != 0 && IsAhead(newest_pts_, video_play_pts_)) {
    return newest_pts_ - video_play_pts_;
  }
  return static_cast<uint32_t>(cached_frames_ * 1000 / fps_);
}

float ZoCVideoJitterBuffer::GetPlaySpeedRatio(uint32_t span) {
  const uint32_t a = audio_play_pts_;
  const uint32_t v = video_play_pts_;
  const uint32_t d = CacheDurationLocked();
  // Audio at or past the video means the video is late. It is hurried only with enough backlog,
  // since a small queue would soon run empty. With a span of 66, being 70 ms late gives 2.2 and 40
  // ms late gives 1.5.
  if (a != 0 && IsAheadOrEqual(a, v)) {
    if (d < kHurryMinCacheMs || frames_.size() < kHurryMinFrames) return 1.0f;
    return IsAheadOrEqual(a, v + span) ? 2.2f : 1.5f;
  }
  if (a != 0) {
    // Here the video is ahead. Less than one span is tolerated; with a span of 66, being 100 ms
    // ahead gives 0.9, and from 266 ms on it is 0.7.
    if (!IsAheadOrEqual(v, a + span)) return 1.0f;
    return IsAheadOrEqual(v, a + span + 200) ? 0.7f : 0.9f;
  }
  return SpeedRatioWithoutAudio(span, d);
}

float ZoCVideoJitterBuffer::SpeedRatioWithoutAudio(uint32_t /*span*/, uint32_t cache_ms) {
  if (!IsAhead(newest_pts_, video_play_pts_)) return 1.0f;
  // Frames held by the decoder can raise the allowed backlog above the cache time: 6 of them at 15
  // fps allow 400 ms.
  const uint64_t s = std::max<uint64_t>(cache_time_ms_, decoder_cached_frames_ * 1000 / fps_);
  // A backlog beyond the cache drains back to it: a stall's frames, once
  // they come, are not kept as added delay. The backlog runs from the frame
  // on screen to the newest, so it is the newest frame's wait; a margin of
  // a frame on top would keep two frames' wait under a cache of one.
  return cache_ms <= s ? 1.0f : 1.2f;
}

// Averages the rates of five forward dts steps; a step of 66 ms counts as 15. The frame after the
// fifth sample triggers the estimate and is not sampled itself. Steps that do not advance are
// skipped, which also rules out a division by zero.
void ZoCVideoJitterBuffer::UpdateFrameRate(uint32_t dts) {
  if (fps_last_dts_ != 0) {
    if (fps_samples_ >= kFpsSamplesPerEstimate) {
      const int32_t average = fps_sum_ / fps_samples_;
      // Only plausible rates replace the estimate, so it never reaches 0.
      if (average >= 2 && average <= 200) fps_ = static_cast<uint32_t>(average);
      // The faster round stays until Reset, even if the rate falls again.
      if (fps_ >= kFastFps && period_ms_ != kFastPeriodMs) period_ms_ = kFastPeriodMs;
      fps_sum_ = 0;
      fps_samples_ = 0;
    } else if (IsAhead(dts, fps_last_dts_)) {
      fps_sum_ += static_cast<int32_t>(1000 / (dts - fps_last_dts_));
      ++fps_samples_;
    }
  }
  fps_last_dts_ = dts;
}

void ZoCVideoJitterBuffer::DropFrame() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const size_t n = frames_.size();
  if (n < kDropBacklog) return;
  // Drops everything before the newest key frame: with 100 queued and that key frame at index 80,
  // 80 go and 20 stay.
  const size_t drop = n - FramesToKeep();
  ZOC_LOGW("---videojitter : too many cache, drop %lu frame, current fps [%d], current cache[%lu]!!!",
           static_cast<unsigned long>(drop), static_cast<int>(fps_), static_cast<unsigned long>(n));
  RemoveFrontFrames(drop);
  // The old pull time no longer fits the new front frame, so that one becomes due at once.
  last_pull_tick_ = 0;
  if (frames_.empty() || !frames_.front().IsKeyFrame()) waiting_for_key_frame_ = true;
}

size_t ZoCVideoJitterBuffer::FramesToKeep() const {
  const size_t n = frames_.size();
  for (size_t i = n; i-- > 0;) {
    // A newest key frame at the very front gives 0, because keeping from there would remove
    // nothing and the backlog would remain.
    if (frames_[i].IsKeyFrame()) return n - i == n ? 0 : n - i;
  }
  return 0;
}

void ZoCVideoJitterBuffer::RemoveFrontFrames(size_t drop) {
  std::shared_ptr<ZoVideoFrameListener> listener = Listener();
  for (size_t i = 0; i < drop && !frames_.empty(); ++i) {
    ZoSVideoFrame removed = std::move(frames_.front());
    frames_.pop_front();
    // Only the last one tells the down stream how far playback got.
    if ((i + 1 == drop || frames_.empty()) && listener) listener->OnNotifyFrameOut(removed);
    ReleaseSeiUpTo(removed.pts, listener);
  }
}

// The caller holds mutex_. Queued frames go without a call to the listener, and the next video
// frame must be a key frame. The cache time falls back to the default, which
// ZoCRTCVideoJitterBuffer overrides to keep the owner's value. The user id, listener and
// registration are left to Stop.
void ZoCVideoJitterBuffer::Reset() {
  frames_.clear();
  sei_frames_.clear();
  cache_time_ms_ = kDefaultCacheTimeMs;
  period_ms_ = kPeriodMs;
  video_play_pts_ = 0;
  newest_pts_ = 0;
  credit_ms_ = 0;
  hold_until_ms_ = 0;
  last_pull_tick_ = 0;
  last_pulled_dts_ = 0;
  last_pulled_gop_index_ = 0;
  last_pulled_gop_frame_index_ = 0;
  audio_play_pts_ = 0;
  audio_recv_pts_ = 0;
  audio_buffered_ms_ = 0;
  waiting_for_key_frame_ = true;
  loading_ = false;
  fps_sum_ = 0;
  fps_samples_ = 0;
  fps_last_dts_ = 0;
  fps_ = kDefaultFps;
  no_sink_periods_ = 0;
  last_sample_tick_ = 0;
  cache_duration_sum_ = 0;
  cache_duration_samples_ = 0;
  decoder_cached_frames_ = 0;
  cached_frames_ = 0;
  max_cached_frames_ = 0;
  cached_frames_sum_ = 0;
  cached_frames_samples_ = 0;
  expired_frames_ = 0;
  continuous_expired_frames_ = 0;
  frame_delay_sum_ = 0;
  frame_delay_samples_ = 0;
}

// ---- settings ----

void ZoCVideoJitterBuffer::SetVideoPlayTimestamp(uint32_t pts) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  video_play_pts_ = pts;
  // A position past the newest frame is pulled back to it, as in PushFrame.
  if (IsAhead(pts, newest_pts_)) video_play_pts_ = newest_pts_;
}

void ZoCVideoJitterBuffer::OnNotifyLoadingEvent(uint32_t loading) {
  ZOC_LOGI("ZoCVideoJitterBuffer : recv loading event %d", static_cast<int>(loading));
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Loading only stops the pulls in RunOnce; pushes and the backlog limit go on.
  loading_ = loading != 0;
}

void ZoCVideoJitterBuffer::SetCacheTime(float seconds) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Fractions of a ms are cut off. The value must not be negative, as converting a negative result
  // such as -1000 to unsigned is undefined.
  cache_time_ms_ = static_cast<uint32_t>(seconds * 1000);
}

void ZoCVideoJitterBuffer::SetHWCacheFrameCount(uint32_t high, uint32_t low) {
  ZOC_LOGI("ZoCVideoJitterBuffer: SetHWCacheFrameCount! High:[%u],Low:[%u]", high, low);
  // Zero for high, or a high below low, leaves the earlier limits in force; equal values are
  // accepted.
  if (high == 0 || high < low) return;
  std::weak_ptr<SinkManager::ISink> cached;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    hw_cache_high_ = high;
    hw_cache_low_ = low;
    cached = decode_sink_;
  }
  std::shared_ptr<SinkManager::ISink> handle = cached.lock();
  if (std::shared_ptr<void> sink = handle ? handle->Lock() : nullptr) {
    std::static_pointer_cast<ZoIVideoDecodeSink>(sink)->SetHWCacheFrameCount(high, low);
  }
}

void ZoCVideoJitterBuffer::SetAheadMs(uint32_t ms) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (static_cast<int32_t>(ms) == ahead_ms_) return;
  ZOC_LOGI("ZoCVideoJitterBuffer : ahead_ms %d", static_cast<int>(ms));
  ahead_ms_ = static_cast<int32_t>(ms);
}

void ZoCVideoJitterBuffer::SetAVSyncPlayAudioSource(const std::string& user_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  av_sync_audio_source_ = user_id;
  ZOC_LOGI("SetAVSyncPlayAudioSource, current video:%s, remote audio:%s", user_id_.c_str(),
           user_id.c_str());
}

void ZoCVideoJitterBuffer::SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener> listener,
                                                  const std::string& user_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  encoded_data_listener_ = std::move(listener);
  encoded_data_user_id_ = user_id;
}

void ZoCVideoJitterBuffer::SetFrameListener(std::weak_ptr<ZoVideoFrameListener> listener) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  listener_ = std::move(listener);
}

void ZoCVideoJitterBuffer::RemoveFrameListener(const std::weak_ptr<ZoVideoFrameListener>& listener) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Compares ownership rather than pointers, which still works for an expired listener, and leaves
  // a different listener in place.
  if (!listener_.owner_before(listener) && !listener.owner_before(listener_)) listener_.reset();
}

void ZoCVideoJitterBuffer::UpdateAddedDelay(uint32_t dropped_frames) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const uint64_t now = JitterNow();
  if (added_delay_tick_ == 0) added_delay_tick_ = now;
  const bool quiet = added_delay_tick_ + kAddedDelayQuietMs < now;
  if (dropped_frames > added_delay_counter_) {
    // dropped_frames is a running total. From 4 to 5 after a quiet time adds 150 ms; from 4 to 6,
    // or any growth sooner, adds 300. A total that does not grow changes nothing until the quiet
    // time has passed, and then the added delay ends.
    added_delay_ms_ = dropped_frames - added_delay_counter_ == 1 && quiet ? 150 : 300;
    added_delay_tick_ = now;
    added_delay_counter_ = dropped_frames;
  } else if (quiet) {
    added_delay_ms_ = 0;
  }
}

// ---- figures ----

ZoIVideoJitterBuffer::Figures ZoCVideoJitterBuffer::GetFigures() {
  Figures f;
  // The average getters clear their sums, so each call covers the time since the previous reading,
  // and a second reader would take samples from the first. Every getter locks by itself, so the
  // figures are not from one single instant.
  f.average_cache_ms = GetAverageCacheDuration();
  f.average_cached_frames = static_cast<uint32_t>(GetAverageCacheFrameCount());
  f.max_cached_frames = static_cast<uint32_t>(GetMaxCacheFrameCount());
  f.cache_ms = GetVideoCacheDuration();
  f.cached_frames = static_cast<uint32_t>(GetVideoCacheFrameCount());
  f.decoder_frames = static_cast<uint32_t>(GetVideoDecCacheFrameCount());
  f.av_play_interval = GetAVPlayInterval();
  f.av_recv_interval = GetAVNetRecvInterval();
  f.average_frame_delay = GetAverageFrameDelay();
  return f;
}

uint32_t ZoCVideoJitterBuffer::GetAverageCacheDuration() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const int64_t average = cache_duration_samples_ > 0 ? cache_duration_sum_ / cache_duration_samples_ : 0;
  cache_duration_sum_ = 0;
  cache_duration_samples_ = 0;
  return static_cast<uint32_t>(average);
}

uint64_t ZoCVideoJitterBuffer::GetAverageCacheFrameCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const uint64_t average = cached_frames_samples_ > 0 ? cached_frames_sum_ / cached_frames_samples_ : 0;
  cached_frames_sum_ = 0;
  cached_frames_samples_ = 0;
  return average;
}

uint64_t ZoCVideoJitterBuffer::GetMaxCacheFrameCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Unlike the averages, reading does not clear the maximum; Reset does.
  return max_cached_frames_;
}

uint32_t ZoCVideoJitterBuffer::GetVideoCacheDuration() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return CacheDurationLocked();
}

uint64_t ZoCVideoJitterBuffer::GetVideoCacheFrameCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return cached_frames_;
}

uint64_t ZoCVideoJitterBuffer::GetVideoDecCacheFrameCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return decoder_cached_frames_;
}

int64_t ZoCVideoJitterBuffer::GetAVPlayInterval() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Positive when audio is ahead: 5000 against 4900 gives 100. Widening before the subtraction
  // keeps negative results intact. With no audio position the result is just the negated video
  // stamp.
  return static_cast<int64_t>(audio_play_pts_) - static_cast<int64_t>(video_play_pts_);
}

int64_t ZoCVideoJitterBuffer::GetAVNetRecvInterval() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return static_cast<int64_t>(audio_recv_pts_) - static_cast<int64_t>(newest_pts_);
}

uint32_t ZoCVideoJitterBuffer::GetAverageFrameDelay() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const int64_t average = frame_delay_samples_ > 0 ? frame_delay_sum_ / frame_delay_samples_ : 0;
  frame_delay_sum_ = 0;
  frame_delay_samples_ = 0;
  return static_cast<uint32_t>(average);
}

uint32_t ZoCVideoJitterBuffer::GetExpiredFrameCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return expired_frames_;
}

void ZoCVideoJitterBuffer::GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (gop != nullptr) *gop = last_pulled_gop_index_;
  if (index != nullptr) *index = last_pulled_gop_frame_index_;
  // This class keeps no sequence number and reports 0. Each pointer may be null.
  if (first_seq != nullptr) *first_seq = 0;
}

uint32_t ZoCVideoJitterBuffer::GetOutOfOrderCount() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return out_of_order_frames_;
}

uint32_t ZoCVideoJitterBuffer::GetAddedDelayMs() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return added_delay_ms_;
}

uint32_t ZoCVideoJitterBuffer::GetTargetDelayMs() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Computed once a round, so a change made by UpdateAddedDelay shows only after the next
  // UpdateAudioSyncInfo.
  return target_delay_ms_;
}

uint32_t ZoCVideoJitterBuffer::GetFps() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return fps_;
}

uint32_t ZoCVideoJitterBuffer::GetPeriodMs() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return period_ms_;
}

}  // namespace zomirel

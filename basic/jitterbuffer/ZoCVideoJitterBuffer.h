// Holds the received frames of one remote video stream between its down
// stream, which pushes complete frames in, and the decoder, which it feeds
// through the sink registry on its own thread "video_jitter_buffer". The
// thread releases frames at the pace of their decode stamps, faster or
// slower to keep the backlog in bounds and to follow the member's audio,
// asks the audio to wait while the decoder holds more video than the audio
// buffers, throws the backlog away past 701 frames, and refuses predicted
// frames until a key frame has come.
//
// Stamps are u32 ms that may wrap: "a is ahead of b" when a != b and
// a - b (mod 2^32) is below 2^31, or equals 2^31 with a > b.
//
// Always owned through a shared pointer (it registers itself as a sink).
// One plain mutex guards the state; the decode sink, the encoded-data
// listener and the listener's audio hooks are called without it, the
// listener's OnNotifyFrameOut and OnNotifyJitterReset with it held, so the
// listener must not call back into the buffer from those two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "basic/jitterbuffer/ZoCVideoQualityEstimator.h"
#include "basic/jitterbuffer/ZoIVideoDecodeSink.h"
#include "basic/jitterbuffer/ZoIVideoJitterBufferSink.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/thread/ZoCThread.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"

namespace zomirel {

class ZoCVideoJitterBuffer : public ZoIVideoJitterBuffer,
                             public ZoIVideoJitterBufferSink,
                             public std::enable_shared_from_this<ZoCVideoJitterBuffer> {
 public:
  static constexpr const char* kThreadName = "video_jitter_buffer";
  // The second text of the buffers' online log lines.
  static constexpr const char* kStreamTypeLegend = "streamType: 2-big, 3-small, 7-sub";
  static constexpr uint32_t kDefaultCacheTimeMs = 5000;
  static constexpr uint32_t kPeriodMs = 20;
  static constexpr uint32_t kFastPeriodMs = 5;
  static constexpr uint32_t kDefaultFps = 15;
  static constexpr size_t kDropBacklog = 701;
  static constexpr size_t kAudioHoldMaxFrames = 69;
  static constexpr uint32_t kAudioHoldAheadMs = 500;
  static constexpr uint64_t kWaitLogIntervalMs = 2001;
  static constexpr uint32_t kNoSinkWarnMs = 2000;
  static constexpr uint64_t kSampleIntervalMs = 200;
  static constexpr uint64_t kAddedDelayQuietMs = 20000;

  // Waits between two rounds of the thread's loop; `period_ms` is the pace
  // the buffer asks for. Tests step the loop through it; it must return
  // once the buffer is stopped. By default a wait that Stop cuts short.
  using Pause = std::function<void(uint32_t period_ms)>;

  explicit ZoCVideoJitterBuffer(Pause pause = nullptr);
  ~ZoCVideoJitterBuffer() override;
  ZoCVideoJitterBuffer(const ZoCVideoJitterBuffer&) = delete;
  ZoCVideoJitterBuffer& operator=(const ZoCVideoJitterBuffer&) = delete;

  // ---- ZoIVideoJitterBuffer ----
  // False, with its log line, when already started.
  bool Start(const std::string& user_id, uint32_t stream_type,
             std::weak_ptr<ZoVideoFrameListener> listener) override;
  void Stop() override;
  bool PushFrame(const ZoSVideoFrame& frame) override;
  // The last released frame's GOP and index; 0 for the sequence number.
  void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) override;
  void SetHWCacheFrameCount(uint32_t high, uint32_t low) override;
  void SetCacheTime(float seconds) override;
  void SetAheadMs(uint32_t ms) override;
  void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener> listener,
                              const std::string& user_id) override;
  void SetAVSyncPlayAudioSource(const std::string& user_id) override;
  // The count of frames the reference finder dropped: each rise adds delay
  // to the audio target the real-time buffer follows.
  void SetExtraDelayFrames(uint32_t count) override { UpdateAddedDelay(count); }
  Figures GetFigures() override;
  uint32_t GetCacheDurationMs() override { return GetVideoCacheDuration(); }
  uint32_t GetCachedFrameCount() override { return static_cast<uint32_t>(GetVideoCacheFrameCount()); }
  uint32_t GetOutOfOrderCount() override;

  // ---- ZoIVideoJitterBufferSink ----
  void SetVideoPlayTimestamp(uint32_t pts) override;
  void OnNotifyLoadingEvent(uint32_t loading) override;

  void SetFrameListener(std::weak_ptr<ZoVideoFrameListener> listener);
  void RemoveFrameListener(const std::weak_ptr<ZoVideoFrameListener>& listener);
  void UpdateAddedDelay(uint32_t dropped_frames);

  // The loop's steps, also used by the real-time buffer. PullFrame answers
  // the empty record when no frame is due.
  virtual ZoSVideoFrame PullFrame();
  virtual void DropFrame();
  // One round of the thread's loop.
  void RunOnce();

  // Statistics; the averages restart after each read.
  uint32_t GetAverageCacheDuration();
  uint64_t GetAverageCacheFrameCount();
  uint64_t GetMaxCacheFrameCount();
  uint32_t GetVideoCacheDuration();
  uint64_t GetVideoCacheFrameCount();
  uint64_t GetVideoDecCacheFrameCount();
  int64_t GetAVPlayInterval();
  int64_t GetAVNetRecvInterval();
  uint32_t GetAverageFrameDelay();
  uint32_t GetExpiredFrameCount();
  uint32_t GetAddedDelayMs();
  uint32_t GetTargetDelayMs();
  uint32_t GetFps();
  uint32_t GetPeriodMs();
  bool IsRunning();

  static bool IsAhead(uint32_t a, uint32_t b);
  static bool IsAheadOrEqual(uint32_t a, uint32_t b) { return a == b || IsAhead(a, b); }

 protected:
  // With the lock held.
  virtual float GetPlaySpeedRatio(uint32_t span);
  virtual void Reset();
  uint32_t CacheDurationLocked() const;
  // How long the loop sleeps before its next round: until the front frame
  // falls due, at most `period`.
  uint32_t SleepMsLocked(uint64_t now, uint32_t period);
  // The part of PullFrame both buffers share, with the lock held and a
  // frame queued. Whether the front frame is due at `now`: its decode
  // stamp's step from the last pulled frame, at the play speed, less the
  // credit of earlier lateness (forgotten while fewer than
  // `credit_min_frames` wait); with `hold_for_audio` it also waits while it
  // is far ahead of the audio.
  bool FrontDueLocked(uint64_t now, bool hold_for_audio, size_t credit_min_frames);
  // Takes the front frame as pulled at `now`.
  ZoSVideoFrame TakeFrontLocked(uint64_t now);
  uint32_t GetFrameInterval(uint32_t step);
  void UpdateFrameRate(uint32_t dts);
  // The rule while no audio steers the video.
  float SpeedRatioWithoutAudio(uint32_t span, uint32_t cache_ms);
  // From the newest key frame on; 0 when that is the front (or none is queued).
  size_t FramesToKeep() const;
  // The last one removed and the SEI frames due by then go to the listener.
  void RemoveFrontFrames(size_t drop);
  void ReleaseSeiUpTo(uint32_t pts, const std::shared_ptr<ZoVideoFrameListener>& listener);
  std::shared_ptr<ZoVideoFrameListener> Listener() const { return listener_.lock(); }

  mutable ZoCMutex mutex_{false};

  std::string user_id_;
  uint32_t stream_type_ = 0;
  std::unique_ptr<ZoCThread> thread_;
  uint64_t generation_ = 0;
  std::deque<ZoSVideoFrame> frames_;
  std::deque<ZoSVideoFrame> sei_frames_;
  uint32_t cache_time_ms_ = kDefaultCacheTimeMs;
  uint32_t period_ms_ = kPeriodMs;
  uint32_t video_play_pts_ = 0;
  uint32_t newest_pts_ = 0;
  uint64_t credit_ms_ = 0;
  // While the front frame is held back on purpose past its turn (0: not):
  // the loop wakes for this time rather than sleeping its round.
  uint64_t hold_until_ms_ = 0;
  uint64_t last_pull_tick_ = 0;
  uint32_t last_pulled_dts_ = 0;
  uint32_t last_pulled_gop_index_ = 0;
  uint64_t last_pulled_gop_frame_index_ = 0;
  uint32_t audio_play_pts_ = 0;
  uint32_t audio_recv_pts_ = 0;
  uint32_t audio_buffered_ms_ = 0;
  uint32_t target_delay_ms_ = 0;
  bool waiting_for_key_frame_ = true;
  bool loading_ = false;
  int32_t fps_sum_ = 0;
  int32_t fps_samples_ = 0;
  uint32_t fps_last_dts_ = 0;
  uint32_t fps_ = kDefaultFps;
  uint64_t last_sample_tick_ = 0;
  int64_t cache_duration_sum_ = 0;
  int64_t cache_duration_samples_ = 0;
  uint64_t decoder_cached_frames_ = 0;
  uint64_t cached_frames_ = 0;
  uint64_t max_cached_frames_ = 0;
  uint64_t cached_frames_sum_ = 0;
  uint64_t cached_frames_samples_ = 0;
  uint32_t expired_frames_ = 0;
  uint32_t continuous_expired_frames_ = 0;
  int64_t frame_delay_sum_ = 0;
  int64_t frame_delay_samples_ = 0;
  std::weak_ptr<SinkManager::ISink> decode_sink_;
  uint32_t no_sink_periods_ = 0;
  std::weak_ptr<ZoVideoFrameListener> listener_;
  uint64_t added_delay_tick_ = 0;
  uint32_t added_delay_counter_ = 0;
  uint32_t added_delay_ms_ = 0;
  int32_t ahead_ms_ = 0;
  uint32_t hw_cache_high_ = 8;
  uint32_t hw_cache_low_ = 6;
  uint32_t audio_delay_requested_ms_ = 0;
  uint64_t last_wait_log_tick_ = 0;
  std::string av_sync_audio_source_;
  ZoCVideoQualityEstimator quality_estimator_;
  std::weak_ptr<ZoEncodedDataListener> encoded_data_listener_;
  std::string encoded_data_user_id_;
  bool has_pushed_pid_ = false;
  uint64_t last_pushed_pid_ = 0;
  uint32_t out_of_order_frames_ = 0;

  // Starts the loop's next round now (a frame came); callable with the
  // mutex held, which the loop never holds while it waits.
  void Wake();

 private:
  void Loop(uint64_t generation);
  bool IsCurrent(uint64_t generation);
  std::shared_ptr<ZoIVideoDecodeSink> FindDecodeSink();
  void UpdateAudioSyncInfo();
  void UpdateDecoderCacheCount();
  void JoinThread();

  Pause pause_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  uint64_t wake_generation_ = 0;
};

}  // namespace zomirel

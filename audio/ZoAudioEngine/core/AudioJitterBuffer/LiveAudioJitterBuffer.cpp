/*
 * Encoded frames enter through InputPacket, which sets up the decoder, measures arrival gaps and
 * queues the frame. GetAudioFrame pulls from the other end: it measures the queue, lets Evaluate
 * adjust target and speed, asks NeedLoading whether to stay silent, and otherwise has FillPcm
 * decode frames through SoundTouch into the output track. mutex_ guards the queue, decoder and
 * tuning state, and the private helpers expect it to be held. The three atomics can be read
 * without it. Event and data callbacks run only after the locks are released.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/LiveAudioJitterBuffer.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"

namespace zomirel {
namespace {

constexpr const char* kLiveAudioJitterBufferTag = "AudioEngine:";
// What the statistics record for a frame the decoder refused.
constexpr int32_t kDecodeFailureCode = 2102;
constexpr int32_t kPacketTypeConfig = 1;
// At 1.1 each second of output uses 1.1 s of audio, so the cache shrinks by 100 ms; at 1.02 it
// shrinks by 20 ms.
constexpr float kFixedCacheSpeed = 1.1f;
constexpr float kDrainSpeed = 1.02f;
constexpr int32_t kFixedCacheLimitMs = 2000;
constexpr int32_t kStableJitterMs = 11;
constexpr int32_t kStablePeriodsForSpeedUp = 41;
constexpr int32_t kHighJitterMs = 41;
constexpr int32_t kLowJitterMs = 10;
constexpr uint64_t kStallDecayMs = 120000;
constexpr int32_t kForceLoadingThresholdMs = 50;
constexpr uint64_t kUnderrunCountAfterMs = 60;
// The play timestamp runs this far behind the frame being decoded.
constexpr uint32_t kPlayTimestampLeadMs = 40;

uint64_t NowMs() { return static_cast<uint64_t>(platform::MonotonicNanos() / 1000000); }

// Rates of the packet header, and those an AAC live stream is decoded at
// (44.1 kHz above all); the output track converts whatever it is given.
bool IsPlayableRate(int32_t rate) {
  if (rate <= 0) return false;
  for (uint8_t code = 0; code < 8; ++code) {
    if (audio::UlvoRateCodeToHz(code) == rate) return true;
  }
  return audio::GetAacSampleRateIndex(rate) >= 0;
}

}  // namespace

LiveAudioJitterBuffer::LiveAudioJitterBuffer(bool hardware_decoder)
    : hardware_decoder_(hardware_decoder) {}

LiveAudioJitterBuffer::~LiveAudioJitterBuffer() = default;

void LiveAudioJitterBuffer::SetUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = user_id;
}

void LiveAudioJitterBuffer::SetEventCallback(std::weak_ptr<QumoRemoteAudioEventCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_callback_ = std::move(callback);
}

void LiveAudioJitterBuffer::SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) {
  // Its own small lock: the pull reads it after the buffer's lock is gone.
  std::lock_guard<std::mutex> lock(data_callback_mutex_);
  data_callback_ = std::move(callback);
}

void LiveAudioJitterBuffer::SetBlockThreshold(int32_t threshold_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_threshold_ms_ = threshold_ms;
}

void LiveAudioJitterBuffer::SetEvaluationPeriod(int32_t period_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  evaluation_period_ms_ = period_ms;
}

// Reads the atomics without taking mutex_, so the values may come from slightly different moments.
// Null pointers are skipped.
void LiveAudioJitterBuffer::GetJitterInfo(uint32_t* decoded_ms, uint32_t* inserted_ms, uint32_t* buffered_ms,
                                          uint32_t* target_ms) const {
  if (decoded_ms != nullptr) *decoded_ms = play_timestamp_ms_.load();
  if (inserted_ms != nullptr) *inserted_ms = last_input_timestamp_ms_.load();
  if (buffered_ms != nullptr) *buffered_ms = cache_duration_ms_.load();
  if (target_ms != nullptr) *target_ms = 0;
}

void LiveAudioJitterBuffer::SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
  if (auto stats = statistics_.lock()) stats->SetBlockThreshold(block_threshold_ms_);
}

void LiveAudioJitterBuffer::EnableVolumeEvaluation(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->EnableVolumeEvaluation(enable);
}

float LiveAudioJitterBuffer::speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

int32_t LiveAudioJitterBuffer::target_cache_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_cache_ms_;
}

int32_t LiveAudioJitterBuffer::min_cache_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return min_cache_ms_;
}

int32_t LiveAudioJitterBuffer::max_cache_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_cache_ms_;
}

int32_t LiveAudioJitterBuffer::stall_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stall_count_;
}

int32_t LiveAudioJitterBuffer::loading_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loading_state_;
}

size_t LiveAudioJitterBuffer::queued_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

int32_t LiveAudioJitterBuffer::sample_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_;
}

int32_t LiveAudioJitterBuffer::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

// Opus is counted as 960 samples per frame and other codecs as 1024: at 48 kHz that gives 20 ms
// and 21 ms, the division rounding down. Callers hold mutex_.
int32_t LiveAudioJitterBuffer::FrameDurationMs(int32_t codec_format) const {
  if (sample_rate_ <= 0) return 0;
  return (codec_format == kAudioCodecOpus ? 960000 : 1024000) / sample_rate_;
}

// Returns the number of bytes queued, or 0 when the packet is empty, the decoder cannot be set up
// for it, or it only carries configuration.
int32_t LiveAudioJitterBuffer::InputPacket(std::unique_ptr<AudioFrame> frame) {
  if (!frame || frame->buffer == nullptr || frame->data_size <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // The decoder is initialised before the type check, so a configuration packet still takes effect
  // although it is not queued.
  if (!CreateAndInitDecoder(*frame) || frame->packet_type == kPacketTypeConfig) return 0;
  const uint64_t now = NowMs();
  if (last_input_ms_ != 0) {
    // How much later than one frame duration this packet came. At 48 kHz with 1024-sample frames,
    // a packet 30 ms after the last adds 9, and one after 15 ms adds -6, so bursts offset delays
    // in the average. The first packet has no predecessor and is not counted.
    const int64_t gap = static_cast<int64_t>(now - last_input_ms_) - FrameDurationMs(frame->codec_format);
    extra_gap_sum_ms_ += gap;
    ++extra_gap_count_;
    average_extra_gap_ms_ = extra_gap_sum_ms_ / extra_gap_count_;
  }
  last_input_ms_ = now;

  if (auto stats = statistics_.lock()) stats->AddReceivedPacket(*frame);
  last_input_timestamp_ms_ = frame->timestamp_ms;
  // The size is read before the frame is moved into the queue.
  const int32_t accepted = frame->data_size;
  frames_.push_back(std::move(frame));
  DiscardCache(now);
  cache_duration_ms_ = CacheDurationMs();
  return accepted;
}

// The decoder is created for the first packet's codec and kept; Init runs on it for every packet.
// If creation fails, the next packet tries again.
bool LiveAudioJitterBuffer::CreateAndInitDecoder(AudioFrame& frame) {
  if (!decoder_) {
    decoder_ = audio::AudioDecoderFactory::CreateDecoder(frame.codec_format, hardware_decoder_);
    if (decoder_) {
      ZOC_LOGI("[FirstFramePath][Audio][Decoder] create audio decoder success. hwAcc:%d format:%d",
               hardware_decoder_ ? 1 : 0, frame.codec_format);
    }
  }
  if (!decoder_) return false;
  if (!decoder_->Init(frame)) return false;
  if (auto stats = statistics_.lock()) stats->SetPlayMode(decoder_->GetCodecId() == audio::kAudioDecoderHardwareAac);
  return true;
}

// Drops at most one frame per input, which is enough to hold the queue level because each input
// adds one. Before the first pull last_pull_ms_ is 0, so frames that arrive ahead of playout are
// kept up to the count limit.
void LiveAudioJitterBuffer::DiscardCache(uint64_t now_ms) {
  if (frames_.size() > kFrameCountLimit) {
    ZOC_LOGE("%sLiveAudioJitterBuffer cache exceed limit[%d], cache_size[%d]!", kLiveAudioJitterBufferTag,
             static_cast<int32_t>(kFrameCountLimit), static_cast<int32_t>(frames_.size()));
    DropOldest();
  } else if (last_pull_ms_ != 0 && now_ms - last_pull_ms_ > kPullTimeoutMs) {
    DropOldest();
  }
}

void LiveAudioJitterBuffer::DropOldest() {
  if (frames_.empty()) return;
  // The play timestamp follows the dropped frame, so the reported position keeps advancing while
  // nobody pulls.
  play_timestamp_ms_ = frames_.front()->timestamp_ms;
  frames_.pop_front();
  if (auto stats = statistics_.lock()) stats->AddValue10205(1);
  ZOC_LOGE("%sLiveAudioJitterBuffer drop one frame!", kLiveAudioJitterBufferTag);
}

// An estimate from the frame count and the last known frame length: 100 frames of 1024 samples at
// 48 kHz give 2133 ms. Audio already decoded into SoundTouch is not included. The 64-bit
// arithmetic keeps the product from overflowing.
uint32_t LiveAudioJitterBuffer::CacheDurationMs() const {
  if (sample_rate_ <= 0) return 0;
  const int64_t ms = static_cast<int64_t>(samples_per_frame_) * static_cast<int64_t>(frames_.size()) * 1000 /
                     sample_rate_;
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

void LiveAudioJitterBuffer::SetCacheParams(const AudioCacheParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  force_loading_ = params.force_loading;
  // The order matters: the minimum is first limited by the requested maximum and raised to 100,
  // then the maximum is raised to that minimum, so the clamp below gets a valid range. A request
  // of min 3000, max 50, target 5000 ends as 100, 100 and 100.
  min_cache_ms_ = std::max(std::min(params.min_cache_ms, params.max_cache_ms), 100);
  max_cache_ms_ = std::max(min_cache_ms_, params.max_cache_ms);
  ZOC_LOGI("SetCacheParams min_cache[%d] max_cache[%d]", min_cache_ms_, max_cache_ms_);
  target_cache_ms_ = std::clamp(params.target_cache_ms, min_cache_ms_, max_cache_ms_);
}

// Empties the queue and makes the next audio count as a first frame, not as the end of a stall.
// The decoder, speed, stall count and target cache stay as they are.
void LiveAudioJitterBuffer::ResetStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frames_.empty()) {
    play_timestamp_ms_ = frames_.front()->timestamp_ms;
    frames_.clear();
  }
  cache_duration_ms_ = 0;
  first_frame_pending_ = true;
  loading_state_ = kNotStarted;
}

// With minimum equal to maximum the target cannot move, so Evaluate leaves it alone and uses
// narrower speed limits.
bool LiveAudioJitterBuffer::IsFixedSmallCache() const {
  return min_cache_ms_ < kFixedCacheLimitMs && min_cache_ms_ == max_cache_ms_;
}

// Runs on every pull. The first half acts once per evaluation period and updates statistics, stall
// count and target; the second half chooses the playback speed each time.
void LiveAudioJitterBuffer::Evaluate(uint64_t now_ms, uint32_t cache_ms) {
  const auto k = static_cast<int64_t>(cache_ms);
  // The lower bound of 0 matters because a negative period cast to unsigned would become huge and
  // stop evaluation.
  if (now_ms - last_evaluation_ms_ >= static_cast<uint64_t>(std::max(evaluation_period_ms_, 0))) {
    last_evaluation_ms_ = now_ms;
    // With no arrivals in the period, the period itself stands in for the jitter. At the default
    // 500 ms that is above kHighJitterMs, so a silent network raises the target.
    const int32_t jitter = extra_gap_count_ > 0 ? static_cast<int32_t>(average_extra_gap_ms_) : evaluation_period_ms_;
    if (auto stats = statistics_.lock()) {
      stats->AddCacheSample(static_cast<int32_t>(cache_ms));
      stats->AddTargetDelaySample(jitter);
      stats->SetValue10109(target_cache_ms_);
    }
    extra_gap_sum_ms_ = 0;
    extra_gap_count_ = 0;
    if (now_ms - last_stall_decay_ms_ >= kStallDecayMs) {
      // One stall is forgiven every 120 seconds, which slowly lowers both the speed-up limit and
      // the floor of the target.
      stall_count_ = std::max(stall_count_ - 1, 0);
      last_stall_decay_ms_ = now_ms;
    }
    if (min_cache_ms_ != max_cache_ms_) {
      // One period at or above 11 ms starts the count again. Reaching 41 takes about 20 seconds at
      // the default period.
      stable_periods_ = jitter < kStableJitterMs ? stable_periods_ + 1 : 0;
      AdjustTargetCache(jitter, now_ms);
    }
  }

  if (IsFixedSmallCache()) {
    // The 500 ms gap between the two tests stops the speed from flipping back and forth. With a
    // fixed cache of 1000 ms, speed-up starts above 1500 and ends at 1000; between them the
    // current speed stays.
    if (k > min_cache_ms_ + 500) {
      SpeedUp(cache_ms);
    } else if (k <= min_cache_ms_) {
      NormalSpeed(cache_ms);
    }
    return;
  }
  // Each recent stall allows another 500 ms of excess: 500 with none, 1500 with two, and 3000 from
  // five on.
  const int64_t limit = std::min(500 * (static_cast<int64_t>(stall_count_) + 1), static_cast<int64_t>(3000));
  if (k > max_cache_ms_ + limit) {
    // Above the maximum plus the limit, speed-up needs no stable history. The next branch drains
    // towards the target, and only after a long calm stretch without stalls.
    SpeedUp(cache_ms);
  } else if (stall_count_ == 0 && stable_periods_ >= kStablePeriodsForSpeedUp && k > target_cache_ms_ + limit) {
    SpeedUp(cache_ms);
  } else if (k <= target_cache_ms_) {
    NormalSpeed(cache_ms);
  }
}

// Raises the target quickly and lowers it slowly: 1000 ms at once on high jitter, but 500 ms down
// only after jitter has stayed low for the whole hold time.
void LiveAudioJitterBuffer::AdjustTargetCache(int32_t jitter_ms, uint64_t now_ms) {
  if (jitter_ms >= kHighJitterMs && target_cache_ms_ < max_cache_ms_) {
    target_cache_ms_ = std::min(target_cache_ms_ + 1000, max_cache_ms_);
    decrease_timer_start_ms_ = 0;
    ZOC_LOGW("%sLiveAudioJitterBuffer increase target cache to %d ms", kLiveAudioJitterBufferTag, target_cache_ms_);
    return;
  }
  // A start time of 0 means the timer is not running. Jitter above 10 ms restarts it, so only an
  // unbroken calm run leads to a decrease. High jitter with the target already at its maximum also
  // ends up here.
  if (decrease_timer_start_ms_ == 0 || jitter_ms > kLowJitterMs) {
    decrease_timer_start_ms_ = now_ms;
    return;
  }
  // Recent stalls keep the target up: with a minimum of 1000 ms and two stalls the floor is 3000
  // ms, but it does not go above the maximum.
  const int64_t floor = std::min(static_cast<int64_t>(max_cache_ms_),
                                 (static_cast<int64_t>(stall_count_) + 1) * min_cache_ms_);
  // Five periods, but at least 10 s: the default 500 ms gives 10 s, and a period of 3000 ms gives
  // 15 s.
  const uint64_t hold = static_cast<uint64_t>(std::max(5 * evaluation_period_ms_, 10000));
  if (now_ms - decrease_timer_start_ms_ > hold && target_cache_ms_ > floor) {
    target_cache_ms_ = static_cast<int32_t>(std::max(static_cast<int64_t>(target_cache_ms_) - 500, floor));
    // Restarting the timer makes each further step wait for a full hold time again.
    decrease_timer_start_ms_ = now_ms;
    ZOC_LOGW("%sLiveAudioJitterBuffer decrease target cache to %d ms", kLiveAudioJitterBufferTag, target_cache_ms_);
  }
}

// Acts only from normal speed, so repeated calls during a speed-up neither count again nor change
// the tempo. The tolerance of 0.01 lies below the smaller speed-up of 0.02.
void LiveAudioJitterBuffer::SpeedUp(uint32_t cache_ms) {
  if (std::fabs(speed_ - 1.0f) >= 0.01f) return;
  if (auto stats = statistics_.lock()) stats->AddCounter10300();
  speed_ = IsFixedSmallCache() ? kFixedCacheSpeed : kDrainSpeed;
  // SoundTouch takes the change in percent, so 1.1 becomes about 10. If it does not exist yet,
  // SetUpSoundTouch applies speed_ later.
  if (sound_touch_) sound_touch_->setTempoChange((speed_ - 1.0f) * 100.0f);
  ZOC_LOGI("%sLiveAudioJitterBuffer start speed [%f], target_cache [%d], cur_cache: %d ms", kLiveAudioJitterBufferTag, speed_,
           target_cache_ms_, static_cast<int32_t>(cache_ms));
}

void LiveAudioJitterBuffer::NormalSpeed(uint32_t cache_ms) {
  if (std::fabs(speed_ - 1.0f) <= 0.01f) return;
  speed_ = 1.0f;
  if (sound_touch_) {
    // Clearing discards the samples still held inside SoundTouch, so playback goes on with the
    // next decoded frame.
    sound_touch_->clear();
    sound_touch_->setTempoChange(0.0f);
  }
  ZOC_LOGI("%sLiveAudioJitterBuffer stop speed [%f], target_cache [%d], cur_cache: %d ms", kLiveAudioJitterBufferTag, speed_,
           target_cache_ms_, static_cast<int32_t>(cache_ms));
}

// Returns true when this pull must stay silent. It also moves loading_state_ and sets at most one
// event, which the caller reports once the lock is released.
bool LiveAudioJitterBuffer::NeedLoading(uint64_t now_ms, uint32_t cache_ms, PendingEvent* event) {
  // With forced loading, a stall ends only when the cache reaches the target, not at the first new
  // frame. The initial start is exempt because first_frame_pending_ is still set.
  if (!first_frame_pending_ && force_loading_ && loading_state_ == kLoading &&
      static_cast<int64_t>(cache_ms) < target_cache_ms_) {
    if (now_ms - last_force_loading_log_ms_ >= static_cast<uint64_t>(force_loading_log_interval_ms_)) {
      last_force_loading_log_ms_ = now_ms;
      ZOC_LOGE("[Audio][Jitter] force loading audio. current:%d, target:%d.", static_cast<int32_t>(cache_ms),
               target_cache_ms_);
    }
    return true;
  }
  if (cache_ms > 0) {
    data_available_ms_ = now_ms;
    if (loading_state_ != kPlaying) {
      loading_state_ = kPlaying;
      ZOC_LOGI("[Audio][Jitter] audio jitter loading finish, start play audio. current size:%d",
               static_cast<int32_t>(cache_ms));
      // Leaving a non-playing state counts as a stall only after audio has played before. The
      // decay clock restarts here, so a new stall counts for a full 120 seconds.
      if (!first_frame_pending_) {
        if (auto stats = statistics_.lock()) stats->MarkBlockEnd(now_ms);
        last_stall_decay_ms_ = now_ms;
        ++stall_count_;
      }
      if (first_frame_pending_) {
        ZOC_LOGI("[FirstFramePath][Audio] First play audio frame.");
        *event = PendingEvent::kFirstFrame;
      } else {
        *event = PendingEvent::kLoadingEnd;
      }
      // Cleared last, because both tests above must still see whether this is the first start.
      first_frame_pending_ = false;
    }
    return false;
  }
  // An empty cache is tolerated for this long before loading begins: 50 ms when loading is forced,
  // otherwise the configured threshold, 800 ms by default.
  const int32_t threshold = force_loading_ ? kForceLoadingThresholdMs : block_threshold_ms_;
  auto stats = statistics_.lock();
  // Counts every pull that finds the cache empty for more than 60 ms while still in the playing
  // state. It stands before the state change below, so the pull that starts loading is counted
  // too.
  if (loading_state_ == kPlaying && !first_frame_pending_ && now_ms > data_available_ms_ + kUnderrunCountAfterMs &&
      stats) {
    stats->AddCounter10301();
  }
  if (loading_state_ == kPlaying && static_cast<int64_t>(now_ms) > static_cast<int64_t>(data_available_ms_) + threshold) {
    if (!first_frame_pending_ && stats) stats->MarkBlockBegin(now_ms);
    ZOC_LOGE("[Audio][Jitter] audio cache is empty. start loading...");
    loading_state_ = kLoading;
    *event = PendingEvent::kLoadingBegin;
    return true;
  }
  // Reached while the empty cache is still tolerated, before the first data, and on later pulls of
  // a stall without forced loading. The pull then goes on with whatever SoundTouch still holds.
  return false;
}

// Returns what the track delivered, or 0 for a silent pull or a frame size below 1 ms. A silent
// pull still reports its loading event but skips both PCM callbacks.
int32_t LiveAudioJitterBuffer::GetAudioFrame(AudioFrame& frame, const FrameCallback& callback) {
  if (frame.frame_size_ms < 1) return 0;
  PendingEvent event = PendingEvent::kNone;
  std::weak_ptr<QumoRemoteAudioEventCallback> event_callback;
  std::string user_id;
  int32_t delivered = 0;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = NowMs();
    // Recorded even for silent pulls, so DiscardCache does not take a loading player for a stopped
    // one.
    last_pull_ms_ = now;
    const uint32_t cache_ms = CacheDurationMs();
    cache_duration_ms_ = cache_ms;
    Evaluate(now, cache_ms);
    silent = NeedLoading(now, cache_ms, &event);
    // The listener and user id are copied under the lock because they are used after it is
    // released.
    event_callback = event_callback_;
    user_id = user_id_;
    if (!silent) {
      // Bytes of 16-bit PCM in the stream's own format: 10 ms at 48 kHz stereo are 1920 bytes.
      const int64_t wanted = static_cast<int64_t>(frame.frame_size_ms) * sample_rate_ * channels_ * 2 / 1000;
      // No pull gets more than the output track holds.
      const auto bytes = static_cast<int32_t>(std::min<int64_t>(wanted, static_cast<int64_t>(kTrackRingBytes)));
      frame.data_size = 0;
      frame.samples_per_channel = 0;
      if (bytes > 0 && work_frame_.Reserve(bytes)) {
        const int32_t channels_before = channels_;
        int32_t filled = FillPcm(work_frame_.buffer, bytes);
        // Samples of a channel layout that a decoded frame has just replaced
        // are not handed out under the new one.
        if (channels_ != channels_before) filled = 0;
        work_frame_.data_size = filled;
        work_frame_.sample_rate = sample_rate_;
        work_frame_.channels = channels_;
        work_frame_.bits = 16;
        work_frame_.codec_format = kAudioCodecPcm;
        work_frame_.samples_per_channel = filled / (2 * channels_);
        work_frame_.timestamp_ms = play_timestamp_ms_;
        track_->WriteData(&work_frame_);
        // The track converts to the caller's rate and channels (0 takes the
        // stream's) and applies volume and mute.
        delivered = track_->UnsafeRead(frame);
        frame.codec_format = kAudioCodecPcm;
      }
      frame.timestamp_ms = play_timestamp_ms_;
      // Measured again because FillPcm has taken frames from the queue.
      cache_duration_ms_ = CacheDurationMs();
    }
  }
  // Listeners run after the lock is released, so they may call back in.
  if (auto listener = event_callback.lock()) {
    switch (event) {
      case PendingEvent::kFirstFrame:
        listener->OnFirstAudioFrame(user_id);
        break;
      case PendingEvent::kLoadingBegin:
        listener->OnLoadingBegin(user_id);
        break;
      case PendingEvent::kLoadingEnd:
        listener->OnLoadingEnd(user_id);
        break;
      case PendingEvent::kNone:
        break;
    }
  }
  if (silent) return 0;
  std::shared_ptr<QumoRemoteAudioStreamDataCallback> data_callback;
  {
    std::lock_guard<std::mutex> lock(data_callback_mutex_);
    // The shared pointer keeps the callback alive during the call, while the lock covers only the
    // lookup.
    data_callback = data_callback_.lock();
  }
  // Both callbacks run on every pull that is not silent, even when nothing was delivered, and the
  // application's comes first.
  if (data_callback) data_callback->OnRemoteAudioStreamData(frame, user_id);
  if (callback) callback(frame);
  return delivered;
}

// Alternates between draining SoundTouch and decoding one more queued frame until the request is
// met or the queue is empty. Returns the bytes written, which may be fewer than asked. Surplus
// output stays in SoundTouch for the next pull.
int32_t LiveAudioJitterBuffer::FillPcm(uint8_t* destination, int32_t bytes) {
  if (!decoder_) return 0;
  const int32_t frame_bytes = channels_ * 2;
  // Whole sample frames only: a remainder could never be filled.
  bytes -= bytes % frame_bytes;
  int32_t written = 0;
  while (written < bytes) {
    written += ReceiveFromSoundTouch(destination + written, bytes - written);
    if (written >= bytes) break;
    if (frames_.empty()) break;
    std::unique_ptr<AudioFrame> encoded = std::move(frames_.front());
    frames_.pop_front();
    const uint32_t ts = encoded->timestamp_ms;
    // The test keeps the unsigned subtraction from wrapping: 1000 becomes 960 and 41 becomes 1,
    // while 40 stays 40.
    play_timestamp_ms_ = ts >= kPlayTimestampLeadMs + 1 ? ts - kPlayTimestampLeadMs : ts;
    AudioFrame decoded;
    CopyAudioFrameInfo(*encoded, decoded);
    const bool ok = decoder_->DoDecode(*encoded, decoded, audio::kAudioDecodeModePrimary);
    encoded.reset();
    bool accepted = false;
    if (!ok) {
      if (auto stats = statistics_.lock()) stats->SetValue10302(kDecodeFailureCode);
    } else {
      const int32_t rate = decoded.sample_rate > 0 ? decoded.sample_rate : decoder_->GetOutSampleRate();
      const int32_t channels = decoded.channels > 0 ? decoded.channels : decoder_->GetOutChannels();
      // A decoder that does not know its frame length yet (Opus) is
      // answered by the frame it just gave.
      int32_t samples_per_frame = decoder_->GetSamplesPerFrame();
      if (samples_per_frame <= 0 && channels > 0) samples_per_frame = decoded.data_size / (2 * channels);
      accepted = CheckAndSaveAudioInfo(rate, channels, samples_per_frame);
      if (accepted) FeedSoundTouch(decoded);
    }
    // A buffer owned by the decoder goes back to it on every path, before the exits below. The
    // frame gives up its claim first, so the buffer has one owner when it is released.
    // FeedSoundTouch has already copied the samples.
    if (decoded.is_buffer_malloc_by_self) {
      uint8_t* taken = decoded.buffer;
      decoded.is_buffer_malloc_by_self = false;
      decoded.buffer = nullptr;
      decoder_->ReleaseBuffer(&taken);
    }
    // A frame that fails to decode is skipped, and the same pull goes on with the next one.
    if (!ok) continue;
    // A refused format makes the whole pull return 0, including bytes written earlier in the loop.
    if (!accepted) return 0;
    if (frame_bytes != channels_ * 2) {
      // The channel count changed under this pull: what is already written
      // is in the old layout, so this pull ends with it.
      break;
    }
  }
  return written;
}

// A refused format returns before the frame length or statistics change. An unknown frame length
// of 0 keeps the previous one, so CacheDurationMs still has a usable value.
bool LiveAudioJitterBuffer::CheckAndSaveAudioInfo(int32_t sample_rate, int32_t channels, int32_t samples_per_frame) {
  if (!SaveStreamFormat(sample_rate, channels, IsPlayableRate(sample_rate), &sample_rate_, &channels_)) return false;
  if (samples_per_frame > 0) samples_per_frame_ = samples_per_frame;
  if (auto stats = statistics_.lock()) {
    stats->SetSampleRate(sample_rate_);
    stats->SetChannels(channels_);
  }
  return true;
}

// Called for the first decoded frame, when the stream's rate and channels are known. Using speed_
// carries over a speed-up that was chosen before SoundTouch existed.
void LiveAudioJitterBuffer::SetUpSoundTouch() {
  sound_touch_ = std::make_unique<soundtouch::SoundTouch>();
  sound_touch_->setSampleRate(static_cast<unsigned int>(sample_rate_));
  sound_touch_->setChannels(static_cast<unsigned int>(channels_));
  sound_touch_channels_ = channels_;
  sound_touch_->setTempo(speed_);
  sound_touch_->setPitchSemiTones(0);
  sound_touch_->setRateChange(0);
  // Short sequences, a narrow seek window and quick seek keep the cost of time stretching low.
  sound_touch_->setSetting(SETTING_SEQUENCE_MS, 40);
  sound_touch_->setSetting(SETTING_SEEKWINDOW_MS, 16);
  sound_touch_->setSetting(SETTING_OVERLAP_MS, 8);
  sound_touch_->setSetting(SETTING_USE_QUICKSEEK, 1);
}

void LiveAudioJitterBuffer::FeedSoundTouch(const AudioFrame& decoded) {
  if (decoded.buffer == nullptr || decoded.data_size < channels_ * 2) return;
  if (!sound_touch_) SetUpSoundTouch();
  if (sound_touch_channels_ != channels_) {
    // SoundTouch reads its own channel count from every buffer it is given;
    // samples of the old layout still inside it are dropped.
    sound_touch_->clear();
    sound_touch_->setChannels(static_cast<unsigned int>(channels_));
    sound_touch_channels_ = channels_;
  }
  // Rounds down to whole sample frames: 3842 bytes of stereo are 1921 samples, of which 1920 are
  // used.
  const int32_t count = decoded.data_size / 2 / channels_ * channels_;
  if (float_scratch_.size() < static_cast<size_t>(count)) float_scratch_.resize(static_cast<size_t>(count));
  audio::S16ToFloat(reinterpret_cast<const int16_t*>(decoded.buffer), float_scratch_.data(), count);
  // SoundTouch counts samples per channel, hence the division.
  sound_touch_->putSamples(float_scratch_.data(), static_cast<unsigned int>(count / channels_));
}

int32_t LiveAudioJitterBuffer::ReceiveFromSoundTouch(uint8_t* destination, int32_t bytes) {
  // On a channel mismatch nothing is read, because old-layout samples would be misread;
  // FeedSoundTouch brings the two counts back in line.
  if (!sound_touch_ || sound_touch_channels_ != channels_) return 0;
  const int32_t frame_bytes = channels_ * 2;
  int32_t written = 0;
  while (written + frame_bytes <= bytes) {
    const int32_t wanted = (bytes - written) / frame_bytes;
    // The scratch buffer is shared with FeedSoundTouch and only grows, so steady playback stops
    // allocating.
    if (float_scratch_.size() < static_cast<size_t>(wanted * channels_)) {
      float_scratch_.resize(static_cast<size_t>(wanted * channels_));
    }
    const auto got = static_cast<int32_t>(
        sound_touch_->receiveSamples(float_scratch_.data(), static_cast<unsigned int>(wanted)));
    // SoundTouch may return fewer samples than asked, so the loop continues until the destination
    // is full or it returns none.
    if (got <= 0) break;
    // The conversion writes the scaled values back into the scratch floats;
    // they are not read again.
    audio::FloatToS16(float_scratch_.data(), reinterpret_cast<int16_t*>(destination + written), got * channels_);
    written += got * frame_bytes;
  }
  return written;
}

}  // namespace zomirel

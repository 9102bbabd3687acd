#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {
constexpr const char* kRTCAudioJitterBufferTag = "AudioEngine:";
constexpr int32_t kPriorityOther = 3;

// Newer by signed difference, the half-range tie broken by unsigned order.
bool IsNewer32(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  if (d == 0x80000000u) return a > b;
  return d != 0 && d < 0x80000000u;
}
bool IsNewer64(uint64_t a, uint64_t b) {
  const uint64_t d = a - b;
  if (d == 0x8000000000000000ull) return a > b;
  return d != 0 && d < 0x8000000000000000ull;
}
// Rates a stream without the packet header may come at: what the AAC and
// MP3 decoders take, beyond the header's own table.
bool IsDecodableRate(int32_t rate) {
  for (const int32_t r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    if (r == rate) return true;
  }
  return false;
}
bool IsNativeRate(int32_t rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }
bool IsHeaderRate(int32_t rate) {
  for (uint8_t code = 0; code < 8; ++code) {
    if (audio::UlvoRateCodeToHz(code) == rate && rate != 0) return true;
  }
  return false;
}
// One cycle decodes at most 120 ms at 48 kHz per channel; what it appends
// to the sync buffer (decoded audio stretched, merged or concealed) stays
// within twice that.
constexpr size_t kMaxDecodedPerChannel = 5760;
constexpr size_t kMaxCycleBlock = 2 * kMaxDecodedPerChannel;
constexpr int32_t kTypicalPullBytes = 3840;
// Written without a lock, read at construction.
int32_t g_user_min_cache_ms = -1;
int32_t g_user_max_cache_ms = -1;
}  // namespace

void RTCAudioJitterBuffer::SetUserCacheParams(int32_t min_cache_ms, int32_t max_cache_ms) {
  const bool clear = min_cache_ms < 0 && max_cache_ms < 0;
  const bool valid = min_cache_ms >= 0 && min_cache_ms <= max_cache_ms && max_cache_ms >= 1;
  if (!clear && !valid) return;
  g_user_min_cache_ms = min_cache_ms;
  g_user_max_cache_ms = max_cache_ms;
  ZOC_LOGI("user SetCacheParams min_cache[%d] max_cache[%d]", min_cache_ms, max_cache_ms);
}

RTCAudioJitterBuffer::RTCAudioJitterBuffer(bool hardware_decoder, audio::StreamSelector* selector)
    : selector_(selector != nullptr ? selector : audio::StreamSelector::GetInstance()),
      hardware_decoder_(hardware_decoder),
      user_min_cache_ms_(g_user_min_cache_ms),
      user_max_cache_ms_(g_user_max_cache_ms) {
  peak_detector_ = std::make_unique<DelayPeakDetector>(&tick_timer_);
  delay_manager_ = std::make_unique<DelayManager>(static_cast<size_t>(EffectiveMaxCache() / 20), peak_detector_.get(),
                                                  &tick_timer_);
  delay_manager_->SetMaximumDelay(EffectiveMaxCache());
  delay_manager_->SetMinimumDelay(EffectiveMinCache());
  packet_buffer_ = std::make_unique<PacketBuffer>(static_cast<uint64_t>(EffectiveMaxCache()), &tick_timer_);
  vad_.Enable();
  track_->EnableVolumeEvaluation(true);
  ConfigureRate(48000, 2);
  // Room for a 20 ms pull at 48 kHz stereo, cleared so its pages are in
  // place before the first pull.
  if (work_frame_.Reserve(kTypicalPullBytes)) std::memset(work_frame_.buffer, 0, kTypicalPullBytes);
}

RTCAudioJitterBuffer::~RTCAudioJitterBuffer() {
  if (!user_id_.empty()) selector_->RemoveStream(user_id_);
}

void RTCAudioJitterBuffer::SetUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A buffer renamed leaves no stale registration behind.
  if (!user_id_.empty() && user_id_ != user_id) selector_->RemoveStream(user_id_);
  user_id_ = user_id;
  data_callbacker_.SetUserId(user_id);
  selector_->AddStream(user_id);
}

void RTCAudioJitterBuffer::SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_callbacker_.SetCallback(std::move(callback));
}

void RTCAudioJitterBuffer::SetRemoteStreamDataCallbackFormat(uint64_t format, int32_t samples_per_call) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_callbacker_.SetCallbackFormat(format, samples_per_call);
}

void RTCAudioJitterBuffer::SetCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                          const std::string& user_id) {
  // The hook is read by the decode step under the lock, so it is set under it.
  std::lock_guard<std::mutex> lock(mutex_);
  codec_data_hook_ = std::move(callback);
  codec_data_user_id_ = user_id;
}

void RTCAudioJitterBuffer::SetBlockThreshold(int32_t threshold_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto statistics = statistics_.lock()) statistics->SetBlockThreshold(threshold_ms);
}

void RTCAudioJitterBuffer::SetEventCallback(std::weak_ptr<QumoRemoteAudioEventCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_callback_ = std::move(callback);
}

size_t RTCAudioJitterBuffer::NumPacketsInBuffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packet_buffer_->NumPacketsInBuffer();
}

void RTCAudioJitterBuffer::SetCacheParams(const AudioCacheParams& params) {
  const int32_t min_cache_ms = params.min_cache_ms;
  const int32_t max_cache_ms = params.max_cache_ms;
  std::lock_guard<std::mutex> lock(mutex_);
  min_cache_ms_ = std::max(std::min(min_cache_ms, max_cache_ms), 50);
  max_cache_ms_ = std::max(std::max(min_cache_ms, max_cache_ms), 100);
  ZOC_LOGI("SetCacheParams min_cache[%d] max_cache[%d]", min_cache_ms, max_cache_ms_);
  delay_manager_->SetMinimumDelay(EffectiveMinCache());
  delay_manager_->SetMaximumDelay(EffectiveMaxCache());
  packet_buffer_->SetMaxDurationMsInBuffer(static_cast<uint64_t>(EffectiveMaxCache()));
  const int32_t duration = PacketDurationMs();
  if (nack_ && duration > 0) nack_->SetMaxNackListSize(static_cast<size_t>(EffectiveMaxCache() / duration));
}

void RTCAudioJitterBuffer::SetNetEQParams(const AudioNetEQParams& params) {
  const int32_t expired_extra_ms = params.expired_extra_duration_ms;
  const float peak_factor = params.peak_factor;
  const float keep_factor = params.keep_factor;
  const float limit_probability = params.limit_probability;
  std::lock_guard<std::mutex> lock(mutex_);
  peak_detector_->SetFactors(peak_factor, keep_factor);
  delay_manager_->SetLimitProbability(limit_probability);
  delay_manager_->SetExpireWindow(expired_extra_ms);
  expired_extra_ms_ = expired_extra_ms;
  ZOC_LOGI("SetNetParams expired_packet_duration[%d], sensitivety factor[%lf], [%lf] LimitProbability[%lf]",
           expired_extra_ms, static_cast<double>(peak_factor), static_cast<double>(keep_factor),
           static_cast<double>(limit_probability));
}

void RTCAudioJitterBuffer::SetDelayParam(int32_t delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_manager_->SetAddedDelay(delay_ms);
}

void RTCAudioJitterBuffer::SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
}

void RTCAudioJitterBuffer::SetRTT(int32_t rtt_ms) { SetRTTAt(rtt_ms, zof_gettickcount()); }

void RTCAudioJitterBuffer::SetRTTAt(int32_t rtt_ms, uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  smoothed_rtt_ms_ = static_cast<int32_t>(0.5 * rtt_ms + 0.5 * smoothed_rtt_ms_);
  if (!delay_manager_) return;
  if (auto statistics = statistics_.lock()) {
    int32_t loss = 0;
    int32_t residual = 0;
    uint32_t dropped = 0;
    statistics->GetLossRates(&loss, &residual, &dropped);
    smoothed_loss_ = static_cast<int32_t>(0.5 * loss + 0.5 * smoothed_loss_);
    residual_loss_ = residual;
    drop_count_ = std::max(dropped, drop_count_ > 0 ? drop_count_ - 1 : 0u);
  }
  // A resend round: the loss shows at the next packet, the ask and the copy
  // take a round trip. A fixed 100 ms floor here made every lossy call hold
  // 100 ms even on paths whose round lands well inside the cache minimum
  // (50 ms round trip + a 20 ms packet against an 80 ms minimum).
  const int32_t r = smoothed_rtt_ms_ + PacketDurationMs();
  const int32_t s = smoothed_loss_;
  const int32_t res = residual_loss_;
  const uint32_t d = drop_count_;
  int32_t low = 0;
  int32_t high = 0;
  int32_t relax_low = 10;
  int32_t relax_high = 25;
  bool quiet = false;
  if (s >= 46) {
    low = 2 * r;
    high = 3 * r;
  } else if (s >= 36) {
    low = static_cast<int32_t>(1.5 * r);
    high = static_cast<int32_t>(2.5 * r);
  } else if (s >= 26 || (s >= 16 && res > 0)) {
    low = r;
    high = 2 * r;
  } else if (res == 0 && d == 0) {
    quiet = true;
    relax_low = 25;
    relax_high = 50;
    if (now_ms <= last_adjust_ms_ + 10000) {
      low = high = r;
    } else if (now_ms <= last_adjust_ms_ + 20000) {
      low = 50;
      high = r;
    }
  } else {
    low = s > 0 ? r : (d > 0 ? 100 : 50);
    high = d == 0 ? r : d == 1 ? 2 * r : d == 2 ? 3 * r : d < 6 ? 4 * r : 5 * r;
  }
  low_target_ms_ = std::max(low, low_target_ms_ - relax_low);
  high_target_ms_ = std::max(high, high_target_ms_ - relax_high);
  if (!quiet) last_adjust_ms_ = now_ms;
  // The low target is the time the loss asks for (a resend round, or several
  // on a worse path). The cache minimum is held anyway, and a resend that
  // fits in it needs no more: the two are not added.
  delay_manager_->SetMinimumDelay(
      std::min(EffectiveMaxCache() - 100, std::max(EffectiveMinCache(), std::min(low_target_ms_, 600))));
  delay_manager_->SetExpireWindow(
      std::min(EffectiveMaxCache() * 4 / 5, std::min(high_target_ms_, 800) + expired_extra_ms_));
}

void RTCAudioJitterBuffer::GetJitterInfo(uint32_t* decoded_ms, uint32_t* inserted_ms, uint32_t* buffered_ms,
                                         uint32_t* target_ms) const {
  if (decoded_ms != nullptr) *decoded_ms = decoded_timestamp_ms_.load();
  if (inserted_ms != nullptr) *inserted_ms = inserted_timestamp_ms_.load();
  if (buffered_ms != nullptr) *buffered_ms = buffered_ms_.load();
  if (target_ms != nullptr) *target_ms = target_delay_ms_.load();
}

void RTCAudioJitterBuffer::ResetStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetInternal();
}

int32_t RTCAudioJitterBuffer::InputPacket(std::unique_ptr<AudioFrame> frame) {
  if (!frame || frame->buffer == nullptr || frame->data_size == 0) return 0;
  std::shared_ptr<QumoRemoteAudioEventCallback> notify;
  std::string user_id;
  std::vector<uint16_t> asked;
  int32_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!AcceptPacket(*frame)) return 0;
    size = frame->data_size;
    InsertPacketInternal(*frame);
    // A packet that shows a gap asks for it now: left to the playout's
    // request round, the ask waited up to 20 ms more, and a copy that comes
    // that much later misses its turn to play under a short cache.
    if (nack_) {
      asked = nack_->GetNackList(smoothed_rtt_ms_);
      if (!asked.empty()) {
        nack_list_ = asked;
        if (auto statistics = statistics_.lock()) statistics->AddLostSequences(asked);
        notify = event_callback_.lock();
        user_id = user_id_;
      }
    }
  }
  // Called without the lock: the listener sends the request on this thread.
  if (notify) notify->OnNackList(user_id, asked);
  return size;
}

bool RTCAudioJitterBuffer::AcceptPacket(AudioFrame& frame) {
  if (!flags_set_) {
    flags_set_ = true;
    flag_nack_ = flag_rollback_check_ = flag_parser_routing_ = frame.has_ulvo_header;
    flag_local_numbering_ = !frame.has_ulvo_header;
  }
  if (flag_rollback_check_ && CheckSeqRollback(frame)) ResetInternal();
  if (frame.has_ulvo_header) {
    if (!ParseUlvoHeader(frame)) return false;
    if (!first_media_seen_) {
      if (frame.frame_type != kAudioFrameMedia) return false;
      first_media_seen_ = true;
    }
  }
  if (!CheckDecoder(frame)) return false;
  return frame.packet_type != 1;
}

uint64_t RTCAudioJitterBuffer::Unwrap(uint32_t value) {
  if (!unwrap_started_) {
    unwrap_started_ = true;
    unwrap_last_ = value;
    return unwrap_last_;
  }
  const int32_t step = static_cast<int32_t>(value - static_cast<uint32_t>(unwrap_last_));
  // Never go below zero on an early step back.
  if (step < 0 && static_cast<uint64_t>(-static_cast<int64_t>(step)) > unwrap_last_) return value;
  unwrap_last_ = static_cast<uint64_t>(static_cast<int64_t>(unwrap_last_) + step);
  return unwrap_last_;
}

bool RTCAudioJitterBuffer::CheckSeqRollback(AudioFrame& frame) {
  current_unwrapped_ = Unwrap(frame.timestamp_ms);
  if (frame.frame_type == kAudioFrameFec) {
    frame.seq_number = 0;
    return false;
  }
  bool rollback = false;
  if (last_unwrapped_ != 0) {
    const int64_t ts_diff = static_cast<int64_t>(current_unwrapped_ - last_unwrapped_);
    const int16_t seq_diff = static_cast<int16_t>(static_cast<uint16_t>(frame.seq_number - last_seq_));
    const bool ts_newer = ts_diff >= 0;
    bool seq_newer = seq_diff >= 0;
    if (static_cast<uint16_t>(frame.seq_number - last_seq_) == 0x8000u) seq_newer = frame.seq_number > last_seq_;
    if (ts_newer != seq_newer) {
      ZOC_LOGE("%s seq or timestamp rollback: ts[%llu|%llu|%lld] seq[%u|%u|%d]", kRTCAudioJitterBufferTag,
               static_cast<unsigned long long>(current_unwrapped_), static_cast<unsigned long long>(last_unwrapped_),
               static_cast<long long>(ts_diff), static_cast<unsigned>(frame.seq_number),
               static_cast<unsigned>(last_seq_), static_cast<int>(seq_diff));
      rollback = true;
    }
  }
  last_unwrapped_ = current_unwrapped_;
  last_timestamp_ms_ = frame.timestamp_ms;
  last_seq_ = frame.seq_number;
  return rollback;
}

bool RTCAudioJitterBuffer::ParseUlvoHeader(AudioFrame& frame) {
  if (!parser_) parser_ = std::make_unique<audio::ZoCUlvoParser>(packet_buffer_.get());
  if (auto statistics = statistics_.lock()) statistics->AddReceivedPacket(frame);
  if (parser_->ParsePacket(&frame) != 0) {
    ZOC_LOGD("%s ulvo_parser_ parse audio failed! seq[%u] frameLenInMs[%u] frameType[%d]", kRTCAudioJitterBufferTag,
             static_cast<unsigned>(frame.seq_number), static_cast<unsigned>(frame.frame_size_ms), frame.frame_type);
    return false;
  }
  const bool selected = frame.frame_type == kAudioFrameMedia ? selector_->UpdateStreamEnergy(user_id_, frame.energy)
                                                              : selector_->IsStreamSelected(user_id_);
  if (selected != selected_) {
    ResetInternal();
    selected_ = selected;
  }
  if (!selected_) return false;
  return !CheckEOS(frame);
}

bool RTCAudioJitterBuffer::CheckEOS(const AudioFrame& frame) {
  const bool newer = current_unwrapped_ != last_eos_timestamp_ && IsNewer64(current_unwrapped_, last_eos_timestamp_);
  if (frame.frame_type == kAudioFrameEos) {
    if (newer) {
      last_eos_timestamp_ = current_unwrapped_;
      if (!eos_mode_) {
        eos_mode_ = true;
        if (auto statistics = statistics_.lock()) statistics->Reset();
        // An ended stream must not keep its place in a limited selection.
        selector_->OnEndOfStream(user_id_);
        ZOC_LOGI("%s first receive eos, enter into eos mode! seq[%u] timeStampInMs[%u]", kRTCAudioJitterBufferTag,
                 static_cast<unsigned>(frame.seq_number), frame.timestamp_ms);
      }
    }
    return true;
  }
  if (!eos_mode_) return false;
  if (!newer) return true;
  ResetInternal();
  eos_mode_ = false;
  ZOC_LOGI("%s receive data, go out of eos mode! seq[%u] timeStampInMs[%u]", kRTCAudioJitterBufferTag,
           static_cast<unsigned>(frame.seq_number), frame.timestamp_ms);
  return false;
}

bool RTCAudioJitterBuffer::CheckDecoder(AudioFrame& frame) {
  if (frame.has_ulvo_header && (frame.frame_type == 1 || frame.frame_type == 3) && frame.sample_rate != 0 &&
      frame.channels != 0 && (frame.sample_rate != sample_rate_ || frame.channels != channels_)) {
    decoder_.reset();
    ResetInternal();
  }
  if (!decoder_) {
    codec_format_ = frame.codec_format;
    decoder_ = audio::AudioDecoderFactory::CreateDecoder(codec_format_, hardware_decoder_);
    if (!decoder_) return false;
  }
  if (!decoder_->Init(frame)) return false;
  if (frame.sample_rate != 0 && frame.channels != 0 && frame.frame_size_ms != 0) {
    return CheckAndSaveAudioInfo(frame.sample_rate, frame.channels, frame.frame_size_ms);
  }
  return true;
}

bool RTCAudioJitterBuffer::CheckAndSaveAudioInfo(int32_t sample_rate, int32_t channels, int32_t frame_len_ms) {
  // The header's rate table binds streams that carry the header; a stream
  // without it (an AAC relay at 44.1 kHz) is checked against what it can be
  // decoded at, and is resampled onto the 48 kHz timeline.
  const bool rate_ok = flag_local_numbering_ ? IsDecodableRate(sample_rate) : IsHeaderRate(sample_rate);
  if (!SaveStreamFormat(sample_rate, channels, rate_ok, &sample_rate_, &channels_)) return false;
  if (frame_len_ms != frame_len_ms_) {
    ZOC_LOGW("%s frame_len_in_ms changed old[%d] new[%d]", kRTCAudioJitterBufferTag, frame_len_ms_, frame_len_ms);
    frame_len_ms_ = frame_len_ms;
  }
  if (auto statistics = statistics_.lock()) {
    statistics->SetSampleRate(sample_rate);
    statistics->SetChannels(channels);
    statistics->SetCodecType(frame_len_ms);
  }
  return true;
}

void RTCAudioJitterBuffer::EnableNack() {
  // A packet is missing as soon as a later one has come. Waiting for more
  // (a guard against reordering) put 40 ms before every request, on top of
  // the request round, which then seldom came back before the packet's turn
  // to play; a packet that was only late costs one needless small resend.
  nack_ = NackTracker::Create(0);
  nack_stopwatch_ = tick_timer_.GetNewStopwatch();
  nack_->UpdateSampleRate(sample_rate_);
  if (frame_len_ms_ >= 1) nack_->SetMaxNackListSize(static_cast<size_t>(EffectiveMaxCache() / frame_len_ms_));
}

void RTCAudioJitterBuffer::InsertPacketInternal(AudioFrame& frame) {
  if (!nack_decided_) {
    nack_decided_ = true;
    if (flag_nack_) {
      EnableNack();
    } else {
      nack_.reset();
    }
  }
  // Packet timestamps count samples at the stream's rate; the cycle runs on
  // the 48000 Hz timeline for rates it does not run natively, so those are
  // scaled. Locally numbered streams already count on the timeline.
  const int32_t timeline = flag_local_numbering_ ? sample_rate_ : TimelineRate();
  if (!scaler_initialised_ || (!first_packet_received_ && scaler_timeline_rate_ != timeline)) {
    scaler_initialised_ = true;
    scaler_timeline_rate_ = timeline;
    timestamp_scaler_.Reset();
    timestamp_scaler_.SetCodec(codec_format_);
    timestamp_scaler_.SetRates(timeline, sample_rate_);
  }
  if (flag_local_numbering_) {
    frame.sample_rate = sample_rate_;
    frame.channels = channels_;
    frame.seq_number = local_seq_++;
    frame.timestamp_sample = local_timestamp_;
    local_timestamp_ += static_cast<uint32_t>(GetFrameSamples());
  }
  if (!flag_parser_routing_) {
    InsertPacket(frame);
  } else {
    if (frame.frame_type != kAudioFrameFec) InsertPacket(frame);
    parser_->TryRecoverPackets(&frame);
    for (auto& rebuilt : parser_->GetRecoveredPackets()) InsertPacket(*rebuilt);
    parser_->ClearRecoveredPackets();
    if (auto statistics = statistics_.lock()) statistics->SetValue10204(parser_->GetFecRatio());
  }
  UpdateJitterInfo();
}

int32_t RTCAudioJitterBuffer::PacketDurationMs() const {
  if (codec_format_ == kAudioCodecAac) return sample_rate_ == 0 ? 21 : 1024000 / sample_rate_;
  return 20;
}

void RTCAudioJitterBuffer::UpdateJitterInfo() {
  buffered_ms_.store(static_cast<uint32_t>(packet_buffer_->GetDurationMsInBuffer()));
  target_delay_ms_.store(static_cast<uint32_t>(TargetLevelMs()));
}

int32_t RTCAudioJitterBuffer::GetFrameSamples() const {
  // Opus at a rate the cycle does not run natively is resampled to 48000 Hz,
  // so its frames are counted on that timeline.
  if (codec_format_ == kAudioCodecOpus) return sample_rate_ == 0 ? 960 : TimelineRate() * 20 / 1000;
  if (codec_format_ == kAudioCodecAac) {
    if (sample_rate_ == 0) return 1024;
    if (sample_rate_ == 8000 || sample_rate_ == 16000 || sample_rate_ == 32000 || sample_rate_ == 48000) {
      const int32_t n = decoder_ ? decoder_->GetSamplesPerFrame() : 0;
      return n > 0 ? n : 1024;
    }
    return 49152000 / sample_rate_ + (48000 % sample_rate_ != 0 ? 1 : 0);
  }
  return 960;
}

void RTCAudioJitterBuffer::InsertPacket(const AudioFrame& frame) {
  if (nack_) nack_->UpdateLastReceivedPacket(frame.seq_number, frame.timestamp_sample);
  auto packet = Packet::FromFrame(frame);
  packet->priority = frame.frame_type == kAudioFrameMedia ? kPacketPriorityMedia : kPriorityOther;
  timestamp_scaler_.ToInternal(packet.get());
  const uint32_t packet_ts = packet->timestamp();
  const int32_t timeline_rate = TimelineRate();
  if (!first_packet_received_) {
    packet_buffer_->Flush();
    if (packet_ts >= timestamp_) {
      sync_buffer_->IncreaseEndTimestamp(packet_ts - timestamp_);
    } else {
      sync_buffer_->set_end_timestamp(packet_ts);
    }
    timestamp_ = packet_ts;
    if (auto statistics = statistics_.lock()) statistics->Reset();
    decision_logic_->set_packet_length_samples(static_cast<size_t>(GetFrameSamples()));
    delay_manager_->SetPacketAudioLength(PacketDurationMs());
    new_codec_ = true;
    first_packet_received_ = true;
  }
  packet_buffer_->SetAudioInfo(frame.sample_rate, timeline_rate, GetFrameSamples());
  int32_t span = 0;
  const bool redundancy = parser_ != nullptr && parser_->CheckInbandFec(frame, &span);
  if (redundancy && span >= 100) InsertRedundancyPlaceholders(*packet, span / 100);
  packet->redundancy = redundancy;
  if (auto statistics = statistics_.lock()) statistics->SetInbandFecDecoding(redundancy);
  if (!audio_info_logged_) {
    audio_info_logged_ = true;
    ZOC_LOGI("RTCAudioJitterBuffer sample_rate:%d channels:%d inbandfec_enabled:%d", frame.sample_rate,
             frame.channels, redundancy ? 1 : 0);
  }
  const int32_t dropped = packet_buffer_->InsertPacket(std::move(packet));
  if (dropped > 0) {
    if (auto statistics = statistics_.lock()) statistics->AddValue10205(dropped);
  }
  inserted_timestamp_ms_.store(frame.timestamp_ms);
  const int64_t expire = delay_manager_->GetExpireWindow();
  const uint32_t horizon = packet_ts + static_cast<uint32_t>(expire * timeline_rate / 1000);
  // The delay statistics count packets: they get the packet's own sequence
  // number. The internal one counts 2 ms steps, which would make every 10 ms
  // of arrival jitter look like several packets of delay.
  // A repair (a copy sent again, a packet rebuilt from parity) comes as late
  // as its loss made it: that is not the stream's arrival jitter. The least
  // delay already holds a resend round (the loss target, the cache floor);
  // taken as a delay peak as well, every late copy would raise the target by
  // its own lateness on top of that, for all the packets after it.
  const bool repair = frame.frame_type == kAudioFrameMediaLike || frame.frame_type == kAudioFrameFec;
  if (!new_codec_ && !repair && IsNewer32(horizon, timestamp_)) {
    delay_manager_->Update(frame.seq_number, packet_ts, timeline_rate);
  }
}

void RTCAudioJitterBuffer::InsertRedundancyPlaceholders(const Packet& packet, int32_t count) {
  const auto frame_samples = static_cast<uint32_t>(GetFrameSamples());
  // Internal sequence numbers count 2 ms steps.
  const auto seq_step = static_cast<uint16_t>(GetFrameSamples() * 500 / std::max(TimelineRate(), 1));
  for (int32_t k = count; k >= 1; --k) {
    auto placeholder = std::make_unique<Packet>();
    placeholder->frame.CopyInfoFrom(packet.frame);
    placeholder->frame.seq_number = static_cast<uint16_t>(packet.frame.seq_number - k);
    placeholder->frame.timestamp_sample = packet.timestamp() - static_cast<uint32_t>(k) * frame_samples;
    placeholder->internal_sequence_number = static_cast<uint16_t>(packet.internal_sequence_number - k * seq_step);
    // No bytes, but the size of the frame it stands for: that is what tells a
    // placeholder from an empty packet.
    placeholder->nominal_payload_size =
        packet.nominal_payload_size != 0 ? packet.nominal_payload_size : static_cast<uint32_t>(packet.payload.size());
    placeholder->priority = kPacketPriorityPlaceholder;
    placeholder->redundancy = true;
    placeholder->ViewPayload();
    packet_buffer_->InsertPacket(std::move(placeholder));
  }
}

int32_t RTCAudioJitterBuffer::TimelineRate() const { return IsNativeRate(sample_rate_) ? sample_rate_ : 48000; }

void RTCAudioJitterBuffer::ResetInternal() {
  first_packet_received_ = false;
  selected_ = true;
  // Only streams with the packet header have packets to re-parse; a parser
  // over a header-less stream would refuse every packet at decoding.
  parser_ = flag_parser_routing_ ? std::make_unique<audio::ZoCUlvoParser>(packet_buffer_.get()) : nullptr;
}


void RTCAudioJitterBuffer::ConfigureRate(int32_t rate, int32_t channels) {
  const size_t ch = static_cast<size_t>(channels < 1 ? 1 : channels);
  // PCM kept from the old format would be read as the new one.
  if (rate != configured_rate_ || static_cast<int32_t>(ch) != configured_channels_) {
    store_.clear();
    store_offset_ = 0;
  }
  fs_mult_ = rate / 8000;
  configured_rate_ = rate;
  configured_channels_ = static_cast<int32_t>(ch);
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  block_bytes_ = static_cast<size_t>(rate) * ch / 50;
  store_.reserve(block_bytes_);
  last_mode_ = 0;
  mute_factors_.assign(ch, 16384);
  // The sync buffer is made once per layout, with room for the largest block
  // a cycle appends: grown on a cycle, it would be copied into fresh memory
  // whose first touch costs that cycle a page fault every 4 KB. A first
  // decoded packet that keeps the layout finds it flushed, as good as new.
  const size_t sync_length = static_cast<size_t>(8640 * fs_mult_);
  if (sync_buffer_ && sync_buffer_->Channels() == ch && sync_buffer_->Size() == sync_length) {
    sync_buffer_->Flush();
    algorithm_buffer_->Clear();
  } else {
    algorithm_buffer_ = std::make_unique<AudioMultiVector>(ch);
    algorithm_buffer_->ReserveCapacity(kMaxCycleBlock);
    sync_buffer_ = std::make_unique<SyncBuffer>(ch, sync_length);
    sync_buffer_->ReserveCapacity(sync_length + kMaxCycleBlock);
  }
  background_noise_ = std::make_unique<BackgroundNoise>(ch);
  background_noise_->set_mode(BackgroundNoise::kBgnOff);
  random_vector_.Reset();
  expand_ = ExpandFactory().Create(background_noise_.get(), sync_buffer_.get(), &random_vector_, rate, ch);
  merge_ = std::make_unique<Merge>(rate, ch, expand_.get(), sync_buffer_.get());
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  normal_ = std::make_unique<Normal>(rate, background_noise_.get(), expand_.get());
  accelerate_ = AccelerateFactory().Create(rate, ch, *background_noise_);
  preemptive_expand_ = PreemptiveExpandFactory().Create(rate, ch, *background_noise_, expand_->overlap_length());
  if (decoded_buffer_.size() < kMaxDecodedPerChannel * ch) decoded_buffer_.assign(kMaxDecodedPerChannel * ch, 0);
  // The time stretches' input: decoded audio and what they borrow from the
  // sync buffer, written through once so a cycle finds its pages in place.
  if (stretch_input_.capacity() < kMaxCycleBlock * ch) {
    stretch_input_.assign(kMaxCycleBlock * ch, 0);
    stretch_input_.clear();
  }
  if (!decision_logic_) {
    decision_logic_ = DecisionLogic::Create(rate, output_size_samples_, 0, packet_buffer_.get(), delay_manager_.get(),
                                            &buffer_level_filter_, &tick_timer_);
  }
  decision_logic_->SetSampleRate(rate, output_size_samples_);
}

int32_t RTCAudioJitterBuffer::GetAudioFrame(AudioFrame& frame, const FrameCallback& callback) {
  if (frame.frame_size_ms < 1) return 0;
  std::shared_ptr<QumoRemoteAudioEventCallback> notify;
  std::string user_id;
  int32_t got = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto statistics = statistics_.lock();
    if (eos_mode_ || (packet_buffer_->GetDurationMsInBuffer() == 0 && !selector_->IsStreamSelected(user_id_))) {
      if (statistics) {
        statistics->RTCBlockCalculate(false, true, true);
        statistics->SetSpeedState(0);
      }
      return 0;
    }
    if (statistics) {
      statistics->RTCBlockCalculate(packet_buffer_->Empty(), level_tracker_.IsLowLevel(), level_tracker_.IsSilent());
    }
    // Sized and labelled with the rate the cycle runs at, which for a stream
    // at a rate it does not run natively is 48000 Hz, not the stream's.
    int32_t rate = configured_rate_;
    int32_t channels = configured_channels_;
    int32_t wanted = frame.frame_size_ms * rate * channels * 2 / 1000;
    if (wanted <= 0 || !work_frame_.Reserve(wanted)) return 0;
    work_frame_.data_size = FillFromNetEq(work_frame_.buffer, wanted);
    if (configured_rate_ != rate || configured_channels_ != channels) {
      // A new stream format took effect inside this pull: what was filled
      // mixes two formats. The pull is made again in the new one, so that
      // its size and its label agree.
      rate = configured_rate_;
      channels = configured_channels_;
      wanted = frame.frame_size_ms * rate * channels * 2 / 1000;
      if (wanted <= 0 || !work_frame_.Reserve(wanted)) return 0;
      work_frame_.data_size = FillFromNetEq(work_frame_.buffer, wanted);
    }
    work_frame_.sample_rate = configured_rate_;
    work_frame_.channels = configured_channels_;
    work_frame_.bits = 16;
    work_frame_.codec_format = kAudioCodecPcm;
    work_frame_.frame_size_ms = frame.frame_size_ms;
    work_frame_.samples_per_channel = work_frame_.data_size / (2 * configured_channels_);
    work_frame_.timestamp_ms = decoded_timestamp_ms_.load();
    track_->WriteData(&work_frame_);
    buffered_ms_.store(static_cast<uint32_t>(packet_buffer_->GetDurationMsInBuffer()));
    got = track_->UnsafeRead(frame);
    frame.codec_format = kAudioCodecPcm;
    frame.timestamp_ms = decoded_timestamp_ms_.load();
    data_callbacker_.OnFrame(frame);
    if (callback) callback(frame);
    if (statistics) {
      statistics->AddCacheSample(static_cast<int32_t>(buffered_ms_.load()));
      statistics->AddDelaySample(network_delay_ms_.load());
      statistics->SetValue10109(TargetLevelMs());
      statistics->AddTargetDelaySample(delay_manager_->LimitedTargetLevel() >> 8);
      statistics->SetSpeedState(track_->GetEnergy() & 0xffff);
    }
    if (got >= 1 && first_frame_pending_) {
      first_frame_pending_ = false;
      notify = event_callback_.lock();
      user_id = user_id_;
    }
  }
  // Called without the lock: the listener may call back into the buffer.
  if (notify) notify->OnFirstAudioFrame(user_id);
  return got;
}

int32_t RTCAudioJitterBuffer::TargetLevelMs() const {
  return (delay_manager_->LimitedTargetLevel() >> 8) * PacketDurationMs();
}

void RTCAudioJitterBuffer::UpdateNetworkDelay(uint32_t timestamp_ms) {
  const int64_t now = zof_pts_to_server_day_ms(static_cast<uint32_t>(generatePts_ms()));
  const int64_t stamp = static_cast<int32_t>(timestamp_ms);
  int64_t d = now - stamp;
  constexpr int64_t kDayMs = 86400000;
  if (now <= stamp) d = std::max(now + kDayMs, stamp) - stamp;
  if (d >= kDayMs + 1) d -= kDayMs;
  if (d >= 1 && d <= 29999) network_delay_ms_.store(static_cast<int32_t>(d + 20));
}

int32_t RTCAudioJitterBuffer::FillFromNetEq(uint8_t* destination, int32_t n) {
  size_t need = static_cast<size_t>(n);
  size_t written = 0;
  while (need > store_.size() - store_offset_) {
    const size_t held = store_.size() - store_offset_;
    if (held > 0) std::memcpy(destination + written, store_.data() + store_offset_, held);
    written += held;
    need -= held;
    store_.clear();
    store_offset_ = 0;
    // Every cycle starts from a new block; the one kept for it is only
    // overwritten, never allocated on the playout thread.
    block_ = NetEQAudioFrame{};
    RunCycle(&block_);
    const auto* pcm = reinterpret_cast<const uint8_t*>(block_.view());
    store_.insert(store_.end(), pcm, pcm + block_bytes_);
    if (store_.empty()) return 0;
  }
  if (need > 0) std::memcpy(destination + written, store_.data() + store_offset_, need);
  store_offset_ += need;
  return n;
}

int32_t RTCAudioJitterBuffer::RunCycle(NetEQAudioFrame* block) {
  ++cycles_;
  tick_timer_.Increment();
  if (nack_ && nack_stopwatch_->ElapsedMs() >= 20) {
    nack_list_ = nack_->GetNackList(smoothed_rtt_ms_);
    nack_stopwatch_ = tick_timer_.GetNewStopwatch();
    if (!nack_list_.empty()) {
      if (auto callback = event_callback_.lock()) callback->OnNackList(user_id_, nack_list_);
      if (auto statistics = statistics_.lock()) statistics->AddLostSequences(nack_list_);
    }
  }
  if (expand_->Muted() && packet_buffer_->Empty()) {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    block->sample_rate_hz = configured_rate_;
    block->samples_per_channel = output_size_samples_;
    block->num_channels = sync_buffer_->Channels();
    block->muted = true;
    return 0;
  }
  Operations operation = kUndefined;
  PacketList packets;
  const int32_t choose = ChooseOperation(&operation, &packets);
  if (choose != 0) {
    last_mode_ = kModeError;
    return choose;
  }
  const bool had_packets = !packets.empty();
  int32_t length = 0;
  int32_t speech_type = 1;
  const int32_t decode = DecodePackets(&packets, &operation, &length, &speech_type);
  if (had_packets && (decode != 0 || length == 0)) return decode;
  vad_.Update(decoded_buffer_.data(), static_cast<size_t>(length), speech_type, false, configured_rate_);
  if (auto statistics = statistics_.lock()) statistics->AddQualitySample(operation);
  algorithm_buffer_->Clear();
  int32_t op_code = 0;
  switch (operation) {
    case kExpand: {
      const int32_t r = ApplyExpand();
      if (r < 0) return r;
      break;
    }
    case kMerge:
      if (length > 0) {
        merge_->Process(decoded_buffer_.data(), static_cast<size_t>(length), mute_factors_.data(),
                        algorithm_buffer_.get());
        last_mode_ = 2;
        expand_->Reset();
      }
      break;
    case kAccelerate:
    case kFastAccelerate:
      op_code = ApplyAccelerate(decoded_buffer_.data(), static_cast<size_t>(length), false);
      break;
    case kPreemptiveExpand:
      op_code = ApplyPreemptiveExpand(decoded_buffer_.data(), static_cast<size_t>(length));
      break;
    case kNormal:
      if (length > 0) {
        normal_->Process(decoded_buffer_.data(), static_cast<size_t>(length), last_mode_, mute_factors_.data(),
                         algorithm_buffer_.get());
        last_mode_ = 0;
      }
      break;
    default:
      last_mode_ = kModeError;
      return 10;
  }
  sync_buffer_->PushBack(*algorithm_buffer_);
  size_t n = output_size_samples_;
  const size_t ch = sync_buffer_->Channels();
  if (n * ch > 3840) n = 3840 / ch;
  sync_buffer_->GetNextAudioInterleaved(n, block);
  block->sample_rate_hz = configured_rate_;
  if (sync_buffer_->FutureLength() < expand_->overlap_length()) {
    sync_buffer_->set_next_index(sync_buffer_->next_index() - (expand_->overlap_length() - sync_buffer_->FutureLength()));
  }
  if (block->samples_per_channel != output_size_samples_) {
    block->muted = true;
    return 13;
  }
  if (last_mode_ == 0 || last_mode_ == 5 || last_mode_ == 8) background_noise_->Update(*sync_buffer_, vad_);
  if (last_mode_ != kModeExpand) {
    const uint32_t t = sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
    if (static_cast<int32_t>(t - playout_timestamp_) > 0) playout_timestamp_ = t;
  } else {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  }
  block->timestamp = first_packet_received_
                         ? timestamp_scaler_.ToExternal(playout_timestamp_) - static_cast<uint32_t>(block->samples_per_channel)
                         : 0;
  return decode != 0 ? decode : op_code;
}

int32_t RTCAudioJitterBuffer::ChooseOperation(Operations* operation, PacketList* packets) {
  *operation = kUndefined;
  uint32_t end = sync_buffer_->end_timestamp();
  if (!new_codec_) {
    const size_t before = packet_buffer_->NumPacketsInBuffer();
    packet_buffer_->DiscardOldPackets(end, static_cast<uint32_t>(5 * configured_rate_));
    const size_t discarded = before - packet_buffer_->NumPacketsInBuffer();
    if (discarded > 0) {
      if (auto statistics = statistics_.lock()) statistics->AddValue10205(static_cast<int32_t>(discarded));
    }
  }
  const Packet* next = packet_buffer_->PeekNextPacket();
  const size_t future = sync_buffer_->FutureLength();
  const int32_t samples_left =
      static_cast<int32_t>(future) - static_cast<int32_t>(expand_->overlap_length());
  if (last_mode_ == 3 || last_mode_ == 4 || last_mode_ == 6 || last_mode_ == 7) {
    decision_logic_->add_sample_memory(-(samples_left + static_cast<int32_t>(output_size_samples_)));
  }
  *operation = decision_logic_->GetDecision(*sync_buffer_, *expand_, decoder_frame_length_, next, last_mode_);
  if (*operation != kMerge && *operation != kAccelerate && *operation != kFastAccelerate &&
      *operation != kPreemptiveExpand && samples_left >= static_cast<int32_t>(output_size_samples_)) {
    *operation = kNormal;
    return 0;
  }
  decision_logic_->ExpandDecision(*operation);
  if (new_codec_ || *operation == kUndefined) {
    if (next == nullptr) return -1;
    timestamp_ = next->timestamp();
    *operation = kNormal;
    sync_buffer_->IncreaseEndTimestamp(timestamp_ - end);
    end = timestamp_;
    new_codec_ = false;
    decision_logic_->SoftReset();
    buffer_level_filter_.Reset();
    delay_manager_->Reset();
    const bool native = sample_rate_ == 8000 || sample_rate_ == 16000 || sample_rate_ == 32000 || sample_rate_ == 48000;
    const uint32_t keep_end = sync_buffer_->end_timestamp();
    ConfigureRate(native ? sample_rate_ : 48000, channels_);
    sync_buffer_->set_end_timestamp(keep_end);
    decision_logic_->set_packet_length_samples(static_cast<size_t>(GetFrameSamples()));
    delay_manager_->SetPacketAudioLength(PacketDurationMs());
  }
  size_t required = output_size_samples_;
  const int32_t s10 = 80 * fs_mult_, s20 = 160 * fs_mult_, s30 = 240 * fs_mult_;
  const int32_t frame_len = static_cast<int32_t>(decoder_frame_length_);
  switch (*operation) {
    case kExpand:
      timestamp_ = end;
      return 0;
    case kMerge:
      required = std::max(required, merge_->RequiredFutureSamples());
      break;
    case kAccelerate:
    case kFastAccelerate:
      if (samples_left >= s30) {
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      }
      if (samples_left >= s10 && frame_len >= s30) {
        *operation = kNormal;
        return 0;
      }
      if (samples_left < s20 && frame_len < s30) {
        required = 2 * output_size_samples_;
        *operation = kNormal;
      }
      break;
    case kPreemptiveExpand:
      if (samples_left >= s30 || (samples_left >= s10 && frame_len >= s30)) {
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      }
      if (samples_left < s20 && frame_len < s30) required = 2 * output_size_samples_;
      break;
    default:
      break;
  }
  if (next != nullptr) sync_buffer_->IncreaseEndTimestamp(next->timestamp() - end);
  const int32_t extracted = ExtractPackets(required, packets);
  if (extracted < 0) return 16;
  if (auto statistics = statistics_.lock()) statistics->ExtractPackets(*packets);
  if (*operation == kAccelerate || *operation == kFastAccelerate || *operation == kPreemptiveExpand) {
    decision_logic_->set_sample_memory(samples_left + extracted);
    decision_logic_->set_prev_time_scale(true);
    if (*operation != kPreemptiveExpand && samples_left + extracted < s30) *operation = kNormal;
  }
  return 0;
}

int32_t RTCAudioJitterBuffer::ExtractPackets(size_t required_samples, PacketList* packets) {
  const Packet* peek = packet_buffer_->PeekNextPacket();
  if (peek == nullptr) return -1;
  const uint32_t first = peek->timestamp();
  timestamp_ = first;
  int32_t extracted = 0;
  bool first_packet = true;
  while (true) {
    std::unique_ptr<Packet> packet = packet_buffer_->GetNextPacket();
    if (!packet || (packet->payload.size() == 0 && packet->nominal_payload_size == 0)) return -1;
    if (first_packet) {
      first_packet = false;
      // The tracker counts in the stream's own timestamps, as it receives them.
      if (nack_) nack_->UpdateLastDecodedPacket(packet->frame.seq_number, timestamp_scaler_.ToExternal(packet->timestamp()));
      prev_seq_ = packet->frame.seq_number;
      prev_codec_ = packet->frame.codec_format;
      prev_timestamp_ = packet->timestamp();
    }
    extracted = static_cast<int32_t>(packet->timestamp() - first + decoder_frame_length_);
    bool keep = true;
    if (parser_) {
      // The re-parse only finds the codec payload; the record keeps its own
      // information (a redundant copy stands for an earlier frame than the
      // packet that carries it, and timestamps are internal by now).
      AudioFrame info;
      info.CopyInfoFrom(packet->frame);
      const int32_t result = parser_->ParseMediaPacketWithPayload(*packet);
      packet->frame.CopyInfoFrom(info);
      if (result != 0) {
        static std::atomic<int> failures{0};
        if (failures.fetch_add(1) < 10) ZOC_LOGE("ParseUlvoAudio failed, result: %d", result);
        keep = false;
      }
    }
    if (keep) {
      decoded_timestamp_ms_.store(packet->frame.timestamp_ms);
      packets->push_back(std::move(packet));
    }
    const Packet* nxt = packet_buffer_->PeekNextPacket();
    if (static_cast<size_t>(extracted) >= required_samples || nxt == nullptr) break;
    bool continues = false;
    if (nxt->frame.codec_format == prev_codec_) {
      continues = nxt->frame.seq_number == static_cast<uint16_t>(prev_seq_ + 1) ||
                  (nxt->frame.seq_number == prev_seq_ &&
                   nxt->timestamp() == prev_timestamp_ + static_cast<uint32_t>(decoder_frame_length_));
      prev_seq_ = nxt->frame.seq_number;
      prev_timestamp_ = nxt->timestamp();
    }
    if (!continues) break;
    timestamp_ = nxt->timestamp();
  }
  return extracted;
}

int32_t RTCAudioJitterBuffer::DecodePackets(PacketList* packets, Operations* operation, int32_t* length,
                                            int32_t* speech_type) {
  *speech_type = 1;
  if (!packets->empty() && !decoder_) {
    packets->clear();
    return 3;
  }
  *length = 0;
  const int32_t result = DecodeEach(packets, length);
  const uint32_t decoder_channels = static_cast<uint32_t>(sync_buffer_->Channels());
  if (*length < 0) {
    *length = 0;
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
    *operation = kExpand;
  }
  if (*speech_type != 2) sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(*length) / decoder_channels);
  return result;
}

int32_t RTCAudioJitterBuffer::DecodeEach(PacketList* packets, int32_t* length) {
  const size_t ch = sync_buffer_->Channels();
  const auto statistics = statistics_.lock();
  const auto hook = codec_data_hook_.lock();
  while (!packets->empty()) {
    Packet& packet = *packets->front();
    packet.frame.has_ulvo_header = true;
    AudioFrame out;
    CopyAudioFrameInfo(packet.frame, out);
    // The application may rewrite the encoded bytes before they are decoded.
    ZoCopyOnWriteBuffer rewritten;
    AudioFrame hooked;
    const AudioFrame* input = &packet.frame;
    if (hook && packet.frame.buffer != nullptr && packet.frame.data_size > 0) {
      rewritten.SetData(packet.frame.buffer, static_cast<size_t>(packet.frame.data_size));
      if (hook->OnRemoteAudioData(rewritten, codec_data_user_id_)) {
        hooked.CopyInfoFrom(packet.frame);
        // Viewed, not written: the decoder only reads its input.
        hooked.SetBuffer(const_cast<uint8_t*>(rewritten.cdata()), static_cast<int32_t>(rewritten.size()), false);
        input = &hooked;
      }
    }
    if (statistics) statistics->AddDecodedFrame(packet.frame.seq_number, packet.decode_mode);
    const bool ok = decoder_->DoDecode(*input, out, packet.decode_mode);
    UpdateNetworkDelay(input->timestamp_ms);
    packets->pop_front();
    if (!ok) {
      ReleaseDecoded(out);
      *length = -1;
      packets->clear();
      return 0;
    }
    // Decoded audio at a rate the cycle does not run natively is brought to
    // the rate it runs at.
    AudioFrame resampled;
    const AudioFrame* decoded = &out;
    if (out.buffer != nullptr && out.data_size > 0 && !IsNativeRate(out.sample_rate) && out.sample_rate > 0) {
      const int32_t out_channels = out.channels > 0 ? out.channels : static_cast<int32_t>(ch);
      resampler_.SetFormat(out.sample_rate, out_channels, 48000, out_channels);
      out.channels = out_channels;
      out.bits = 16;
      resampler_.Process(&out, &resampled);
      resampled.CopyInfoFrom(out);
      resampled.sample_rate = 48000;
      FitToFrame(resampled, out_channels);
      decoded = &resampled;
    }
    // Decoded output that does not match the configured layout is not mixed
    // in as if it did: mono is spread over both channels.
    const int16_t* pcm = reinterpret_cast<const int16_t*>(decoded->buffer);
    const size_t in_samples = decoded->buffer != nullptr ? static_cast<size_t>(decoded->data_size / 2) : 0;
    const size_t out_channels = decoded->channels > 0 ? static_cast<size_t>(decoded->channels) : ch;
    const size_t per_channel = in_samples / out_channels;
    const size_t samples = per_channel * ch;
    if (in_samples > 0) level_tracker_.Update(pcm, in_samples, zof_gettickcount());
    if (static_cast<size_t>(*length) + samples <= decoded_buffer_.size()) {
      int16_t* dst = decoded_buffer_.data() + *length;
      for (size_t i = 0; i < per_channel; ++i) {
        for (size_t c = 0; c < ch; ++c) dst[i * ch + c] = pcm[i * out_channels + (c < out_channels ? c : 0)];
      }
    }
    ReleaseDecoded(out);
    *length += static_cast<int32_t>(samples);
    if (per_channel > 0) decoder_frame_length_ = per_channel;
    if (static_cast<size_t>(*length) > decoded_buffer_.size()) {
      packets->clear();
      return 14;
    }
  }
  return 0;
}

void RTCAudioJitterBuffer::FitToFrame(AudioFrame& frame, int32_t channels) const {
  // A resampled frame is a fraction of a sample off the frame length the
  // timeline counts (1114.56 samples for 1024 at 44.1 kHz against 1115).
  // Left so, every frame would arrive a sample ahead of the audio before it
  // and be played through expand and merge; a sample repeated or dropped at
  // the end keeps the frames seamless.
  const int32_t want = GetFrameSamples();
  const int32_t have = frame.data_size / (2 * channels);
  if (have == want || std::abs(have - want) > 2 || have < 1) return;
  if (have < want && !frame.Reserve(want * 2 * channels)) return;
  auto* pcm = reinterpret_cast<int16_t*>(frame.buffer);
  for (int32_t i = have; i < want; ++i) {
    for (int32_t c = 0; c < channels; ++c) pcm[i * channels + c] = pcm[(have - 1) * channels + c];
  }
  frame.data_size = want * 2 * channels;
  frame.samples_per_channel = want;
}

void RTCAudioJitterBuffer::ReleaseDecoded(AudioFrame& out) {
  if (!out.is_buffer_malloc_by_self) return;
  uint8_t* taken = out.buffer;
  out.is_buffer_malloc_by_self = false;
  out.buffer = nullptr;
  decoder_->ReleaseBuffer(&taken);
}

int32_t RTCAudioJitterBuffer::ApplyExpand() {
  while (sync_buffer_->FutureLength() < expand_->overlap_length() + output_size_samples_) {
    algorithm_buffer_->Clear();
    const int r = expand_->Process(algorithm_buffer_.get());
    last_mode_ = kModeExpand;
    if (r < 0) return r;
    sync_buffer_->PushBack(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  return 0;
}

int32_t RTCAudioJitterBuffer::ApplyAccelerate(const int16_t* decoded, size_t length, bool fast) {
  const size_t ch = sync_buffer_->Channels();
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  std::vector<int16_t>& input = stretch_input_;
  input.clear();
  size_t borrowed = 0;
  if (length / ch < required) {
    borrowed = required - length / ch;
    input.resize(borrowed * ch);
    sync_buffer_->ReadInterleavedFromEnd(borrowed, input.data());
  }
  input.insert(input.end(), decoded, decoded + length);
  size_t change = 0;
  const auto r = accelerate_->Process(input.data(), input.size(), fast, algorithm_buffer_.get(), &change);
  if (r == TimeStretch::kError) {
    last_mode_ = 5;
    return 5;
  }
  last_mode_ = r == TimeStretch::kSuccess ? 3 : r == TimeStretch::kSuccessLowEnergy ? 4 : 5;
  if (borrowed > 0) {
    if (algorithm_buffer_->Size() >= borrowed) {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
      algorithm_buffer_->PopFront(borrowed);
    } else {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, algorithm_buffer_->Size(), sync_buffer_->Size() - borrowed);
      sync_buffer_->PushFrontZeros(borrowed - algorithm_buffer_->Size());
      algorithm_buffer_->Clear();
    }
  }
  expand_->Reset();
  return 0;
}

int32_t RTCAudioJitterBuffer::ApplyPreemptiveExpand(const int16_t* decoded, size_t length) {
  const size_t ch = sync_buffer_->Channels();
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  std::vector<int16_t>& input = stretch_input_;
  input.clear();
  size_t borrowed = 0;
  size_t old_borrowed = 0;
  if (length / ch < required) {
    borrowed = required - length / ch;
    const size_t future = sync_buffer_->FutureLength();
    old_borrowed = borrowed > future ? borrowed - future : 0;
    input.resize(borrowed * ch);
    sync_buffer_->ReadInterleavedFromEnd(borrowed, input.data());
  }
  input.insert(input.end(), decoded, decoded + length);
  size_t change = 0;
  const auto r = preemptive_expand_->Process(input.data(), input.size(), old_borrowed, algorithm_buffer_.get(), &change);
  if (r == TimeStretch::kError) {
    last_mode_ = 8;
    return 6;
  }
  last_mode_ = r == TimeStretch::kSuccess ? 6 : r == TimeStretch::kSuccessLowEnergy ? 7 : 8;
  if (borrowed > 0 && algorithm_buffer_->Size() >= borrowed) {
    sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
    algorithm_buffer_->PopFront(borrowed);
  }
  expand_->Reset();
  return 0;
}

}  // namespace zomirel

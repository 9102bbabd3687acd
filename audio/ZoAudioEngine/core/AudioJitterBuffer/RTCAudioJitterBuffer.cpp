#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {
constexpr const char* kTag = "AudioEngine:";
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
bool IsHeaderRate(int32_t rate) {
  for (uint8_t code = 0; code < 8; ++code) {
    if (audio::UlvoRateCodeToHz(code) == rate && rate != 0) return true;
  }
  return false;
}
}  // namespace

RTCAudioJitterBuffer::RTCAudioJitterBuffer(bool hardware_decoder)
    : hardware_decoder_(hardware_decoder), sync_buffer_(2, 8640 * 6) {
  peak_detector_ = std::make_unique<DelayPeakDetector>(&tick_timer_);
  delay_manager_ = std::make_unique<DelayManager>(static_cast<size_t>(EffectiveMaxCache() / 20), peak_detector_.get(),
                                                  &tick_timer_);
  delay_manager_->SetMaximumDelay(EffectiveMaxCache());
  delay_manager_->SetMinimumDelay(EffectiveMinCache());
  packet_buffer_ = std::make_unique<PacketBuffer>(static_cast<uint64_t>(EffectiveMaxCache()), &tick_timer_);
}

RTCAudioJitterBuffer::~RTCAudioJitterBuffer() = default;

void RTCAudioJitterBuffer::SetUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = user_id;
}

size_t RTCAudioJitterBuffer::NumPacketsInBuffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packet_buffer_->NumPacketsInBuffer();
}

void RTCAudioJitterBuffer::ResetStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetInternal();
}

int32_t RTCAudioJitterBuffer::InputPacket(std::unique_ptr<AudioFrame> frame) {
  if (!frame || frame->buffer == nullptr || frame->data_size == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AcceptPacket(*frame)) return 0;
  const int32_t size = frame->data_size;
  InsertPacketInternal(*frame);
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
      ZOC_LOGE("%s seq or timestamp rollback: ts[%llu|%llu|%lld] seq[%u|%u|%d]", kTag,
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
  if (parser_->ParsePacket(&frame) != 0) {
    ZOC_LOGD("%s ulvo_parser_ parse audio failed! seq[%u] frameLenInMs[%u] frameType[%d]", kTag,
             static_cast<unsigned>(frame.seq_number), static_cast<unsigned>(frame.frame_size_ms), frame.frame_type);
    return false;
  }
  // Stream selection by loudness belongs to the engine's selector; a buffer
  // without one plays every stream.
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
        ZOC_LOGI("%s first receive eos, enter into eos mode! seq[%u] timeStampInMs[%u]", kTag,
                 static_cast<unsigned>(frame.seq_number), frame.timestamp_ms);
      }
    }
    return true;
  }
  if (!eos_mode_) return false;
  if (!newer) return true;
  ResetInternal();
  eos_mode_ = false;
  ZOC_LOGI("%s receive data, go out of eos mode! seq[%u] timeStampInMs[%u]", kTag,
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
  if ((channels != 1 && channels != 2) || !IsHeaderRate(sample_rate)) {
    ZOC_LOGE("%s audio_data invalid, samplerate[%d], channel[%d]", kTag, sample_rate, channels);
    return false;
  }
  if (sample_rate != sample_rate_) {
    ZOC_LOGW("%s sample_rate changed old[%d] new[%d]", kTag, sample_rate_, sample_rate);
    sample_rate_ = sample_rate;
  }
  if (channels != channels_) {
    ZOC_LOGW("%s channels changed old[%d] new[%d]", kTag, channels_, channels);
    channels_ = channels;
  }
  if (frame_len_ms != frame_len_ms_) {
    ZOC_LOGW("%s frame_len_in_ms changed old[%d] new[%d]", kTag, frame_len_ms_, frame_len_ms);
    frame_len_ms_ = frame_len_ms;
  }
  return true;
}

void RTCAudioJitterBuffer::EnableNack() {
  nack_ = NackTracker::Create(2);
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
  if (!scaler_initialised_) {
    scaler_initialised_ = true;
    timestamp_scaler_.Reset();
    timestamp_scaler_.SetCodec(codec_format_);
    timestamp_scaler_.SetRates(sample_rate_, sample_rate_);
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
  }
  UpdateJitterInfo();
}

int32_t RTCAudioJitterBuffer::PacketDurationMs() const {
  if (codec_format_ == kAudioCodecAac) return sample_rate_ == 0 ? 21 : 1024000 / sample_rate_;
  return 20;
}

void RTCAudioJitterBuffer::UpdateJitterInfo() {
  buffered_ms_.store(static_cast<uint32_t>(packet_buffer_->GetDurationMsInBuffer()));
  target_delay_ms_.store(static_cast<uint32_t>((delay_manager_->LimitedTargetLevel() >> 8) * PacketDurationMs()));
}

int32_t RTCAudioJitterBuffer::GetFrameSamples() const {
  if (codec_format_ == kAudioCodecOpus) return sample_rate_ == 0 ? 960 : sample_rate_ * 20 / 1000;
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
  const uint16_t internal_seq = packet->internal_sequence_number;
  if (!first_packet_received_) {
    packet_buffer_->Flush();
    if (packet_ts >= timestamp_) {
      sync_buffer_.IncreaseEndTimestamp(packet_ts - timestamp_);
    } else {
      sync_buffer_.set_end_timestamp(packet_ts);
    }
    timestamp_ = packet_ts;
    delay_manager_->SetPacketAudioLength(PacketDurationMs());
    new_codec_ = true;
    first_packet_received_ = true;
  }
  packet_buffer_->SetAudioInfo(frame.sample_rate, sample_rate_, GetFrameSamples());
  if (!audio_info_logged_) {
    audio_info_logged_ = true;
    ZOC_LOGI("RTCAudioJitterBuffer sample_rate:%d channels:%d", frame.sample_rate, frame.channels);
  }
  packet_buffer_->InsertPacket(std::move(packet));
  inserted_timestamp_ms_.store(frame.timestamp_ms);
  const int64_t expire = delay_manager_->GetExpireWindow();
  const uint32_t horizon = packet_ts + static_cast<uint32_t>(expire * sample_rate_ / 1000);
  if (!new_codec_ && IsNewer32(horizon, timestamp_)) delay_manager_->Update(internal_seq, packet_ts, sample_rate_);
}

void RTCAudioJitterBuffer::ResetInternal() {
  first_packet_received_ = false;
  selected_ = true;
  parser_ = std::make_unique<audio::ZoCUlvoParser>(packet_buffer_.get());
}

}  // namespace zomirel

/*
 * Buffers PCM between a writer and a reader in a byte ring and hands it out in the rate and
 * channel count the reader asks for. WriteData stores whole frames and queues one timestamp for
 * each; the three read calls work out a block size in input bytes, then share ReadBlockLocked,
 * which converts, stamps and post-processes the block. Ring, input format and timestamp state are
 * guarded by one mutex, and methods ending in Locked expect it to be held. A change of input
 * format empties the ring, so its content has a single format at a time.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

constexpr const char* kTrackTag = "AudioEngine:AudioTrackBase";

// Ids of the tracks alive now; a new track skips every one of them, so that
// a mix keyed by id never has one track silently replace another.
struct TrackIdRegistry {
  std::mutex mutex;
  std::set<uint32_t> live;
  uint32_t next = 0;
};

TrackIdRegistry& TrackIds() {
  // Never deleted, so a track destroyed late during program exit can still release its id.
  static TrackIdRegistry* registry = new TrackIdRegistry();
  return *registry;
}

}  // namespace

uint32_t AudioTrackBase::AcquireTrackId() {
  TrackIdRegistry& ids = TrackIds();
  std::lock_guard<std::mutex> lock(ids.mutex);
  // At most one attempt per id. The counter keeps rising, so a released id is normally not handed
  // out again until the others have had their turn.
  for (uint32_t tries = 0; tries < kTrackIdModulo; ++tries) {
    const uint32_t id = ids.next++ % kTrackIdModulo;
    if (ids.live.insert(id).second) return id;
  }
  // Every id is taken: the track still works, it shares an id.
  const uint32_t id = ids.next++ % kTrackIdModulo;
  ZOC_LOGE("%s all %u track ids are in use, id %u is shared", kTrackTag, kTrackIdModulo, id);
  return id;
}

void AudioTrackBase::ReleaseTrackId(uint32_t id) {
  TrackIdRegistry& ids = TrackIds();
  std::lock_guard<std::mutex> lock(ids.mutex);
  ids.live.erase(id);
}

AudioTrackBase::AudioTrackBase(int32_t ring_bytes) : audio_track_id_(AcquireTrackId()) {
  // Without a positive size ring_ stays null; writes then return -1 and reads return 0.
  if (ring_bytes > 0) CreateRingBuffer(ring_bytes);
  ZOC_LOGI("%s audio_track_id_:%d ring_buffer_cnt:%d", kTrackTag, audio_track_id_, ring_bytes);
}

AudioTrackBase::~AudioTrackBase() {
  FreeRingBuffer();
  ReleaseTrackId(audio_track_id_);
}

void AudioTrackBase::CreateRingBuffer(int32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The element size is 1, so ring sizes, counts and positions are in bytes.
  int32_t result = ZoCWebRtc_CreateBuffer(&ring_, static_cast<size_t>(size), 1);
  if (result != 0) {
    ZOC_LOGE("%s create buffer failed. %d", kTrackTag, result);
    ring_ = nullptr;
    return;
  }
  // Cleared here rather than at the first write: the first touch of the
  // pages costs the thread that makes the track, not a real-time reader.
  result = ZoCWebRtc_InitBuffer(ring_);
  if (result != 0) ZOC_LOGE("%s init buffer failed. %d", kTrackTag, result);
}

void AudioTrackBase::FreeRingBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) return;
  if (ZoCWebRtc_FreeBuffer(ring_) != 0) ZOC_LOGE("%s ZoCWebRtc_FreeBuffer err!", kTrackTag);
  ring_ = nullptr;
}

// Forgets the queue and the position within it, but leaves last_timestamp_ alone so that stamps
// keep rising after a format change or a resize. Only Reset clears that one too.
void AudioTrackBase::ClearTimestampsLocked() {
  timestamps_.clear();
  base_timestamp_ = 0;
  delivered_bytes_ = 0;
  unread_bytes_ = 0;
}

// Returns -1 for a null frame or an unusable ring, 0 when the frame is empty or does not fit, else
// the bytes stored. A frame goes in whole or not at all, which keeps one queued timestamp per
// stored frame.
int32_t AudioTrackBase::WriteData(const AudioFrame* frame) {
  if (frame == nullptr) {
    ZOC_LOGE("%s audio_data is nullptr!", kTrackTag);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return -1;
  }
  if (frame->data_size <= 0 || frame->buffer == nullptr) return 0;
  if (frame->sample_rate != input_sample_rate_ || frame->bits != input_bits_ || frame->channels != input_channels_) {
    input_sample_rate_ = frame->sample_rate;
    input_bits_ = frame->bits;
    input_channels_ = frame->channels;
    ZOC_LOGI("%s input_sample_rate_:%d,input_bits_:%d input_channels_:%d audio_track_id_:%d", kTrackTag,
             input_sample_rate_, input_bits_, input_channels_, audio_track_id_);
    // Bytes still in the ring would be read in the new format, so they are thrown away together
    // with their timestamps.
    ClearTimestampsLocked();
    if (ZoCWebRtc_InitBuffer(ring_) != 0) {
      ZOC_LOGE("%s buffer init error!", kTrackTag);
      return -1;
    }
  }
  const auto size = static_cast<uint32_t>(frame->data_size);
  if (ZoCWebRtc_available_write(ring_) < size) {
    dropped_since_warning_ += size;
    dropped_total_ += size;
    return 0;
  }
  // Drops are reported by a later write that succeeds, at most about once a second; until then the
  // count keeps adding up, so a full ring does not flood the log.
  if (dropped_since_warning_ != 0) {
    const uint64_t now = zof_gettickcount();
    if (now - last_drop_warning_ms_ > 1000) {
      ZOC_LOGW("%s trackid: %d dropped %u audio data.", kTrackTag, audio_track_id_, dropped_since_warning_);
      dropped_since_warning_ = 0;
      last_drop_warning_ms_ = now;
    }
  }
  has_data_ = true;
  ZoCWebRtc_WriteBuffer(ring_, frame->buffer, size);
  last_frame_info_.CopyInfoFrom(*frame);
  // GetCurrentTS uses this size to tell when a queued frame has been read completely.
  last_frame_size_ = size;
  timestamps_.push_back(frame->timestamp_ms);
  return frame->data_size;
}

// Size of the requested block in bytes of the input format, 0 when either side's format is
// unusable. For 10 ms of 16-bit stereo at 48000 Hz: 16 * 48000 * 2 * 10 / 8 / 1000 = 1920. The
// products are 64-bit because they can exceed 32 bits.
int32_t AudioTrackBase::BlockBytesLocked(const AudioFrame& format) const {
  if (input_sample_rate_ <= 0 || input_channels_ <= 0 || input_bits_ <= 0) return 0;
  if (!format.frame_size_desc_byte) {
    const int64_t bytes = static_cast<int64_t>(input_bits_) * input_sample_rate_ * input_channels_ *
                          format.frame_size_ms / 8 / 1000;
    return static_cast<int32_t>(std::max<int64_t>(bytes, 0));
  }
  // A request in bytes is scaled by the ratio of the formats: 640 bytes wanted at 16000 Hz mono
  // need 640 * 96000 / 16000 = 3840 bytes of 48000 Hz stereo.
  const int64_t reader_units = static_cast<int64_t>(format.sample_rate) * format.channels;
  if (reader_units <= 0) return 0;
  const int64_t bytes =
      static_cast<int64_t>(format.frame_size_byte) * input_sample_rate_ * input_channels_ / reader_units;
  return static_cast<int32_t>(std::max<int64_t>(bytes, 0));
}

// Takes up to `n` input bytes from the ring and returns the bytes placed in `out`, which differ
// from `n` after a conversion. The caller holds the mutex and has checked that the bytes are
// there.
int32_t AudioTrackBase::ReadBlockLocked(int32_t n, int32_t out_rate, int32_t out_channels, bool view_ok,
                                        AudioFrame& out) {
  void* run = nullptr;
  const size_t got = ZoCWebRtc_ReadBuffer(ring_, &run, nullptr, static_cast<size_t>(n));
  if (got == 0 || run == nullptr) return 0;
  read_bytes_ += got;
  scratch_.SetBuffer(static_cast<uint8_t*>(run), static_cast<int32_t>(got), false);
  scratch_.sample_rate = input_sample_rate_;
  scratch_.channels = input_channels_;
  scratch_.bits = input_bits_;
  // 1920 bytes of 16-bit stereo give 1920 / 4 = 480. The lower bound of 1 guards the division when
  // the format comes to less than a byte.
  scratch_.samples_per_channel = static_cast<int32_t>(got) / std::max(1, input_channels_ * input_bits_ / 8);
  const bool convert = out_rate != input_sample_rate_ || out_channels != input_channels_;
  if (!convert) {
    // With view_ok no copy is made in this method: `out` is pointed at the memory the ring
    // returned. Otherwise the data goes to the buffer reserved in `out`.
    if (view_ok) {
      out.SetBuffer(scratch_.buffer, scratch_.data_size, false);
    } else {
      if (!out.Reserve(scratch_.data_size)) return 0;
      std::memcpy(out.buffer, scratch_.buffer, static_cast<size_t>(scratch_.data_size));
      out.data_size = scratch_.data_size;
    }
  } else {
    // The resampler works on 16-bit samples only.
    if (input_bits_ != 16) return 0;
    resampler_.SetFormat(input_sample_rate_, input_channels_, out_rate, out_channels);
    // Zeroed first, so that a resampler that produces nothing is noticed by the check after it.
    out.data_size = 0;
    resampler_.Process(&scratch_, &out);
    if (out.buffer == nullptr || out.data_size <= 0) return 0;
  }
  out.sample_rate = out_rate;
  out.channels = out_channels;
  out.bits = input_bits_;
  out.samples_per_channel = out.data_size / std::max(1, out_channels * input_bits_ / 8);
  // Has to follow the format and size fields, from which GetCurrentTS derives the duration. `got`
  // counts input bytes, out.data_size output bytes.
  out.timestamp_ms = GetCurrentTS(static_cast<uint32_t>(got), out);
  PostProcessLocked(out);
  return out.data_size;
}

void AudioTrackBase::PostProcessLocked(AudioFrame& frame) {
  // Volume comes before the level measurement, so the reported level includes it.
  volume_.Process(frame);
  auto* samples = reinterpret_cast<int16_t*>(frame.buffer);
  if (volume_evaluation_.load()) {
    level_.SetFormat(static_cast<uint32_t>(frame.sample_rate), static_cast<uint32_t>(frame.channels));
    level_.Process(samples, frame.data_size / 2);
  }
  // Measured before muting, so a speaker-muted track still shows its level.
  if (mute_.load() || mute_in_speaker_.load()) std::memset(frame.buffer, 0, static_cast<size_t>(frame.data_size));
}

// Extrapolates from a base timestamp by the bytes delivered since, and checks that against the
// queued stamps. With 20 ms frames of 640 bytes stamped 1000 and 1020 and reads of 320 bytes, at
// 32 bytes per ms, the results are 1000, 1010 and 1020. Returns 0 when no timestamp is queued.
uint32_t AudioTrackBase::GetCurrentTS(uint32_t consumed, const AudioFrame& out) {
  if (timestamps_.empty()) return 0;
  uint32_t input = timestamps_.front();
  if (delivered_bytes_ == 0) base_timestamp_ = input;
  uint32_t n = consumed;
  if (n > 0 && last_frame_size_ > 0) {
    // unread_bytes_ is what remains of a partly read frame. Its timestamp stays at the front until
    // the last byte is consumed: the first 320 of 640 bytes leave 320 unread, the next 320 remove
    // the stamp.
    if (unread_bytes_ > n) {
      unread_bytes_ -= n;
    } else {
      if (unread_bytes_ > 0) {
        n -= unread_bytes_;
        input = timestamps_.front();
        timestamps_.pop_front();
      }
      while (n >= last_frame_size_) {
        n -= last_frame_size_;
        if (!timestamps_.empty()) {
          input = timestamps_.front();
          timestamps_.pop_front();
        }
      }
      unread_bytes_ = n == 0 ? 0 : last_frame_size_ - n;
    }
  }
  const float bytes_per_ms = static_cast<float>(out.sample_rate) * static_cast<float>(out.channels) *
                             static_cast<float>(out.bits) * 0.125f / 1000.0f;
  uint32_t computed = base_timestamp_;
  if (delivered_bytes_ > 0 && bytes_per_ms > 0.0f) {
    computed = base_timestamp_ + static_cast<uint32_t>(static_cast<float>(delivered_bytes_) / bytes_per_ms);
  }
  delivered_bytes_ += static_cast<uint32_t>(std::max(out.data_size, 0));
  uint32_t result = computed;
  // The tolerance is added on either side rather than subtracted, since unsigned differences would
  // wrap. Outside it the queued stamp wins, and zero delivered bytes make the next call take a new
  // base.
  if (computed + kTimestampToleranceMs < input || computed > input + kTimestampToleranceMs) {
    delivered_bytes_ = 0;
    result = input;
    const uint64_t now = zof_gettickcount();
    if (timestamp_reset_log_.load() && now - last_timestamp_warning_ms_ >= 1000) {
      last_timestamp_warning_ms_ = now;
      ZOC_LOGW("%s trackid: %d, reset timestamp, calc: %u, input: %u", kTrackTag, audio_track_id_, computed, input);
    }
  }
  // Keeps stamps strictly rising, even when a reset or a repeated input stamp would step back.
  if (result <= last_timestamp_) result = last_timestamp_ + kMinTimestampStepMs;
  last_timestamp_ = result;
  return result;
}

// Delivers a full block or nothing; with too few bytes the ring is left untouched. `on_data` runs
// with the mutex held, so it must not call a method of this track that locks, or it deadlocks.
int32_t AudioTrackBase::ReadData(const AudioFrame& format, const std::function<void(AudioFrame*)>& on_data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s ReadData error!", kTrackTag);
    return 0;
  }
  if (format.sample_rate <= 0 || format.channels <= 0) return 0;
  const int32_t n = BlockBytesLocked(format);
  if (n <= 0 || ZoCWebRtc_available_read(ring_) < static_cast<size_t>(n)) return 0;
  AudioFrame out;
  out.CopyInfoFrom(last_frame_info_);
  out.frame_size_ms = format.frame_size_ms;
  const int32_t got = ReadBlockLocked(n, format.sample_rate, format.channels, false, out);
  if (got > 0 && on_data) on_data(&out);
  return got;
}

// `frame` gives the wanted format and receives the result. Without a conversion it refers to the
// ring's memory, so the data has to be used before later writes reuse that space.
int32_t AudioTrackBase::UnsafeReadData(AudioFrame* frame) {
  if (frame == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s ReadData error!", kTrackTag);
    return 0;
  }
  if (frame->sample_rate <= 0 || frame->channels <= 0) return 0;
  const int32_t n = BlockBytesLocked(*frame);
  if (n <= 0 || ZoCWebRtc_available_read(ring_) < static_cast<size_t>(n)) return 0;
  return ReadBlockLocked(n, frame->sample_rate, frame->channels, true, *frame);
}

// Unlike the other two reads it accepts a shorter block when less is buffered, takes a missing
// rate or channel count from the input, and gives nothing while paused.
int32_t AudioTrackBase::UnsafeRead(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused_ || ring_ == nullptr || input_sample_rate_ <= 0 || input_channels_ <= 0 || input_bits_ != 16) return 0;
  if (frame.frame_size_ms < 1) return 0;
  const int32_t out_rate = frame.sample_rate > 0 ? frame.sample_rate : input_sample_rate_;
  const int32_t out_channels = frame.channels > 0 ? frame.channels : input_channels_;
  const size_t frame_bytes = static_cast<size_t>(input_channels_) * 2;
  // Dividing before multiplying by frame_bytes keeps whole sample frames: 10 ms at 11025 Hz is 110
  // frames, or 440 bytes in stereo.
  size_t wanted = static_cast<size_t>(frame.frame_size_ms) * static_cast<size_t>(input_sample_rate_) / 1000 * frame_bytes;
  // Rounded down as well: 1001 available bytes in stereo allow 1000, so the channels cannot get
  // out of step.
  wanted = std::min(wanted, ZoCWebRtc_available_read(ring_) / frame_bytes * frame_bytes);
  if (wanted == 0) return 0;
  return ReadBlockLocked(static_cast<int32_t>(wanted), out_rate, out_channels, false, frame);
}

uint32_t AudioTrackBase::AvailableWriteSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  return static_cast<uint32_t>(ZoCWebRtc_available_write(ring_));
}

uint32_t AudioTrackBase::AvailableReadSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  return static_cast<uint32_t>(ZoCWebRtc_available_read(ring_));
}

int32_t AudioTrackBase::AvailableReadDurationInMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  const int32_t bytes_per_second = input_sample_rate_ * input_channels_ * input_bits_ / 8;
  if (input_sample_rate_ <= 0 || input_channels_ <= 0 || bytes_per_second <= 0) return 0;
  // For 16-bit stereo at 48000 Hz, 19200 bytes are 19200 * 1000 / 192000 = 100 ms.
  return static_cast<int32_t>(ZoCWebRtc_available_read(ring_)) * 1000 / bytes_per_second;
}

int32_t AudioTrackBase::GetReadPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  return ZoCWebRtc_GetReadPos(ring_);
}

int32_t AudioTrackBase::GetWritePosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  return ZoCWebRtc_GetWritePos(ring_);
}

int32_t AudioTrackBase::MoveReadPosition(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) {
    ZOC_LOGE("%s buffer is not create!", kTrackTag);
    return 0;
  }
  // Sign-extended first, so a negative `n` lowers the count through unsigned wrap-around: 100 with
  // -40 gives 60.
  read_bytes_ += static_cast<uint64_t>(static_cast<int64_t>(n));
  return ZoCWebRtc_MoveReadPtr(ring_, n);
}

uint64_t AudioTrackBase::GetReadBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_bytes_;
}

void AudioTrackBase::ResetReadBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_bytes_ = 0;
}

// Returns the new size, or 0 on failure. Success discards the buffered audio.
int32_t AudioTrackBase::AdjustBufferSize(int32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t result = ring_ == nullptr || bytes <= 0 ? -1 : ZoCWebRtc_ResizeBuffer(ring_, static_cast<size_t>(bytes), 1);
  if (result != 0) {
    ZOC_LOGE("%s adjust buffer size failed. %d", kTrackTag, result);
    return 0;
  }
  // Positions from the old size mean nothing in the new one.
  ZoCWebRtc_InitBuffer(ring_);
  ClearTimestampsLocked();
  return bytes;
}

void AudioTrackBase::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ != nullptr) ZoCWebRtc_InitBuffer(ring_);
  read_bytes_ = 0;
  has_data_ = false;
  ClearTimestampsLocked();
  // Lets the next stream start at a lower timestamp than the last one delivered. The input format,
  // volume and mute flags are kept.
  last_timestamp_ = 0;
}

void AudioTrackBase::SetVolume(int32_t volume) { volume_.SetVolume(volume); }

int32_t AudioTrackBase::GetVolume() { return volume_.GetVolume(); }

int32_t AudioTrackBase::GetVolumeLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fetched even when muted, because reading also resets the meter. Speaker mute does not hide the
  // level, only the full mute does.
  const auto level = static_cast<int32_t>(level_.GetLevelAndReset());
  return mute_.load() ? 0 : level;
}

int32_t AudioTrackBase::GetEnergy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_.GetEnergy();
}

void AudioTrackBase::EnableVolumeEvaluation(bool enable) { volume_evaluation_.store(enable); }

// This flag and its neighbours are atomic, so a change does not wait for a read in progress;
// PostProcessLocked picks it up when it next loads the flag.
void AudioTrackBase::SetMute(bool mute) { mute_.store(mute); }

void AudioTrackBase::SetMuteInSpeaker(bool mute) { mute_in_speaker_.store(mute); }

void AudioTrackBase::EnableTimestampResetLog(bool enable) { timestamp_reset_log_.store(enable); }

void AudioTrackBase::Pause(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked at by UnsafeRead only; writes go on filling the ring until it is full.
  paused_ = paused;
}

uint64_t AudioTrackBase::dropped_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts since construction; Reset does not clear it.
  return dropped_total_;
}

}  // namespace zomirel::audio

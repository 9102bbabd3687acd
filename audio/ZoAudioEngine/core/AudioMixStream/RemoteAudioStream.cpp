/*
 * Mixes the decoded audio of remote users and the attached audio tracks into the frame that
 * playout asks for. A pull enters at OnGetDataToPlay, goes through a
 * FormattedPlayoutDataCallbacker, which may convert for the application's callback, and reaches
 * OnGetRawPlayoutData, where buffers and tracks are summed and the volume is applied. Packets come
 * in separately and go to the jitter buffer of their user, which StartRemoteAudio must have
 * created. Settings made before that are kept per user and applied at the start. Each group of
 * state has its own mutex, and pulls copy shared pointers so that decoding runs outside the map
 * locks.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/RemoteAudioStream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/LiveAudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kRemoteTag = "AudioEngine:RemoteAudioStream";
constexpr const char* kRemoteEventTag = "audio|Event|remote|";
constexpr int32_t kPlayoutPacketType = 6;

// Sums `n` bytes of 16-bit samples into `out`, saturating.
void MixS16Into(uint8_t* out, const uint8_t* in, int32_t n) {
  auto* o = reinterpret_cast<int16_t*>(out);
  const auto* s = reinterpret_cast<const int16_t*>(in);
  for (int32_t i = 0; i < n / 2; ++i) {
    // The sum is made in 32 bits so that it cannot wrap before the clamp: 30000 + 30000 is 60000
    // and is stored as 32767.
    const int32_t sum = static_cast<int32_t>(o[i]) + static_cast<int32_t>(s[i]);
    o[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
  }
}

// The application's formats the playout callbacker takes; anything else
// becomes 0 (no converter).
DataCallbackFormat NormalisedPlayoutFormat(const DataCallbackFormat& in) {
  DataCallbackFormat out = in;
  // Zero channels means stereo, and this must come before the next test, which turns other counts
  // into 0. For example, 0 becomes 2 while 3 becomes 0.
  if (out.channels == 0) out.channels = 2;
  if (out.channels != 1 && out.channels != 2) out.channels = 0;
  if (out.sample_rate != 16000 && out.sample_rate != 32000 && out.sample_rate != 44100 && out.sample_rate != 48000) {
    out.sample_rate = 0;
  }
  // A length of 0 is kept, and one outside 160 to 8192 becomes 0. A length of 0 does not prevent a
  // converter; only the rate and the channel count do.
  if (out.length != 0 && (out.length < 160 || out.length > 8192)) out.length = 0;
  return out;
}

// The format word of the jitter buffers' decoded-PCM callback: rate in the
// low half, channels in the high half.
uint64_t PackedCallbackFormat(const DataCallbackFormat& format) {
  // The channel count is widened before the shift, since shifting a 32-bit value by 32 is
  // undefined. 48000 Hz stereo gives 48000 + 2 * 2^32 = 8589982592.
  return static_cast<uint64_t>(format.sample_rate) | (static_cast<uint64_t>(format.channels) << 32);
}

}  // namespace

FormattedPlayoutDataCallbacker::~FormattedPlayoutDataCallbacker() = default;

void FormattedPlayoutDataCallbacker::SetCallbackFormat(std::weak_ptr<AudioFrameCallback> callback,
                                                       const DataCallbackFormat& format) {
  // The callback is replaced even when the format is unchanged and the converter below is kept.
  callback_ = std::move(callback);
  const DataCallbackFormat normalised = NormalisedPlayoutFormat(format);
  if (converter_ && converter_format_ == normalised) return;
  converter_format_ = normalised;
  // A format without a usable rate or channel count gives no converter, and
  // playout takes the direct path.
  if (normalised.sample_rate == 0 || normalised.channels == 0) {
    converter_.reset();
    return;
  }
  converter_ = PCMFormatConverter::Create(normalised, this, true, "FormattedPlayoutDataCallbacker SetCallbackFormat");
}

void FormattedPlayoutDataCallbacker::OnAudioFrame(AudioFrame& frame) {
  // The callback is held weakly: the lock keeps it alive for this call, and once it is gone the
  // frame is not passed on.
  if (auto callback = callback_.lock()) callback->OnAudioFrame(frame);
}

// Pulls one block in the device's format from the stream and pushes it into the converter. The
// caller has already checked source_ and converter_. Returns the bytes pulled, where 0 tells the
// caller to stop asking.
int32_t FormattedPlayoutDataCallbacker::PullRawFrame(const AudioFrame& device_frame) {
  // Rate times milliseconds times channels, divided by 500, is the size in bytes of 16-bit audio
  // (1000 ms in a second, 2 bytes a sample). 48000 * 10 * 2 = 960000 gives 1920 bytes; below 500
  // there is not even one byte.
  const int32_t n = device_frame.sample_rate * device_frame.frame_size_ms * device_frame.channels;
  if (n < 500) return 0;
  const int32_t bytes = n / 500;
  if (!scratch_) scratch_ = std::make_unique<AudioFrame>(bytes);
  scratch_->CopyInfoFrom(device_frame);
  // The scratch frame is reused from pull to pull, so a later and larger device frame needs more
  // room than the first one reserved.
  if (!scratch_->Reserve(bytes)) return 0;
  // Old samples must go: a second source that is longer than the first is added onto bytes the
  // first one did not write.
  std::memset(scratch_->buffer, 0, static_cast<size_t>(scratch_->capacity));
  scratch_->data_size = 0;
  source_->OnGetRawPlayoutData(scratch_.get());
  if (scratch_->data_size > 0) converter_->PushFrame(*scratch_);
  return scratch_->data_size;
}

void FormattedPlayoutDataCallbacker::OnGetDataToPlay(AudioFrame* frame) {
  if (frame == nullptr || source_ == nullptr || frame->frame_size_ms == 0) return;
  const bool live_callback = !callback_.expired();
  // Conversion is done only for a living callback whose format differs from the device's. In other
  // cases the device frame is filled directly.
  if (live_callback && converter_ && converter_->NeedConvert(DataCallbackFormat::FromAudioFrame(*frame))) {
    // One pull may be too short to complete a converted frame, so pulling goes on until one is
    // ready. A paused or stopped stream yields 0 bytes, and without the break this loop would
    // never end.
    while (converter_->AvailableFrameCount() == 0) {
      if (PullRawFrame(*frame) == 0) break;
    }
    AudioFrame raw;
    if (converter_->PopFrame(raw) && raw.buffer != nullptr && frame->buffer != nullptr) {
      // Cut to the device buffer, so a converted block larger than its capacity loses its tail
      // instead of running past the end.
      const int32_t n = std::min(raw.data_size, frame->capacity);
      std::memcpy(frame->buffer, raw.buffer, static_cast<size_t>(n));
      frame->data_size = n;
    }
    return;
  }
  source_->OnGetRawPlayoutData(frame);
  // The callback gets the device's own frame by reference, so samples it changes are the ones that
  // are played.
  OnAudioFrame(*frame);
}

RemoteAudioStream::RemoteAudioStream() {
  // A starting value only; each metered pull sets the format of the frame it measures.
  playout_level_meter_.SetFormat(48000, 1);
  ZOC_LOGI("%s new RemoteAudioStream OK", kRemoteTag);
}

RemoteAudioStream::~RemoteAudioStream() {
  ZOC_LOGI("%s ~RemoteAudioStream", kRemoteTag);
  // Stop returns early when the stream is already stopped, so an explicit Stop beforehand does no
  // harm.
  Stop();
  ZOC_LOGI("%s ~RemoteAudioStream OK", kRemoteTag);
}

uint32_t RemoteAudioStream::state() {
  std::lock_guard<ZoCMutex> lock(state_mutex_);
  return state_;
}

bool RemoteAudioStream::mute_all() {
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  return mute_all_;
}

// Counts users with a stored record, including those whose settings have all been applied.
// Starting a user also creates a record, and ClearMemberSettings removes them.
size_t RemoteAudioStream::pending_user_count() {
  std::lock_guard<ZoCMutex> lock(pending_mutex_);
  return pending_params_.size();
}

void RemoteAudioStream::Start() {
  ZOC_LOGI("%s Start", kRemoteTag);
  std::lock_guard<ZoCMutex> lock(state_mutex_);
  // Start does not resume: a paused stream stays paused.
  if (state_ == kStarted || state_ == kPaused) {
    ZOC_LOGI("%s is already start or paused state_:%d!", kRemoteTag, static_cast<int>(state_));
    return;
  }
  {
    std::lock_guard<ZoCMutex> format_lock(callback_format_mutex_);
    // Makes the next pull build a new callbacker, so no converted audio from before the start is
    // played. This lock is taken inside state_mutex_, so code holding callback_format_mutex_ must
    // not ask for the state lock.
    callback_format_changed_ = true;
  }
  state_ = kStarted;
}

void RemoteAudioStream::Stop() {
  ZOC_LOGI("%s Stop", kRemoteTag);
  {
    std::lock_guard<ZoCMutex> lock(state_mutex_);
    if (state_ == kStopped) {
      ZOC_LOGI("%s is already stop!", kRemoteTag);
      return;
    }
    // The state changes first, and its lock is released before the teardown, which takes other
    // locks. Pulls that begin from here on get silence, while one already past the state check
    // finishes with its own copies.
    state_ = kStopped;
  }
  StopAllRemoteAudio();
  {
    std::lock_guard<ZoCMutex> lock(track_mutex_);
    audio_tracks_.clear();
  }
  query_audio_data_count_ = 0;
  do_mix_audio_data_fail_count_ = 0;
  {
    std::lock_guard<ZoCMutex> lock(volume_mutex_);
    volume_controller_.Reset();
  }
  ZOC_LOGI("%s Stop OK", kRemoteTag);
}

// Forgets the settings stored per user and the flag that mutes newly created buffers. Buffers that
// already exist are not touched, and Stop does not do this by itself.
void RemoteAudioStream::ClearMemberSettings() {
  ZOC_LOGI("%s ClearMemberSettings", kRemoteTag);
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    mute_all_ = false;
  }
  std::lock_guard<ZoCMutex> lock(pending_mutex_);
  pending_params_.clear();
}

// Returns a shared pointer, so the buffer stays usable after the lock is released even if the user
// is stopped meanwhile.
std::shared_ptr<AudioJitterBuffer> RemoteAudioStream::FindJitterBuffer(const std::string& user_id) {
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  auto it = jitter_buffers_.find(user_id);
  return it == jitter_buffers_.end() ? nullptr : it->second;
}

void RemoteAudioStream::CreateJitterBuffer(const std::string& user_id, bool is_realtime) {
  std::shared_ptr<AudioJitterBuffer> buffer;
  bool mute = false;
  bool evaluate = false;
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    // Tested under the lock: two starts racing make one buffer.
    if (jitter_buffers_.count(user_id) != 0) {
      ZOC_LOGE("%s CreateJitterBuffer uid:%s is already created", kRemoteTag, user_id.c_str());
      return;
    }
    ZOC_LOGI("%s CreateJitterBuffer uid:%s is_realtime:%d", kRemoteTag, user_id.c_str(), is_realtime ? 1 : 0);
    // AAC is decoded in software on both.
    if (is_realtime) {
      buffer = std::make_shared<RTCAudioJitterBuffer>(false);
    } else {
      buffer = std::make_shared<LiveAudioJitterBuffer>(false);
    }
    auto statistics = std::make_shared<RemoteAudioStatistics>(user_id);
    // The statistics and the buffer are added under one lock and erased together in
    // StopRemoteAudio, so that GetStatus reports the same users as the map holds.
    statistics_[user_id] = statistics;
    buffer->SetStatistics(statistics);
    jitter_buffers_[user_id] = buffer;
    // Read in the same locked section that publishes the buffer, so the new user starts with the
    // settings given for all users.
    mute = mute_all_;
    evaluate = enable_volume_evaluation_;
  }
  buffer->SetUserId(user_id);
  buffer->MuteAudio(mute);
  buffer->EnableVolumeEvaluation(evaluate);
}

// Returns the user's record, creating it on first use. The lock is released on return, so a caller
// must take pending_mutex_ again before touching the fields. The shared pointer keeps the record
// valid if ClearMemberSettings drops it from the map meanwhile.
std::shared_ptr<RemoteAudioPendingParams> RemoteAudioStream::PendingFor(const std::string& user_id) {
  std::lock_guard<ZoCMutex> lock(pending_mutex_);
  auto& entry = pending_params_[user_id];
  if (!entry) entry = std::make_shared<RemoteAudioPendingParams>();
  return entry;
}

template <typename T, typename Apply>
void RemoteAudioStream::SetPerUser(const std::string& user_id,
                                   RemoteAudioPendingParams::Pending<T> RemoteAudioPendingParams::*field,
                                   const T& value, Apply apply) {
  // Applies the value at once when the user has a buffer, and records it in either case. It counts
  // as pending only when there was no buffer. A volume of 50 set before the start is stored with
  // pending true; StartRemoteAudio then calls the setter again, which finds the buffer, applies 50
  // and clears the flag.
  const auto buffer = FindJitterBuffer(user_id);
  if (buffer) apply(*buffer, value);
  const auto params = PendingFor(user_id);
  std::lock_guard<ZoCMutex> lock(pending_mutex_);
  auto& slot = (*params).*field;
  slot.value = value;
  slot.pending = buffer == nullptr;
}

void RemoteAudioStream::StartRemoteAudio(const std::string& user_id, bool is_realtime) {
  ZOC_LOGI("%s StartRemoteAudio uid:%s is_realtime:%d", kRemoteTag, user_id.c_str(), is_realtime ? 1 : 0);
  // A second start for the same user keeps the buffer it has, even if is_realtime differs.
  if (!FindJitterBuffer(user_id)) CreateJitterBuffer(user_id, is_realtime);
  RemoteAudioPendingParams params;
  {
    const auto record = PendingFor(user_id);
    std::lock_guard<ZoCMutex> lock(pending_mutex_);
    // Copied out under the lock because each setter below locks pending_mutex_ again and rewrites
    // the record.
    params = *record;
  }
  if (params.volume.pending) SetRemoteAudioVolume(user_id, params.volume.value);
  // Runs after the new buffer took the mute given for all users, so a pending mute of the user's
  // own replaces it.
  if (params.mute.pending) MuteRemoteAudio(user_id, params.mute.value);
  if (params.mute_in_speaker.pending) MuteRemoteAudioInSpeaker(user_id, params.mute_in_speaker.value);
  if (params.cache.pending) SetRemoteAudioCacheParams(user_id, params.cache.value);
  if (params.neteq.pending) SetRemoteAudioNetEQParams(user_id, params.neteq.value);
  if (params.sample_interval_ms.pending) SetRemoteAudioSampleInterval(user_id, params.sample_interval_ms.value);
  if (params.block_threshold_ms.pending) SetRemoteAudioBlockThreshold(user_id, params.block_threshold_ms.value);
  if (params.delay_ms.pending) SetRemoteAudioDelayParam(user_id, params.delay_ms.value);
  if (params.event_callback.pending) SetRemoteAudioEventCallback(user_id, params.event_callback.value);
  // The callback's format is applied before the callback itself, so the callback does not start
  // out with another format.
  if (params.data_callback_format.pending) {
    SetRemoteStreamDataCallbackFormat(user_id, params.data_callback_format.value);
  }
  if (params.data_callback.pending) SetRemoteStreamDataCallback(user_id, params.data_callback.value);
  if (params.codec_hook.pending) {
    SetRemoteAudioCodecDataProcessingCallback(user_id, params.codec_hook.value.callback,
                                              params.codec_hook.value.user_id);
  }
}

void RemoteAudioStream::StopRemoteAudio(const std::string& user_id) {
  ZOC_LOGI("%s StopRemoteAudio uid:%s", kRemoteTag, user_id.c_str());
  std::shared_ptr<AudioJitterBuffer> released;
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    auto it = jitter_buffers_.find(user_id);
    if (it != jitter_buffers_.end()) {
      // Moved out of the map so that, if this was the last reference, the buffer is destroyed
      // after the lock is released.
      released = std::move(it->second);
      jitter_buffers_.erase(it);
    }
    statistics_.erase(user_id);
  }
  // A pull that copied the map keeps the buffer alive until it ends.
  released.reset();
}

void RemoteAudioStream::StopAllRemoteAudio() {
  ZOC_LOGI("%s StopAllRemoteAudio", kRemoteTag);
  // The names are collected first, because StopRemoteAudio takes the same lock and erases from the
  // map that would otherwise be walked here.
  std::vector<std::string> users;
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    for (const auto& [user, buffer] : jitter_buffers_) users.push_back(user);
  }
  for (const auto& user : users) StopRemoteAudio(user);
}

bool RemoteAudioStream::IsRemoteAudioPlaying(const std::string& user_id) {
  ZOC_LOGI("%s IsRemoteAudioPlaying uid:%s", kRemoteTag, user_id.c_str());
  // True as soon as the user has a buffer, whether or not packets have arrived or the stream is
  // paused.
  return FindJitterBuffer(user_id) != nullptr;
}

// Packets for a user who has not been started, or is already stopped, are dropped without a log
// line.
void RemoteAudioStream::PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet) {
  const auto buffer = FindJitterBuffer(user_id);
  if (!buffer) return;
  const int32_t size = static_cast<int32_t>(packet.payload.size());
  auto frame = std::make_unique<AudioFrame>(size);
  // An empty payload is not appended, but the frame still goes to the buffer with its sequence
  // number and timestamp.
  if (size > 0) frame->AppendData(packet.payload.cdata(), size);
  frame->timestamp_ms = packet.timestamp;
  frame->seq_number = packet.sequence_number;
  frame->packet_type = static_cast<int32_t>(packet.packet_type);
  frame->codec_format = static_cast<int32_t>(packet.codec_format);
  frame->frame_type = static_cast<int32_t>(packet.frame_type);
  frame->stream_format = static_cast<int32_t>(packet.stream_format);
  frame->has_ulvo_header = packet.has_header != 0;
  // Ownership of the frame passes to the jitter buffer.
  buffer->InputPacket(std::move(frame));
}

void RemoteAudioStream::SetRemoteAudioVolume(const std::string& user_id, int32_t volume) {
  SetPerUser(user_id, &RemoteAudioPendingParams::volume, volume,
             [](AudioJitterBuffer& b, int32_t v) { b.SetVolume(v); });
}

void RemoteAudioStream::MuteRemoteAudio(const std::string& user_id, bool mute) {
  ZOC_LOGI("%s MuteRemoteAudio0 uid:%s mute:%d", kRemoteTag, user_id.c_str(), mute ? 1 : 0);
  SetPerUser(user_id, &RemoteAudioPendingParams::mute, mute, [](AudioJitterBuffer& b, bool v) { b.MuteAudio(v); });
}

void RemoteAudioStream::MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute) {
  ZOC_LOGI("%s MuteRemoteAudioInSpeaker uid:%s mute:%d", kRemoteTag, user_id.c_str(), mute ? 1 : 0);
  SetPerUser(user_id, &RemoteAudioPendingParams::mute_in_speaker, mute,
             [](AudioJitterBuffer& b, bool v) { b.MuteAudioInSpeaker(v); });
}

void RemoteAudioStream::SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params) {
  ZOC_LOGI("%s min_cache_duration:%d max_cache_duration:%d target_cache_duration:%d force_loading:%d", kRemoteTag,
           params.min_cache_ms, params.max_cache_ms, params.target_cache_ms, params.force_loading ? 1 : 0);
  SetPerUser(user_id, &RemoteAudioPendingParams::cache, params,
             [](AudioJitterBuffer& b, const AudioCacheParams& v) { b.SetCacheParams(v); });
}

void RemoteAudioStream::SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params) {
  ZOC_LOGI("%s keep_factor:%f limit_probability:%f peak_factor:%f expired_extra_duration:%d", kRemoteTag,
           static_cast<double>(params.keep_factor), static_cast<double>(params.limit_probability),
           static_cast<double>(params.peak_factor), params.expired_extra_duration_ms);
  SetPerUser(user_id, &RemoteAudioPendingParams::neteq, params,
             [](AudioJitterBuffer& b, const AudioNetEQParams& v) { b.SetNetEQParams(v); });
}

void RemoteAudioStream::SetRemoteAudioSampleInterval(const std::string& user_id, int32_t interval_ms) {
  SetPerUser(user_id, &RemoteAudioPendingParams::sample_interval_ms, interval_ms,
             [](AudioJitterBuffer& b, int32_t v) { b.SetEvaluationPeriod(v); });
}

void RemoteAudioStream::SetRemoteAudioBlockThreshold(const std::string& user_id, int32_t threshold_ms) {
  ZOC_LOGI("%s uid:%s block_threshold:%d", kRemoteTag, user_id.c_str(), threshold_ms);
  SetPerUser(user_id, &RemoteAudioPendingParams::block_threshold_ms, threshold_ms,
             [](AudioJitterBuffer& b, int32_t v) { b.SetBlockThreshold(v); });
}

void RemoteAudioStream::SetRemoteAudioDelayParam(const std::string& user_id, int32_t delay_ms) {
  SetPerUser(user_id, &RemoteAudioPendingParams::delay_ms, delay_ms,
             [](AudioJitterBuffer& b, int32_t v) { b.SetDelayParam(v); });
}

void RemoteAudioStream::SetRemoteAudioEventCallback(const std::string& user_id,
                                                    std::weak_ptr<QumoRemoteAudioEventCallback> callback) {
  // Only a weak reference is stored, in the record as well, so a pending entry does not keep the
  // callback alive.
  SetPerUser(user_id, &RemoteAudioPendingParams::event_callback, callback,
             [](AudioJitterBuffer& b, const std::weak_ptr<QumoRemoteAudioEventCallback>& v) {
               b.SetEventCallback(v);
             });
}

void RemoteAudioStream::SetRemoteStreamDataCallbackFormat(const std::string& user_id,
                                                          const DataCallbackFormat& format) {
  ZOC_LOGI("%s SetRemoteStreamDataCallbackFormat uid:%s sample_rate:%d channels:%d length:%d", kRemoteTag,
           user_id.c_str(), static_cast<int>(format.sample_rate), static_cast<int>(format.channels),
           static_cast<int>(format.length));
  SetPerUser(user_id, &RemoteAudioPendingParams::data_callback_format, format,
             [](AudioJitterBuffer& b, const DataCallbackFormat& v) {
               // The buffer takes rate and channels packed in one word and the length separately.
               // The values go through as given; the normalising done for playout is not applied
               // here.
               b.SetRemoteStreamDataCallbackFormat(PackedCallbackFormat(v), static_cast<int32_t>(v.length));
             });
}

void RemoteAudioStream::SetRemoteStreamDataCallback(const std::string& user_id,
                                                    std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) {
  SetPerUser(user_id, &RemoteAudioPendingParams::data_callback, callback,
             [](AudioJitterBuffer& b, const std::weak_ptr<QumoRemoteAudioStreamDataCallback>& v) {
               b.SetRemoteStreamDataCallback(v);
             });
}

void RemoteAudioStream::SetRemoteAudioCodecDataProcessingCallback(
    const std::string& user_id, std::weak_ptr<AudioCodecDataProcessingCallback> callback,
    const std::string& hook_user_id) {
  SetPerUser(user_id, &RemoteAudioPendingParams::codec_hook,
             RemoteAudioPendingParams::CodecHook{std::move(callback), hook_user_id},
             [](AudioJitterBuffer& b, const RemoteAudioPendingParams::CodecHook& v) {
               b.SetCodecDataProcessingCallback(v.callback, v.user_id);
             });
}

void RemoteAudioStream::MuteAllRemoteAudio(bool mute) {
  ZOC_LOGI("%s MuteAllRemoteAudio mute:%d", kRemoteTag, mute ? 1 : 0);
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  // The flag is kept for buffers created later. Existing buffers are overwritten, so a mute set
  // earlier for one user is lost, and whichever mute call comes last decides.
  mute_all_ = mute;
  for (auto& [user, buffer] : jitter_buffers_) buffer->MuteAudio(mute);
}

void RemoteAudioStream::EnableVolumeEvaluation(bool enable) {
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  // Kept for buffers created later, and also read by the playout path to decide whether to meter
  // the mix.
  enable_volume_evaluation_ = enable;
  for (auto& [user, buffer] : jitter_buffers_) buffer->EnableVolumeEvaluation(enable);
}

void RemoteAudioStream::SetRTT(int32_t rtt_ms) {
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  // Reaches the current buffers only; the value is not stored, so a user started later does not
  // receive it.
  for (auto& [user, buffer] : jitter_buffers_) buffer->SetRTT(rtt_ms);
}

void RemoteAudioStream::ResetRemoteAudioStatus(const std::string& user_id) {
  ZOC_LOGI("%s ResetRemoteAudioStatus uid:%s", kRemoteTag, user_id.c_str());
  if (auto buffer = FindJitterBuffer(user_id)) buffer->ResetStatus();
}

void RemoteAudioStream::GetRemoteAudioJitterInfo(const std::string& user_id, uint32_t info[4]) {
  // info needs room for four values. For an unknown user it is left as it was, so the caller
  // should fill it beforehand.
  if (auto buffer = FindJitterBuffer(user_id)) buffer->GetJitterInfo(&info[0], &info[1], &info[2], &info[3]);
}

int32_t RemoteAudioStream::GetRemoteAudioVolume(const std::string& user_id) {
  auto buffer = FindJitterBuffer(user_id);
  // An unknown user gives 0, even when a volume for that user is stored and waiting for the start.
  return buffer ? buffer->GetVolume() : 0;
}

int32_t RemoteAudioStream::GetRemoteVolumeLevel(const std::string& user_id) {
  auto buffer = FindJitterBuffer(user_id);
  return buffer ? buffer->GetVolumeLevel() : 0;
}

int32_t RemoteAudioStream::GetRemoteUserCount() {
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  return static_cast<int32_t>(jitter_buffers_.size());
}

int32_t RemoteAudioStream::GetPlaySourceCount() {
  // The two locks are taken one after the other and not nested, so users and tracks may be counted
  // at slightly different moments.
  const int32_t users = GetRemoteUserCount();
  std::lock_guard<ZoCMutex> lock(track_mutex_);
  return users + static_cast<int32_t>(audio_tracks_.size());
}

void RemoteAudioStream::AddTrack(uint32_t track_id, std::shared_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddTrack track_id:%d", kRemoteTag, static_cast<int>(track_id));
  if (!track) {
    ZOC_LOGE("%s audio_track is nullptr when addtrack to RemoteAudioStream!", kRemoteTag);
    return;
  }
  std::lock_guard<ZoCMutex> lock(track_mutex_);
  // An id already in use has its track replaced.
  audio_tracks_[track_id] = std::move(track);
  ZOC_LOGI("%s AddTrack current audiotrack count:%d", kRemoteTag, static_cast<int>(audio_tracks_.size()));
}

void RemoteAudioStream::RemoveTrack(uint32_t track_id) {
  ZOC_LOGI("%s RemoveTrack track_id:%d", kRemoteTag, static_cast<int>(track_id));
  std::shared_ptr<AudioTrackBase> removed;
  std::lock_guard<ZoCMutex> lock(track_mutex_);
  auto it = audio_tracks_.find(track_id);
  if (it == audio_tracks_.end()) {
    ZOC_LOGE("%s RemoveTrack error, track_id:%d is not found!", kRemoteTag, static_cast<int>(track_id));
    return;
  }
  // A pull that has already copied the track list may still read this track once more.
  audio_tracks_.erase(it);
  ZOC_LOGI("%s RemoveTrack current audiotrack count:%d", kRemoteTag, static_cast<int>(audio_tracks_.size()));
}

void RemoteAudioStream::SetSoftwarePlayVolume(int32_t volume) {
  {
    std::lock_guard<ZoCMutex> lock(volume_mutex_);
    volume_controller_.SetVolume(volume);
  }
  // Sent after the volume lock is released, so a listener may call back into the volume methods.
  // The message carries the value as it was passed in.
  AudioEventMessage(AudioEventMessage::kEvent, kEventSoftwarePlayVolume, kRemoteEventTag)
      << "RemoteStream: set software play volume" << " " << "[volume:" << volume << "]";
}

int32_t RemoteAudioStream::GetSoftwarePlayVolume() {
  std::lock_guard<ZoCMutex> lock(volume_mutex_);
  return volume_controller_.GetVolume();
}

int32_t RemoteAudioStream::GetPlayoutVolumeLevel() {
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    if (!enable_volume_evaluation_) return 0;
  }
  std::lock_guard<ZoCMutex> lock(level_mutex_);
  // Reading resets the meter, so each result covers the audio since the last reading. Two pollers
  // would take readings away from each other.
  return static_cast<int32_t>(playout_level_meter_.GetLevelAndReset());
}

void RemoteAudioStream::SetPlayoutDataCallbackFormat(const DataCallbackFormat& format) {
  ZOC_LOGI("%s SetPlayoutDataCallbackFormat sample_rate:%d channels:%d length:%d", kRemoteTag,
           static_cast<int>(format.sample_rate), static_cast<int>(format.channels), static_cast<int>(format.length));
  std::lock_guard<ZoCMutex> lock(callback_format_mutex_);
  // Only stored here. The next pull sees the flag and rebuilds the callbacker, which keeps that
  // object in the hands of the playout path alone.
  playout_callback_format_ = format;
  callback_format_changed_ = true;
}

void RemoteAudioStream::SetPlayoutDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  const auto live = callback.lock();
  ZOC_LOGI("%s SetPlayoutDataCallback %p", kRemoteTag, static_cast<void*>(live.get()));
  std::lock_guard<ZoCMutex> lock(callback_format_mutex_);
  playout_data_callback_ = std::move(callback);
  // Clearing the callback also puts the format back to its default, so a callback registered later
  // needs its format set again.
  if (!live) playout_callback_format_ = DataCallbackFormat{};
  callback_format_changed_ = true;
}

void RemoteAudioStream::AddPlayoutObserver(std::weak_ptr<AudioFrameCallback> observer) {
  // Weak pointers cannot be compared with ==, so both sides are locked to shared pointers first.
  const auto target = observer.lock();
  std::lock_guard<ZoCMutex> lock(observer_mutex_);
  // Drops dead observers and an earlier entry for the same one, so an observer added twice still
  // gets each frame once. An expired argument only does this tidying.
  playout_observers_.remove_if([&](const std::weak_ptr<AudioFrameCallback>& o) {
    const auto held = o.lock();
    return !held || held == target;
  });
  if (target) playout_observers_.push_back(std::move(observer));
}

void RemoteAudioStream::RemovePlayoutObserver(std::weak_ptr<AudioFrameCallback> observer) {
  const auto target = observer.lock();
  std::lock_guard<ZoCMutex> lock(observer_mutex_);
  // Pulls call the observers from a copy of this list, so a removed observer may still receive one
  // frame after this returns.
  playout_observers_.remove_if([&](const std::weak_ptr<AudioFrameCallback>& o) {
    const auto held = o.lock();
    return !held || held == target;
  });
}

std::unique_ptr<StatusBucket> RemoteAudioStream::GetStatus(uint32_t period_s) {
  auto bucket = std::make_unique<StatusBucket>();
  std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
  for (auto& [user, statistics] : statistics_) {
    auto status = statistics->GetStatus(period_s);
    // The users' figures are collected in one bucket. With no users the caller still gets a
    // bucket, only without entries from here.
    bucket->Merge(status.get());
  }
  return bucket;
}

void RemoteAudioStream::SetAudioCacheParams(int32_t min_ms, int32_t max_ms) {
  // A static call on the buffer class, so it is not tied to one user or to this stream object.
  RTCAudioJitterBuffer::SetUserCacheParams(min_ms, max_ms);
}

void RemoteAudioStream::OnGetDataToPlay(AudioFrame* frame) {
  // Null frames are counted too. The log line comes at the first pull and then once every
  // kLogInterval pulls.
  const int32_t queries = ++query_audio_data_count_;
  if (queries % kLogInterval == 1) ZOC_LOGI("%s OnGetDatatoPlay query_audio_data_count_:%d", kRemoteTag, queries);
  if (frame == nullptr) return;
  FillFormattedPlayout(frame);
  std::vector<std::shared_ptr<AudioFrameCallback>> observers;
  {
    std::lock_guard<ZoCMutex> lock(observer_mutex_);
    for (const auto& o : playout_observers_) {
      // Locked observers are gathered first and called without observer_mutex_. They stay alive
      // during the call, and one may add or remove observers from its own callback.
      if (auto held = o.lock()) observers.push_back(std::move(held));
    }
  }
  // Observers come before the meter and get the frame by reference, so changes they make are
  // measured and played.
  for (const auto& observer : observers) observer->OnAudioFrame(*frame);
  bool evaluate = false;
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    evaluate = enable_volume_evaluation_;
  }
  if (evaluate && frame->buffer != nullptr && frame->data_size > 0) {
    std::lock_guard<ZoCMutex> lock(level_mutex_);
    // Set on each pull, since the device may change its rate or channel count between frames.
    playout_level_meter_.SetFormat(static_cast<uint32_t>(frame->sample_rate), static_cast<uint32_t>(frame->channels));
    playout_level_meter_.Process(reinterpret_cast<const int16_t*>(frame->buffer), frame->data_size / 2);
  }
}

void RemoteAudioStream::FillFormattedPlayout(AudioFrame* frame) {
  DataCallbackFormat format;
  std::weak_ptr<AudioFrameCallback> callback;
  bool rebuild = false;
  {
    std::lock_guard<ZoCMutex> lock(callback_format_mutex_);
    format = playout_callback_format_;
    callback = playout_data_callback_;
    rebuild = callback_format_changed_;
    // The flag is cleared under the same lock that reads the values, so a change arriving later
    // sets it again and is picked up by the next pull.
    callback_format_changed_ = false;
  }
  if (rebuild) formatted_playout_callbacker_.reset();
  if (!formatted_playout_callbacker_) {
    // Rebuilding throws away the old converter with the audio still held in it. This member has no
    // lock of its own, so pulls must come one at a time.
    formatted_playout_callbacker_ = std::make_unique<FormattedPlayoutDataCallbacker>(this);
    formatted_playout_callbacker_->SetCallbackFormat(callback, format);
  }
  formatted_playout_callbacker_->OnGetDataToPlay(frame);
}

void RemoteAudioStream::OnGetRawPlayoutData(AudioFrame* frame) {
  if (frame == nullptr) return;
  {
    std::lock_guard<ZoCMutex> lock(state_mutex_);
    if (state_ == kPaused || state_ == kStopped) {
      ZOC_LOGI("%s can not work now, state_:%d", kRemoteTag, static_cast<int>(state_));
      // Reports no data, unlike the case further down where a running stream finds nothing to mix
      // and reports a full frame of silence. PullRawFrame relies on this 0 to end its caller's
      // loop.
      frame->data_size = 0;
      if (frame->buffer != nullptr) std::memset(frame->buffer, 0, static_cast<size_t>(frame->capacity));
      return;
    }
  }
  frame->data_size = 0;
  frame->packet_type = kPlayoutPacketType;
  auto mix = [frame](const AudioFrame* source) {
    if (source == nullptr || source->buffer == nullptr || source->data_size < 1 || frame->buffer == nullptr) return;
    const int32_t m = std::min(source->data_size, frame->capacity);
    // The first source with data is copied and later ones are added with saturation. data_size
    // grows to the longest source: 960 bytes followed by 1920 leaves 1920.
    if (frame->data_size >= 1) {
      MixS16Into(frame->buffer, source->buffer, m);
    } else {
      std::memcpy(frame->buffer, source->buffer, static_cast<size_t>(m));
    }
    frame->data_size = std::max(frame->data_size, m);
  };
  // Decoding can take long, so the buffers are copied and the map lock released. The copies also
  // keep a buffer alive if its user is stopped during the pull.
  std::vector<std::shared_ptr<AudioJitterBuffer>> buffers;
  {
    std::lock_guard<ZoCMutex> lock(jitter_buffer_mutex_);
    buffers.reserve(jitter_buffers_.size());
    for (const auto& [user, buffer] : jitter_buffers_) buffers.push_back(buffer);
  }
  for (const auto& buffer : buffers) {
    AudioFrame header;
    // The header tells the buffer which format is wanted; the decoded block comes back through the
    // callback. That callback refers to the local mix, so it must run before GetAudioFrame
    // returns.
    header.CopyInfoFrom(*frame);
    buffer->GetAudioFrame(header, [&mix](AudioFrame& decoded) { mix(&decoded); });
  }
  std::vector<std::shared_ptr<AudioTrackBase>> tracks;
  {
    std::lock_guard<ZoCMutex> lock(track_mutex_);
    tracks.reserve(audio_tracks_.size());
    for (const auto& [id, track] : audio_tracks_) tracks.push_back(track);
  }
  // The tracks join the same mix after the users and see the frame with the data gathered so far.
  for (const auto& track : tracks) track->ReadData(*frame, [&mix](AudioFrame* block) { mix(block); });
  if (frame->data_size < 1) {
    const int32_t failures = ++do_mix_audio_data_fail_count_;
    if (failures % kLogInterval == 1) {
      ZOC_LOGE("%s no data got from audiotrack when domix,do_mix_audio_data_fail_count_:%d", kRemoteTag, failures);
    }
    // The device always plays a whole frame, of silence here.
    if (frame->frame_size_desc_byte && frame->frame_size_byte >= 1) {
      frame->data_size = frame->frame_size_byte;
    } else {
      // 48000 Hz, 2 channels, 16 bits and 10 ms give 15360000 / 1000 / 8 = 1920 bytes.
      frame->data_size = frame->sample_rate * frame->channels * frame->bits * frame->frame_size_ms / 1000 / 8;
    }
    // The stated size may exceed the buffer, and the device must not be told of more bytes than
    // there are.
    frame->data_size = std::min(frame->data_size, frame->capacity);
    if (frame->buffer != nullptr) std::memset(frame->buffer, 0, static_cast<size_t>(frame->capacity));
    return;
  }
  // The volume acts on the finished mix, before the application's callback and the observers see
  // it. Silence has returned above, since scaling zeros changes nothing.
  std::lock_guard<ZoCMutex> lock(volume_mutex_);
  volume_controller_.Process(*frame);
}

}  // namespace zomirel::audio

/*
 * Runs echo cancellation and noise suppression on captured audio through the Aecmaec library, in
 * mono 16-bit frames of 20 ms. ReceivePlayedData queues what is played; each Process call that
 * gets past its checks feeds at most one queued frame to the library as the far end, then has the
 * captured frame processed. A changed rate, a failed far-end call or too much drift between played
 * and captured time initialises the library again and restarts the warm-up. None of the methods
 * takes a lock, so calls that share this state must not overlap.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAECANSProcessor.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "modules/libAecmaec/Aecm_aec.h"

namespace zomirel::audio {

namespace {

constexpr char kAecAnsLogTag[] = "AudioEngine:Device";
constexpr int32_t kAecAnsFrameMs = 20;
constexpr int64_t kStatisticsLogMs = 20000;

// Mixes 16-bit stereo down to mono in place.
void MixToMonoInPlace(AudioFrame* frame) {
  // Other formats pass through unchanged, so the caller has to check the channel count afterwards.
  if (frame->bits != 16 || frame->channels != 2 || frame->buffer == nullptr) return;
  // The same buffer can serve as source and target because the mono result needs only half the
  // bytes.
  frame->data_size = StereoToMonoMixS16(16, frame->buffer, frame->data_size, frame->buffer);
  frame->channels = 1;
}

// (data_size / 2) x 1000 / rate, as the duration of a mono 16-bit frame.
float MonoDurationMs(const AudioFrame& frame) {
  // 1920 bytes at 48000 Hz are 960 samples, or 20 ms. The rate must not be zero.
  return static_cast<float>(frame.data_size / 2) * 1000.0f / static_cast<float>(frame.sample_rate);
}

}  // namespace

bool UlvoAECANSProcessor::IsLibraryInputRate(int32_t rate) {
  switch (rate) {
    case 8000: case 16000: case 32000: case 44100: case 48000:
    case 88200: case 96000: case 176400: case 192000:
      return true;
    default:
      return false;
  }
}

bool UlvoAECANSProcessor::IsLibraryOutputRate(int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

int32_t UlvoAECANSProcessor::LibraryRateFor(int32_t rate) {
  // The list ascends, so the first match is the smallest listed rate that is not below the
  // request: 22050 gives 32000, and 96000 falls through to 48000.
  for (int32_t listed : {8000, 16000, 32000, 44100, 48000}) {
    if (rate <= listed) return listed;
  }
  return 48000;
}

UlvoAECANSProcessor::UlvoAECANSProcessor(int32_t out_sample_rate, std::string name)
    : name_(std::move(name)), out_frame_(out_sample_rate * 40 / 1000 > 0 ? out_sample_rate * 40 / 1000 : 0) {
  out_format_ = {out_sample_rate, 1, 16};
  // A rate of 0 means that no frame has been seen yet, so the first captured frame counts as a
  // rate change.
  play_format_ = {0, 1, 16};
  capture_format_ = {0, 1, 16};
}

UlvoAECANSProcessor::~UlvoAECANSProcessor() {
  SetAECLevel(0);
  SetANSLevel(0);
  if (instance_ != nullptr) Aecmaec_Free(instance_);
  instance_ = nullptr;
}

void UlvoAECANSProcessor::SetAECLevel(int32_t level) {
  // An unlisted level is ignored and the current one stays in force.
  if (level != 0 && level != 30 && level != 60 && level != 100) return;
  if (level == aec_level_) return;
  if (level != 0) {
    ZOC_LOGI("%s enable Ulvo %s AEC to level %d", kAecAnsLogTag, name_.c_str(), level);
    // Changing between two nonzero levels also restarts the warm-up and drops the queued playback.
    ResetCounters();
  } else {
    ZOC_LOGI("%s disable Ulvo %s AEC", kAecAnsLogTag, name_.c_str());
  }
  aec_level_ = level;
}

// No counters are reset here, since they measure only the echo path.
void UlvoAECANSProcessor::SetANSLevel(int32_t level) {
  if (level != 0 && level != 20 && level != 40 && level != 60 && level != 100) return;
  if (level == ans_level_) return;
  if (level != 0) {
    ZOC_LOGI("%s enable Ulvo %s ANS to level %d", kAecAnsLogTag, name_.c_str(), level);
  } else {
    ZOC_LOGI("%s disable Ulvo %s ANS", kAecAnsLogTag, name_.c_str());
  }
  ans_level_ = level;
}

// With capture_ms_ at 0, ReceivePlayedData refuses playback until the warm-up has passed again.
// The queue goes too, so that old playback is not matched with new capture.
void UlvoAECANSProcessor::ResetCounters() {
  capture_ms_ = 0;
  capture_ms_after_warmup_ = 0;
  play_ms_ = 0;
  play_buffer_.reset();
}

void UlvoAECANSProcessor::CreateProcessorIfNeeded() {
  // After a failed creation instance_ stays null, so a later Process call tries again.
  if (!Enabled() || instance_ != nullptr) return;
  int32_t error = 0;
  instance_ = Aecmaec_Create(&error, 0);
  if (instance_ == nullptr) {
    ZOC_LOGW("%s create Ulvo AEC[%d] and ANS[%d] processor failed[error code:%d]", kAecAnsLogTag, aec_level_,
             ans_level_, error);
    return;
  }
  InitializeProcessor();
}

void UlvoAECANSProcessor::InitializeProcessor() {
  if (!Enabled()) return;
  if (instance_ != nullptr && capture_format_.sample_rate != 0) {
    const int32_t capture = capture_format_.sample_rate;
    // Until playback arrives its rate is unknown, and the capture rate stands in for it.
    const int32_t play = play_format_.sample_rate != 0 ? play_format_.sample_rate : capture;
    const int32_t out = out_format_.sample_rate;
    // The library keeps its state when the rates repeat; a different set
    // first makes the second call start it afresh.
    int32_t result = Aecmaec_Set_SampleRates(instance_, 8000, 48000, 48000, 1, 1);
    if (result == 0) result = Aecmaec_Set_SampleRates(instance_, play, capture, out, 1, 1);
    if (result == 0) {
      ++initializations_;
      ZOC_LOGI("%s initialize %s AEC[%d] and ANS[%d] with sample rate play[%d] capture[%d] out[%d]", kAecAnsLogTag,
               name_.c_str(), aec_level_, ans_level_, play, capture, out);
    } else {
      // Dropping the instance lets CreateProcessorIfNeeded build a new one later; the capture rate
      // is already stored for it.
      Aecmaec_Free(instance_);
      instance_ = nullptr;
      ZOC_LOGE("%s init Ulvo AEC[%d] and ANS[%d] processor failed[error code:%d]", kAecAnsLogTag, aec_level_,
               ans_level_, result);
    }
  }
  // The counters restart on failure too, and also when there is no instance yet.
  ResetCounters();
}

// Returns null for a frame it cannot take, otherwise a pointer to out_frame_, which the next
// accepted call overwrites. A stereo input frame is itself turned into mono.
AudioFrame* UlvoAECANSProcessor::Process(AudioFrame* frame) {
  if (!Enabled() || frame == nullptr) return nullptr;
  MixToMonoInPlace(frame);
  // The rate is tested before MonoDurationMs divides by it. The exact comparison works because 20
  // ms at the usual rates is a whole number of samples, such as 882 at 44100 Hz.
  if (frame->channels != 1 || frame->bits != 16 || frame->sample_rate <= 0 || frame->buffer == nullptr ||
      MonoDurationMs(*frame) != static_cast<float>(kAecAnsFrameMs)) {
    return nullptr;
  }
  if (frame->sample_rate != capture_format_.sample_rate) {
    capture_format_.sample_rate = frame->sample_rate;
    // On the first frame there is no instance, so this only resets the counters;
    // CreateProcessorIfNeeded below then creates and initialises one with the stored rate.
    InitializeProcessor();
  }

  const int32_t out_bytes = out_format_.sample_rate * 40 / 1000;
  out_frame_.data_size = 0;
  // The buffer is zeroed and given its full length up front, so the caller gets 20 ms of silence
  // if the library writes nothing.
  if (out_frame_.buffer != nullptr) std::memset(out_frame_.buffer, 0, static_cast<size_t>(out_frame_.capacity));
  out_frame_.data_size = out_bytes;
  out_frame_.CopyInfoFrom(*frame);
  // These fields are set after CopyInfoFrom because they must describe the output, not the
  // captured frame.
  out_frame_.sample_rate = out_format_.sample_rate;
  out_frame_.channels = 1;
  out_frame_.bits = 16;
  out_frame_.frame_size_ms = kAecAnsFrameMs;

  CreateProcessorIfNeeded();
  FeedFarEnd();

  // instance_ is tested again here because a failed far-end call may have led to an initialisation
  // that freed it.
  if (instance_ != nullptr && frame->data_size > 0) {
    int32_t out_count = 0;
    int32_t voice = 0;
    const int32_t result = Aecmaec_Process(
        instance_, reinterpret_cast<const int16_t*>(frame->buffer), static_cast<int16_t>(frame->data_size / 2),
        reinterpret_cast<int16_t*>(out_frame_.buffer), &out_count, 0, &voice, aec_level_ != 0 ? 1 : 0,
        ans_level_ != 0 ? 1 : 0);
    // Time counts only when the library delivered a whole frame, 960 samples at 48000 Hz, with
    // echo cancellation on.
    if (result == 0 && out_count != 0 && out_count == out_bytes / 2 && aec_level_ != 0) {
      const int64_t ms = static_cast<int64_t>(MonoDurationMs(*frame));
      capture_ms_ += ms;
      // This starts at the same threshold from which ReceivePlayedData accepts playback, which
      // makes the two totals comparable.
      if (capture_ms_ >= kWarmupMs) capture_ms_after_warmup_ += ms;
    }
  }
  HandleAECProcessedDatasInvalidDifference();
  return &out_frame_;
}

void UlvoAECANSProcessor::FeedFarEnd() {
  if (aec_level_ == 0) {
    play_buffer_.reset();
    return;
  }
  // The queue is created only here, so playback is dropped until a Process call has run with echo
  // cancellation on.
  if (!play_buffer_) play_buffer_ = std::make_unique<AudioFrameRingBuffer>();
  // Without a full 20 ms of playback the captured frame is processed with no new far end.
  if (instance_ == nullptr || play_buffer_->AvailableFrameCountInMs(kAecAnsFrameMs) < 1) return;
  AudioFrame far;
  if (!play_buffer_->ReadFrameInMs(kAecAnsFrameMs, far)) return;
  MixToMonoInPlace(&far);
  const int32_t result =
      Aecmaec_Process_Farend(instance_, reinterpret_cast<const int16_t*>(far.buffer),
                             static_cast<int16_t>(far.data_size / 2));
  if (result != 0) InitializeProcessor();
}

void UlvoAECANSProcessor::HandleAECProcessedDatasInvalidDifference() {
  if (aec_level_ == 0 || capture_ms_after_warmup_ == 0 || play_ms_ == 0) return;
  const int64_t diff = std::llabs(capture_ms_after_warmup_ - play_ms_);
  // Each call stands for one 20 ms frame, so the totals are logged once per 1000 counted calls.
  log_elapsed_ms_ += kAecAnsFrameMs;
  if (log_elapsed_ms_ >= kStatisticsLogMs) {
    log_elapsed_ms_ = 0;
    ZOC_LOGI("%s AEC processed datas info[capture:%lld ms, play:%lld ms, diff:%lld ms]", kAecAnsLogTag,
             static_cast<long long>(capture_ms_after_warmup_), static_cast<long long>(play_ms_),
             static_cast<long long>(diff));
  }
  // Drift in either direction counts. The initialisation zeroes both totals, so the comparison
  // begins again after a new warm-up.
  if (diff >= kMaxDriftMs) InitializeProcessor();
}

void UlvoAECANSProcessor::ReceivePlayedData(const AudioFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size <= 0 || aec_level_ == 0 ||
      frame->sample_rate == 0 || capture_ms_ < kWarmupMs) {
    return;
  }
  // The first playback rate is compared with the capture rate, because that is what
  // InitializeProcessor assumed for playback.
  const int32_t previous = play_format_.sample_rate != 0 ? play_format_.sample_rate : capture_format_.sample_rate;
  // The new rate must be stored before InitializeProcessor reads it.
  play_format_.sample_rate = frame->sample_rate;
  if (previous != frame->sample_rate) InitializeProcessor();
  // An initialisation just above has dropped the queue, so the frame that brought the new rate is
  // not queued.
  if (!play_buffer_) return;
  play_buffer_->WriteFrame(*frame);
  const int32_t frame_bytes = frame->channels * frame->bits / 8;
  // 3840 bytes of 16-bit stereo are 960 samples per channel, which adds 20 ms at 48000 Hz.
  if (frame_bytes > 0) play_ms_ += static_cast<int64_t>(frame->data_size / frame_bytes) * 1000 / frame->sample_rate;
}

}  // namespace zomirel::audio

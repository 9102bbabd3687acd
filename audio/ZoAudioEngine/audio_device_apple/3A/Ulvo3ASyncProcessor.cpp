/*
 * Runs a captured frame through the 3A steps in place, under one mutex. ProcessCaptureData first
 * brings the processors in line with the current levels and the frame's rate, then gives the frame
 * to the cutter, which hands its pieces back through OnAudioFrame to OnCaptureData. Played frames
 * reach the same echo canceller through ReceivePlayedData.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ASyncProcessor.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

namespace {

constexpr char kSyncLogTag[] = "AudioEngine:Device";

}  // namespace

Ulvo3ASyncProcessor::~Ulvo3ASyncProcessor() {
  callbacker_.reset();
  aecans_processor_.reset();
  agc_processor_.reset();
}

// The gain control object stays until the next captured frame, where CreateProcessorIfNeeded drops
// it if its level is still 0.
void Ulvo3ASyncProcessor::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  aecans_processor_.reset();
  callbacker_.reset();
  AEC_level_ = ANS_level_ = AGC_Level_ = 0;
}

void Ulvo3ASyncProcessor::SetAECLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  AEC_level_ = level;
}

void Ulvo3ASyncProcessor::SetANSLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  ANS_level_ = level;
}

void Ulvo3ASyncProcessor::SetAGCLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  AGC_Level_ = level;
}

void Ulvo3ASyncProcessor::SetLevels(const Ulvo3ALevels& levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  AEC_level_ = levels.AEC_level;
  ANS_level_ = levels.ANS_level;
  AGC_Level_ = levels.AGC_Level;
}

Ulvo3ALevels Ulvo3ASyncProcessor::levels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {AEC_level_, ANS_level_, AGC_Level_};
}

int32_t Ulvo3ASyncProcessor::ProcessorRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aecans_processor_ ? aecans_processor_->out_format().sample_rate : 0;
}

void Ulvo3ASyncProcessor::CreateProcessorIfNeeded(int32_t sample_rate) {
  // The rate has to suit both sides of the library, because audio goes in and comes back at the
  // frame's own rate.
  const bool rate_taken =
      UlvoAECANSProcessor::IsLibraryInputRate(sample_rate) && UlvoAECANSProcessor::IsLibraryOutputRate(sample_rate);
  if ((AEC_level_ != 0 || ANS_level_ != 0) && rate_taken) {
    // Its output replaces the piece, so it must come out at the piece's rate.
    if (aecans_processor_ && aecans_processor_->out_format().sample_rate != sample_rate) aecans_processor_.reset();
    if (!aecans_processor_) aecans_processor_ = std::make_shared<UlvoAECANSProcessor>(sample_rate, "sync");
    // Levels are passed on with every captured frame, so a setter takes effect at the next one
    // without a new canceller.
    aecans_processor_->SetAECLevel(AEC_level_);
    aecans_processor_->SetANSLevel(ANS_level_);
  } else {
    // Just the last refused rate is remembered: a run of frames at 22050 Hz warns once, and a
    // change to another refused rate warns again.
    if ((AEC_level_ != 0 || ANS_level_ != 0) && sample_rate != refused_rate_) {
      refused_rate_ = sample_rate;
      ZOC_LOGW("%s sync 3A: %d Hz is not a voice library rate, audio passes without AEC and ANS", kSyncLogTag,
               sample_rate);
    }
    aecans_processor_.reset();
  }
  if (AGC_Level_ != 0) {
    if (!agc_processor_) agc_processor_ = std::make_shared<UlvoAGCProcessor>();
  } else {
    agc_processor_.reset();
  }
  // Without a cutter ProcessCaptureData returns early, and the frame stays as it came.
  if (AEC_level_ == 0 && ANS_level_ == 0 && AGC_Level_ == 0) {
    callbacker_.reset();
    return;
  }
  if (!callbacker_) {
    callbacker_ = std::make_unique<FormattedCaptureDataCallbacker>();
    // The object must be owned by a shared_ptr here, otherwise weak_from_this gives an empty
    // pointer and no piece can come back.
    callbacker_->SetCallback(weak_from_this());
  }
}

void Ulvo3ASyncProcessor::ProcessCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  CreateProcessorIfNeeded(frame->sample_rate);
  if (!callbacker_) return;
  // A fiftieth of a second is 20 ms: 960 samples at 48000 Hz, 320 at 16000 Hz.
  callbacker_->SetCallbackFormat(0, 1, static_cast<uint32_t>(frame->sample_rate / 50));
  // OnCaptureData runs while mutex_ is held, and std::mutex is not recursive, so nothing on that
  // path may call a method that locks it.
  callbacker_->OnCaptureData(frame);
}

void Ulvo3ASyncProcessor::OnCaptureData(AudioFrame* piece) {
  if (piece == nullptr) return;
  if (aecans_processor_) {
    AudioFrame* out = aecans_processor_->Process(piece);
    // An empty result or one at another rate leaves the piece as captured, and the copy is held to
    // the shorter size so it cannot run past the piece.
    if (out != nullptr && out->data_size != 0 && out->sample_rate == piece->sample_rate &&
        piece->buffer != nullptr) {
      std::memcpy(piece->buffer, out->buffer, static_cast<size_t>(std::min(out->data_size, piece->data_size)));
    }
  }
  if (agc_processor_) agc_processor_->Process(piece);
}

// Played audio that arrives before a captured frame has made the canceller is dropped.
void Ulvo3ASyncProcessor::ReceivePlayedData(AudioFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aecans_processor_) aecans_processor_->ReceivePlayedData(frame);
}

}  // namespace zomirel::audio

// The capture-and-encode module's audio side: the engine's local stream and
// its callbacks, application PCM and sample buffers, and the replay mixer's
// silence while a recording application's audio is muted or stopped.
#include <cstring>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoReplayKitMixer.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {
// Level given to the engine's soft AEC, AGC and ANS when one is switched on; the setters below
// pass 0 to switch it off.
constexpr int32_t kSoftLevelOn = 100;
// 1024 two-byte samples at the description's rate, in ms per block.
constexpr double kCaeAudioBlockSamples = 1024;
}  // namespace

// ---- the engine's local stream ----

void ZoCCaptureAndEnc::startLocalAudio() {
  auto engine = audioEngine();
  if (!engine) return;
  // The callbacks are installed before StartLocalAudio, so that the first frames of the new stream
  // already have somewhere to go.
  engine->SetCaptureRawDataCallback(audioRawCaptureCallback_);
  engine->SetCaptureDataCallback(audioCaptureCallback_);
  engine->SetEncodedDataCallback(encodedAudioCallback_);
  // Only Opus goes to the network; with any other codec the packed frames go
  // nowhere (and the engine's own default route is replaced as well).
  if (audioFormat_ == kAudioFormatOpus) {
    engine->SetEncodedDataPackWithUlvoHeaderCallback(audioEncodedUlvoCallback_);
  } else {
    engine->SetEncodedDataPackWithUlvoHeaderCallback({});
  }
  {
    // The format may have been set while there was no engine, so the stored one is applied at each
    // start. The lock is needed because setAudioCallbackDataFormat can replace the pointer from
    // another thread.
    std::lock_guard<std::mutex> lock(audioCallbackFormatMutex_);
    if (audioCallbackDataFormat_) engine->SetCaptureRawDataCallbackFormat(*audioCallbackDataFormat_);
  }
  audio::LocalAudioStartParam param;
  param.audio_format = static_cast<uint32_t>(audioFormat_.load());
  param.is_custom_capture = enableCustomAudioCapture_;
  param.flag_a = true;
  param.flag_b = false;
  engine->StartLocalAudio(param);
}

void ZoCCaptureAndEnc::stopLocalAudio() {
  auto engine = audioEngine();
  if (!engine) return;
  // The stream is stopped before its callbacks are emptied, the reverse of the order in
  // startLocalAudio.
  engine->StopLocalAudio();
  engine->SetEncodedDataPackWithUlvoHeaderCallback({});
  engine->SetCaptureRawDataCallback({});
  engine->SetCaptureDataCallback({});
  engine->SetEncodedDataCallback({});
}

void ZoCCaptureAndEnc::pauseRecord() {
  // Nothing is remembered here: without an engine the pause is lost, unlike the mute and preview
  // flags, which are stored first.
  if (auto engine = audioEngine()) engine->PauseAudioCapture(true);
}

void ZoCCaptureAndEnc::resumeRecord() {
  if (auto engine = audioEngine()) engine->ResumeAudioCapture();
}

void ZoCCaptureAndEnc::setEnableMute(bool enable) {
  enableMute_ = enable;
  if (auto engine = audioEngine()) engine->MuteLocalAudio(enable);
}

void ZoCCaptureAndEnc::setEnableAudioPreview(bool enable) {
  enableAudioPreview_ = enable;
  if (auto engine = audioEngine()) engine->EnableAudioEarMonitoring(enable, false);
}

void ZoCCaptureAndEnc::setEnableSoftAEC(bool enable) {
  if (auto engine = audioEngine()) engine->SetSoftAEC(enable ? kSoftLevelOn : 0);
}

void ZoCCaptureAndEnc::setEnableSoftAGC(bool enable) {
  if (auto engine = audioEngine()) engine->SetSoftAGC(enable ? kSoftLevelOn : 0);
}

void ZoCCaptureAndEnc::setEnableSoftANS(bool enable) {
  if (auto engine = audioEngine()) engine->SetSoftANS(enable ? kSoftLevelOn : 0);
}

void ZoCCaptureAndEnc::setAudioSampleRate(int32_t rate) {
  // Zero and negative rates are ignored: cast to unsigned, -1 would become 4294967295. The channel
  // setter does the same.
  if (auto engine = audioEngine(); engine && rate > 0) engine->SetCaptureSampleRate(static_cast<uint32_t>(rate));
}

int32_t ZoCCaptureAndEnc::audioSampleRate() const {
  auto engine = audioEngine();
  return engine ? static_cast<int32_t>(engine->GetCaptureSampleRate()) : 0;
}

void ZoCCaptureAndEnc::setAudioChannels(int32_t channels) {
  if (auto engine = audioEngine(); engine && channels > 0) engine->SetCaptureChannels(static_cast<uint32_t>(channels));
}

int32_t ZoCCaptureAndEnc::audioChannels() const {
  auto engine = audioEngine();
  return engine ? static_cast<int32_t>(engine->GetCaptureChannels()) : 0;
}

void ZoCCaptureAndEnc::setEnableEosMode(bool enable) {
  if (auto engine = audioEngine()) engine->EnableCaptureEOSMode(enable);
}

// Keeps a private copy for later starts and also hands the format to an engine that already
// exists. Null leaves the earlier format in force.
void ZoCCaptureAndEnc::setAudioCallbackDataFormat(const audio::DataCallbackFormat* format) {
  if (format == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(audioCallbackFormatMutex_);
    audioCallbackDataFormat_ = std::make_shared<audio::DataCallbackFormat>(*format);
  }
  // The lock has been released by now, so the engine is never called with
  // audioCallbackFormatMutex_ held here.
  if (auto engine = audioEngine()) engine->SetCaptureRawDataCallbackFormat(*format);
}

uint32_t ZoCCaptureAndEnc::volumeLevel() const {
  auto engine = audioEngine();
  return engine ? static_cast<uint32_t>(engine->GetCaptureVolumeLevel()) : 0;
}

void ZoCCaptureAndEnc::setAudioQosWithFrameLen(int64_t frameLenMs, int64_t encBitrate, float fecRate) {
  auto engine = audioEngine();
  if (!engine) return;
  engine->SetEncParams(static_cast<int32_t>(frameLenMs), static_cast<int32_t>(encBitrate));
  engine->SetEncFecRatio(fecRate);
}

// ---- the engine's callbacks, on its threads ----

void ZoCCaptureAndEnc::onRecordPcmData(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (auto custom = currentCustomPreprocessDelegate()) {
    custom->onRecordRawPcmData(frame->buffer, static_cast<size_t>(frame->data_size), frame->timestamp_ms,
                               frame->sample_rate, frame->channels, false);
  }
}

void ZoCCaptureAndEnc::onRecordSpeedPcmData(AudioFrame* frame) {
  if (frame == nullptr) return;
  // The module's delegate comes first and gets the frame itself, so samples it rewrites in place
  // are what the custom delegate then receives.
  if (auto delegate = currentDelegate()) delegate->onPreEncodeAudioFrame(frame);
  if (auto custom = currentCustomPreprocessDelegate()) {
    custom->onRecordPcmData(frame->buffer, static_cast<size_t>(frame->data_size), frame->timestamp_ms,
                            frame->sample_rate, frame->channels);
  }
}

void ZoCCaptureAndEnc::onRecordEncData(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (auto delegate = currentDelegate()) delegate->onEncAudio(frame);
}

void ZoCCaptureAndEnc::onEncodeDataWithUlvdHeader(AudioFrame* frame) {
  if (frame == nullptr) return;
  // Copied out so that the log lambda captures a plain number and not the frame, whose lifetime is
  // the engine's business.
  const uint32_t pts = frame->timestamp_ms;
  audioSendLogger_([pts](int64_t ticks) {
    ZOC_LOGI("[AudioCapture] send pts: %lu, ticks: %ld", static_cast<unsigned long>(pts), static_cast<long>(ticks));
  });
  audioDataSender_->SendEncodedAudio(frame);
}

// ---- application audio ----

bool ZoCCaptureAndEnc::sendCustomPCMData(const uint8_t* data, uint32_t len, uint64_t timestampMs,
                                         int32_t sampleRate, int32_t channels) {
  if (len != kCustomPcmBlock && len != kCustomPcmDoubleBlock) {
    ZOC_LOGE("sendCustomPCMData failed with invalid data len, only support [2048 or 4096], cur[%u]", len);
    return false;
  }
  if (!enableCustomAudioCapture_) {
    ZOC_LOGE("sendCustomPCMData failed with invalid mode type for send custom data");
    return false;
  }
  if (data == nullptr) {
    ZOC_LOGE("sendCustomPCMData failed with no data");
    return false;
  }
  auto engine = audioEngine();
  if (!engine) return false;
  // The engine's processing may work in place: it gets a copy, never the
  // caller's memory.
  AudioFrame frame(static_cast<int32_t>(len));
  frame.AppendData(data, static_cast<int32_t>(len));
  frame.sample_rate = sampleRate;
  frame.channels = channels;
  // Fixed, so callers must supply 16-bit samples: a 2048-byte block is 1024 mono samples.
  frame.bits = 16;
  frame.frame_size_ms = 20;
  // A timestamp of 0 stands for "now". The frame holds 32 bits of milliseconds, so larger values
  // wrap after about 49.7 days.
  frame.timestamp_ms = static_cast<uint32_t>(timestampMs != 0 ? timestampMs : generatePts_ms());
  engine->AppendCustomPCMData(&frame);
  return true;
}

bool ZoCCaptureAndEnc::sendCustomPCMData(const uint8_t* data, uint32_t len) {
  return sendCustomPCMData(data, len, generatePts_ms(), audioSampleRate(), audioChannels());
}

void ZoCCaptureAndEnc::PrepareCustomAudioBuffer() {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  // The trailing parentheses zero the memory. Preparing again throws away any partial block held
  // so far, which is why the offset returns to 0 under the same lock.
  audioBuffer_.reset(new uint8_t[kCustomAudioBufferBytes]());
  audioBufferOffset_ = 0;
}

void ZoCCaptureAndEnc::ReleaseCustomAudioBuffer() {
  // The silence is stopped before audioBufferLock_ is taken, so the request mutex and the mixer
  // are not touched while that lock is held.
  cancelSendMutedAudioSampleBuffer();
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  audioBuffer_.reset();
  audioBufferOffset_ = 0;
}

bool ZoCCaptureAndEnc::hasCustomAudioBuffer() const {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  return audioBuffer_ != nullptr;
}

int32_t ZoCCaptureAndEnc::customAudioBufferOffset() const {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  return audioBufferOffset_;
}

// Collects sample bytes and passes them on in 2048-byte blocks, keeping the rest for the next
// call. With an empty buffer, 4100 bytes give two blocks and leave 4; 2044 more then complete a
// third block and leave 0.
void ZoCCaptureAndEnc::sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample || !sample->GetDataBuffer()) return;
  const auto& block = sample->GetDataBuffer();
  const size_t length = block->DataLength();
  if (length == 0) {
    ZOC_LOGE("no audio data");
    return;
  }
  const platform::AudioStreamBasicDescription* desc =
      sample->GetFormatDescription() ? sample->GetFormatDescription()->GetStreamBasicDescription() : nullptr;
  // Checked under the lock: another thread may be writing into the buffer,
  // or the end of application capture may have freed it.
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  if (!audioBuffer_) {
    ZOC_LOGE("sendAudioSampleBuffer without custom audio capture, dropped");
    return;
  }
  // An oversized sample is dropped whole and the bytes already held stay: with 1000 held, 480000
  // more do not fit into 480000. The offset is widened first, so the sum is made in size_t.
  if (static_cast<size_t>(audioBufferOffset_) + length > static_cast<size_t>(kCustomAudioBufferBytes)) {
    ZOC_LOGE("Buffer size over %d, %d", static_cast<int>(length), audioBufferOffset_);
    return;
  }
  // Appended behind the kept bytes. The offset moves only at the end, so a failed copy leaves the
  // earlier remainder valid.
  if (!block->CopyDataBytes(0, length, audioBuffer_.get() + audioBufferOffset_)) {
    ZOC_LOGE("CMBlockBufferCopyDataBytes error %d", static_cast<int>(platform::kMediaInvalidArgument));
    return;
  }
  size_t total = static_cast<size_t>(audioBufferOffset_) + length;
  size_t sent = 0;
  // Blocks are dated from the current time, not from the sample's presentation time, and d spaces
  // the blocks of one call.
  const uint64_t t0 = generatePts_ms();
  uint64_t d = 0;
  // Without a description there is no rate or channel count to send with, so the bytes just stay
  // in the buffer.
  if (desc != nullptr) {
    const double rate = desc->sample_rate;
    while (total >= kCustomPcmBlock) {
      sendCustomPCMData(audioBuffer_.get() + sent, kCustomPcmBlock, t0 + d, static_cast<int32_t>(rate),
                        static_cast<int32_t>(desc->channels_per_frame));
      sent += kCustomPcmBlock;
      total -= kCustomPcmBlock;
      // At 44100 Hz a block lasts 1000 / (44100 / 1024) = 23.2 ms. The sum is cut to whole
      // milliseconds each time, so d runs 0, 23, 46. A rate of 0 would divide by zero, hence the
      // test.
      if (rate > 0) d = static_cast<uint64_t>(static_cast<double>(d) + 1000.0 / (rate / kCaeAudioBlockSamples));
    }
  }
  // Moves the unsent tail to the front, so that the next block starts at byte 0 again: after 4100
  // bytes, sent is 4096 and total is 4.
  if (sent > 0) std::memmove(audioBuffer_.get(), audioBuffer_.get() + sent, total);
  audioBufferOffset_ = static_cast<int32_t>(total);
}

std::shared_ptr<ZoReplayKitMixer> ZoCCaptureAndEnc::replayMixer() {
  std::lock_guard<std::mutex> lock(mixerMutex_);
  // Created on first use under the lock, so that threads asking at the same time share one mixer.
  if (!replayMixer_) replayMixer_ = ZoReplayKitMixer::Create();
  return replayMixer_;
}

// Mixes an application buffer, sends the result through the one-argument overload and re-arms the
// silence timer. Since each buffer cancels the pending request, the timer runs out only once
// buffers stop coming.
void ZoCCaptureAndEnc::sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type) {
  if (!sample) return;
  // Muted application audio stays silence, whatever the application sends.
  if (customAudioMuted_ && enableCustomAudioCapture_) return;
  const std::shared_ptr<ZoReplayKitMixer> mixer = replayMixer();
  CancelMutedAudioRequest();
  // The buffer that ends a silence is mixed, not dropped: the mixer leaves
  // its pause before it is handed the buffer.
  mixer->resume();
  // The mixer may return nothing; the timer is re-armed below all the same.
  if (std::shared_ptr<platform::SampleBuffer> mixed = mixer->newSampleByMix(sample, type)) {
    sendAudioSampleBuffer(mixed);
  }
  // The queued task holds only a weak reference, so it neither keeps the module alive nor runs on
  // a destroyed one.
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  platform::DispatchQueue::MainQueue()->Async([weak] {
    if (auto self = weak.lock()) self->sendMutedAudioSampleBufferDelay();
  });
}

void ZoCCaptureAndEnc::CancelMutedAudioRequest() {
  std::lock_guard<std::mutex> lock(mutedRequestMutex_);
  // An id of 0 means that no request is pending.
  if (mutedRequestId_ != 0) platform::DispatchQueue::MainQueue()->Cancel(mutedRequestId_);
  mutedRequestId_ = 0;
}

void ZoCCaptureAndEnc::sendMutedAudioSampleBufferDelay() {
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(mutedRequestMutex_);
  // Cancelled here and not through CancelMutedAudioRequest, which would lock the same
  // non-recursive mutex again. One lock over both steps also keeps two callers from leaving two
  // timers armed.
  if (mutedRequestId_ != 0) platform::DispatchQueue::MainQueue()->Cancel(mutedRequestId_);
  mutedRequestId_ = platform::DispatchQueue::MainQueue()->After(kMutedAudioDelayMs, [weak] {
    if (auto self = weak.lock()) self->sendMutedAudioSampleBuffer();
  });
}

void ZoCCaptureAndEnc::sendMutedAudioSampleBuffer() {
  {
    std::lock_guard<std::mutex> lock(mutedRequestMutex_);
    // The request has fired, or was cancelled by setCustomAudioMuted, so its id must not be used
    // for a later cancel.
    mutedRequestId_ = 0;
  }
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  replayMixer()->pause([weak](const std::shared_ptr<platform::SampleBuffer>& silence) {
    // Silence takes the one-argument overload on purpose: the mixing one would drop it while
    // muted, and would otherwise resume the mixer and so end the silence.
    if (auto self = weak.lock()) self->sendAudioSampleBuffer(silence);
  });
}

void ZoCCaptureAndEnc::cancelSendMutedAudioSampleBuffer() {
  CancelMutedAudioRequest();
  std::shared_ptr<ZoReplayKitMixer> mixer;
  {
    std::lock_guard<std::mutex> lock(mixerMutex_);
    // Read directly, because replayMixer() would create a mixer just to resume it. The copy lets
    // resume() run outside the lock.
    mixer = replayMixer_;
  }
  if (mixer) mixer->resume();
}

void ZoCCaptureAndEnc::setCustomAudioMuted(bool muted) {
  // Set before the silence starts, so that application buffers arriving from now on are turned
  // away and cannot resume the mixer.
  customAudioMuted_ = muted;
  if (muted) {
    if (enableCustomAudioCapture_) {
      CancelMutedAudioRequest();
      sendMutedAudioSampleBuffer();
    } else {
      // Without application PCM there is no stream to fill with silence, so muting stops custom
      // capture and pauses; unmuting undoes the two steps in reverse order.
      stopCustomCapture();
      pause();
    }
    return;
  }
  if (enableCustomAudioCapture_) {
    // No timer is armed here, so nothing flows until the application's next buffer.
    cancelSendMutedAudioSampleBuffer();
  } else {
    resume();
    startCustomCapture();
  }
}

}  // namespace zomirel::api

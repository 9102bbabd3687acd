/*
 * Mixes application and microphone audio into one unbroken mono stream. Each incoming sample is
 * queued by source, then blocks are picked, paired and mixed until none is ready, and the result
 * is stamped with the running send time instead of its capture time. Nothing is produced until a
 * start time is set. While paused, a timer sends silence along the same time line and incoming
 * samples are refused; after resume, the first buffer pads what gap remains. One mutex guards the
 * queues, flags and times, and the private steps expect it to be held.
 */
#include "api/common/ZoReplayKitMixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

using platform::MediaTime;

// Shared by all mixers, so a gap can be measured across two of them; zero means that nothing has
// arrived yet.
std::atomic<int64_t> ZoReplayKitMixer::lastArrivalTick_{0};

// Packed 16-bit mono: 2 bytes a frame, so 88200 bytes a second, the rate behind the gap arithmetic
// in getSendSampleBuffer.
platform::AudioStreamBasicDescription ZoReplayKitMixer::OutputDescription() {
  platform::AudioStreamBasicDescription asbd;
  asbd.sample_rate = 44100;
  asbd.format_id = platform::kAudioFormatLinearPCM;
  asbd.format_flags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
  asbd.bytes_per_packet = 2;
  asbd.frames_per_packet = 1;
  asbd.bytes_per_frame = 2;
  asbd.channels_per_frame = 1;
  asbd.bits_per_channel = 16;
  return asbd;
}

std::shared_ptr<ZoReplayKitMixer> ZoReplayKitMixer::Create() {
  // Must be owned by a shared_ptr, because pause takes a weak reference to the object.
  return std::shared_ptr<ZoReplayKitMixer>(new ZoReplayKitMixer());
}

// The format and both queues are built from asbd_, so it has to be declared ahead of them in the
// class.
ZoReplayKitMixer::ZoReplayKitMixer()
    : asbd_(OutputDescription()),
      format_(platform::FormatDescription::CreateForAudio(asbd_)),
      appSamples_(asbd_),
      micSamples_(asbd_) {}

ZoReplayKitMixer::~ZoReplayKitMixer() {
  if (audioTimer_) audioTimer_->Cancel();
}

void ZoReplayKitMixer::ResetArrivalTickForTesting() { lastArrivalTick_ = 0; }

void ZoReplayKitMixer::setStartTime(MediaTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first valid time counts; a later one would move the send time under a running stream.
  if (startTime_.IsValid() || !time.IsValid()) return;
  startTime_ = time;
  lastSendTime_ = time;
}

MediaTime ZoReplayKitMixer::startTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startTime_;
}

MediaTime ZoReplayKitMixer::lastSendTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSendTime_;
}

bool ZoReplayKitMixer::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The timer doubles as the paused flag: pause sets it and resume takes it away.
  return audioTimer_ != nullptr;
}

int64_t ZoReplayKitMixer::deltaTime() const {
  const int64_t delta = deltaTime_;
  return std::llabs(delta) < 3000 ? delta : 0;
}

void ZoReplayKitMixer::clear() {
  // The start and send times stay, so the output carries on from where it was.
  std::lock_guard<std::mutex> lock(mutex_);
  appSamples_.clear();
  micSamples_.clear();
  hasMicIn_ = false;
  hasAppIn_ = false;
}

// Call with mutex_ held and a non-null sample. Every type other than the application's is treated
// as microphone.
void ZoReplayKitMixer::appendSample(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type) {
  if (type != kTypeApplication) {
    micSamples_.push(sample);
    return;
  }
  const int64_t now = static_cast<int64_t>(zof_gettickcount());
  const int64_t last = lastArrivalTick_.exchange(now);
  const int64_t gap = now - last;
  // Keeps a new gap only if it lies within 201 to 999 ticks and differs from the stored one by at
  // least 51. With 300 stored, 340 is ignored and 360 replaces it. The very first arrival has no
  // predecessor and is not measured.
  if (last != 0 && gap >= 201 && gap <= 999 && std::llabs(gap - deltaTime_) >= 51) deltaTime_ = gap;

  const MediaTime pts = sample->GetPresentationTimeStamp();
  if (lastAppTime_.IsValid() && CompareMediaTime(pts, lastAppTime_) <= 0) {
    // The application's audio started over: what was queued belongs to the
    // old time line.
    appSamples_.clear();
    // Makes pickBuffer line the two sources up again on the new time line.
    timeChecked_ = false;
    return;
  }
  lastAppTime_ = pts;
  appSamples_.push(sample);
}

// Chooses the next block to send. `first` alone is sent as it is; with `second`, the application's
// block is to be mixed into the microphone's. Both stay null when there is nothing to send or it
// pays to wait, which ends the caller's loop.
void ZoReplayKitMixer::pickBuffer(std::shared_ptr<MyAudioBuffer>* first, std::shared_ptr<MyAudioBuffer>* second) {
  *first = nullptr;
  *second = nullptr;
  if (!startTime_.IsValid()) return;
  if (micSamples_.count() == 0) {
    // Once the microphone has delivered, its empty queue means wait: application blocks stay
    // queued for it until clear() resets the flag.
    if (hasMicIn_) return;
    while (auto block = appSamples_.pop()) {
      // Application blocks from before the start time are dropped here.
      if (CompareMediaTime(block->time(), startTime_) >= 0) {
        *first = std::move(block);
        break;
      }
    }
    hasAppIn_ = true;
    hasMicIn_ = false;
    return;
  }
  hasMicIn_ = true;
  if (appSamples_.count() == 0) {
    // The application was heard but the two are not yet aligned, so microphone blocks are held
    // back until kMicWaitBlocks of them are queued.
    if (hasAppIn_ && !timeChecked_ && micSamples_.count() < kMicWaitBlocks) return;
    *first = micSamples_.pop();
    // From here on microphone blocks go out without that wait, until application audio turns up
    // again.
    hasAppIn_ = false;
    return;
  }
  hasAppIn_ = true;
  *first = micSamples_.pop();
  *second = appSamples_.pop();
  if (timeChecked_ || appSamples_.count() == 0) return;
  const MediaTime micTime = (*first)->time();
  // Drops application blocks older than the microphone's. With the microphone at 1.00 s and
  // application blocks at 0.95, 0.98, 1.00 and 1.02 s, the first two go and 1.00 is paired. If the
  // queue runs dry on the way, timeChecked_ stays false and the next pair is checked again.
  while (CompareMediaTime(micTime, (*second)->time()) > 0) {
    *second = appSamples_.pop();
    if (appSamples_.count() == 0) return;
  }
  timeChecked_ = true;
}

// Adds `source` at half strength to `destination` in place; `length` is in bytes, and an odd last
// byte is ignored. 30000 and 10000 give 35000, which is held at 32767 instead of wrapping to a
// negative sample.
void ZoReplayKitMixer::mixAudioInternal(int16_t* destination, const int16_t* source, uint32_t length) {
  if (destination == nullptr || source == nullptr || length < 2) return;
  for (uint32_t i = 0; i < length / 2; ++i) {
    const int32_t mixed = static_cast<int32_t>(destination[i] + 0.5 * source[i]);
    destination[i] = static_cast<int16_t>(std::clamp(mixed, -32768, 32767));
  }
}

std::shared_ptr<platform::SampleBuffer> ZoReplayKitMixer::newSampleByMix(
    const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t type) {
  if (!sample) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioTimer_ || !startTime_.IsValid()) return nullptr;
  appendSample(sample, type);
  std::shared_ptr<MyAudioBuffer> result;
  std::shared_ptr<MyAudioBuffer> first;
  std::shared_ptr<MyAudioBuffer> second;
  // One incoming sample may release several blocks; they are joined into one output. Every round
  // takes at least one block off a queue, so the loop ends.
  for (pickBuffer(&first, &second); first; pickBuffer(&first, &second)) {
    if (second) {
      // Blocks are whole 2048-byte runs; the shorter one bounds the mix.
      const uint32_t length = std::min(first->byteSize(), second->byteSize());
      mixAudioInternal(reinterpret_cast<int16_t*>(first->data()), reinterpret_cast<const int16_t*>(second->data()),
                       length);
    }
    if (!result) {
      // The output keeps the first block's time, which matters only for measuring the gap after a
      // pause.
      result = std::make_shared<MyAudioBuffer>(first->data(), first->byteSize(), first->time());
    } else {
      result->appendAudioBuffer(AudioBufferRecord{1, first->byteSize(), first->data()});
    }
  }
  return getSendSampleBuffer(std::move(result));
}

std::shared_ptr<platform::SampleBuffer> ZoReplayKitMixer::getSendSampleBuffer(std::shared_ptr<MyAudioBuffer> buffer) {
  if (!buffer || !startTime_.IsValid() || !format_) return nullptr;
  if (packPauseDelay_) {
    if (CompareMediaTime(buffer->time(), lastSendTime_) > 0) {
      const double gapSeconds = buffer->time().Seconds() - lastSendTime_.Seconds();
      // Half a second is 44100 bytes. In whole 2048-byte blocks that is 21, so 43008 bytes of
      // silence go in front and the remainder is dropped. A gap of one block or less is not
      // padded.
      const int64_t gapBytes = static_cast<int64_t>(gapSeconds * 44100 * 2);
      if (gapBytes >= static_cast<int64_t>(kBlockBytes) + 1) {
        const size_t pad = static_cast<size_t>(gapBytes / kBlockBytes * kBlockBytes);
        std::vector<uint8_t> padded(pad, 0);
        padded.insert(padded.end(), buffer->data(), buffer->data() + buffer->byteSize());
        buffer = std::make_shared<MyAudioBuffer>(padded.data(), padded.size(), lastSendTime_);
      }
    }
    // The gap is filled by the first buffer after the pause, or not at all.
    packPauseDelay_ = false;
  }
  platform::SampleTimingInfo timing;
  timing.duration = MediaTime::Make(1, 44100);
  timing.presentation_time = lastSendTime_;
  // The next buffer starts exactly where this one ends, whatever its capture time was.
  lastSendTime_ = AddMediaTime(lastSendTime_, buffer->byteSize(), MyAudioBuffer::kBytesPerSecond);
  return platform::SampleBuffer::CreateWithBlockBuffer(
      platform::BlockBuffer::CreateWithCopy(buffer->data(), buffer->byteSize()), format_, timing);
}

void ZoReplayKitMixer::pause(SilenceBlock block) {
  std::shared_ptr<platform::DispatchTimer> timer =
      platform::DispatchTimer::Create(platform::DispatchQueue::GetGlobalQueue(0));
  std::shared_ptr<platform::DispatchTimer> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second pause takes over from the first, with its own block and timer.
    previous = std::exchange(audioTimer_, timer);
  }
  if (previous) previous->Cancel();
  std::weak_ptr<ZoReplayKitMixer> weak = weak_from_this();
  // The timer holds this handler, so a strong reference to the timer inside it would keep both
  // alive.
  std::weak_ptr<platform::DispatchTimer> weakTimer = timer;
  timer->StartNanos(0, kSilenceIntervalNs, 0, [weak, weakTimer, block = std::move(block)] {
    auto self = weak.lock();
    auto current = weakTimer.lock();
    if (self && current) self->SilenceTick(current, block);
  });
}

void ZoReplayKitMixer::SilenceTick(const std::shared_ptr<platform::DispatchTimer>& timer, const SilenceBlock& block) {
  std::shared_ptr<platform::SampleBuffer> silence;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A tick that lost the race with resume (or a newer pause) makes nothing.
    if (audioTimer_ != timer) return;
    static const std::vector<uint8_t> kZeros(kBlockBytes, 0);
    // Stamped with the send time itself, so it never counts as lying after a gap.
    silence = getSendSampleBuffer(std::make_shared<MyAudioBuffer>(kZeros.data(), kZeros.size(), lastSendTime_));
  }
  // Called with the mutex released, so the block may call back into the mixer without locking it
  // twice.
  if (silence && block) block(silence);
}

void ZoReplayKitMixer::resume() {
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!audioTimer_) return;
    timer = std::move(audioTimer_);
    // Set only after a real pause; the next buffer sent uses it up.
    packPauseDelay_ = true;
    // Samples are refused during a pause, so whatever is still queued dates from before it.
    appSamples_.clear();
    micSamples_.clear();
  }
  timer->Cancel();
}

}  // namespace zomirel::api

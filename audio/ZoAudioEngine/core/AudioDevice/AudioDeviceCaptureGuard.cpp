/*
 * Detects a stalled capture stream from the age of a timestamp and fills the gap with silent
 * frames. StartCaptureGuard, FeedCaptureData and Stop stamp last_device_event_time_ on the
 * caller's thread; OnTimer compares that stamp with the clock on each tick. Changes to format and
 * threshold are posted to the guard's loop, so they fall between ticks and not inside one.
 * SetConfig has to come before StartCaptureGuard for a new interval to count, since the interval
 * is read when the timer starts.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCaptureGuard.h"

#include <algorithm>
#include <utility>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

namespace {

// Start of both event texts; the tests compare the complete messages, so a change here must be
// made there too.
constexpr char kGuardEventTag[] = "audio|Event|local|";
constexpr int32_t kEventStartCaptureGuard = 10000;
constexpr int32_t kEventStopCaptureGuard = 10001;

}  // namespace

AudioDeviceCaptureGuard::AudioDeviceCaptureGuard()
    : loop_(MessageLoop::Create(kThreadName)), timer_(PeriodicTimer::Create(loop_)) {}

AudioDeviceCaptureGuard::~AudioDeviceCaptureGuard() {
  // Ticks and posted tasks capture a bare this, so the timer is stopped before any member is
  // destroyed.
  Stop();
  timer_.reset();
  // Joins the thread before the silence buffer goes.
  loop_.reset();
}

// Packs the format into one word so that a reader never sees the rate of one format with the
// channels of another. 48000 Hz, 1 channel, 16 bits becomes 0x0000BB8000010010. The casts to
// unsigned types stop a negative value from spreading its sign bits over the neighbouring fields;
// channels and bits keep only their low 16 bits.
uint64_t AudioDeviceCaptureGuard::Pack(const Format& format) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(format.sample_rate)) << 32) |
         (static_cast<uint64_t>(static_cast<uint16_t>(format.channels)) << 16) |
         static_cast<uint64_t>(static_cast<uint16_t>(format.bits));
}

AudioDeviceCaptureGuard::Format AudioDeviceCaptureGuard::Unpack(uint64_t packed) {
  Format format;
  format.sample_rate = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
  format.channels = static_cast<int16_t>(static_cast<uint16_t>(packed >> 16));
  format.bits = static_cast<int16_t>(static_cast<uint16_t>(packed));
  return format;
}

void AudioDeviceCaptureGuard::PostTask(MessageLoop::Task task) {
  if (loop_) loop_->PostTask(std::move(task));
}

void AudioDeviceCaptureGuard::SetCallback(AudioCaptureGuardCallback* callback) { callback_.store(callback); }

void AudioDeviceCaptureGuard::SetConfig(uint32_t interval_ms, uint32_t threshold_ms) {
  ZOC_LOGI("AudioDeviceCaptureGuard::SetConfig interval(%d), threshold(%d)", static_cast<int>(interval_ms),
           static_cast<int>(threshold_ms));
  interval_ms_.store(interval_ms);
  // Unlike the interval, a new threshold takes effect on a guard that is already running.
  PostTask([this, threshold_ms] { threshold_ms_.store(threshold_ms); });
}

void AudioDeviceCaptureGuard::StartCaptureGuard(int32_t sample_rate, int32_t channels, int32_t bits) {
  // Counts as an event, so the device gets a full threshold of time to deliver its first data.
  last_device_event_time_.store(zof_gettickcount());
  ZOC_LOGI("AudioDeviceCaptureGuard::StartCaptureGuard sample_rate(%d), channel(%d), bits(%d), "
           "last_device_event_time_:%lld",
           sample_rate, channels, bits, static_cast<long long>(last_device_event_time_.load()));
  const Format format{sample_rate, channels, bits};
  PostTask([this, format] {
    // Clears a state left over from an earlier run without sending a stop event.
    active_.store(false);
    format_.store(Pack(format));
  });
  if (timer_) timer_->Start(static_cast<int32_t>(interval_ms_.load()), [this] { OnTimer(); });
}

void AudioDeviceCaptureGuard::FeedCaptureData(int32_t sample_rate, int32_t channels, int32_t bits) {
  last_device_event_time_.store(zof_gettickcount());
  const Format format{sample_rate, channels, bits};
  const uint64_t packed = Pack(format);
  // Posts only when the format differs, which keeps the usual call on the capture path down to a
  // clock read and atomic accesses.
  if (format_.load() != packed) PostTask([this, packed] { format_.store(packed); });
}

void AudioDeviceCaptureGuard::Stop() {
  // A new stamp makes a tick already in progress fail its comparison with last. active_ isn't
  // cleared here, and no stop event is sent from here.
  last_device_event_time_.store(zof_gettickcount());
  ZOC_LOGI("AudioDeviceCaptureGuard::Stop() last_device_event_time_:%lld",
           static_cast<long long>(last_device_event_time_.load()));
  if (timer_) timer_->Stop();
}

void AudioDeviceCaptureGuard::OnTimer() {
  const uint64_t last = last_device_event_time_.load();
  const uint64_t now = zof_gettickcount();
  // Signed, so a stamp later than now gives a small negative age rather than a huge one that would
  // look like a stall.
  const int64_t elapsed = static_cast<int64_t>(now - last);
  const Format format = Unpack(format_.load());
  // last also serves as a token: if the stamp no longer equals it, data arrived during this tick
  // and control falls through to the stop branch.
  if (elapsed >= static_cast<int64_t>(threshold_ms_.load()) && last_device_event_time_.load() == last) {
    if (!active_.load()) {
      active_.store(true);
      AudioEventMessage(AudioEventMessage::kEvent, kEventStartCaptureGuard, kGuardEventTag)
          << "AudioDevice: start capture guard" << " " << "[sample_rate:" << format.sample_rate
          << " channels:" << format.channels << " bits:" << format.bits << "]";
      ZOC_LOGI("AudioDeviceCaptureGuard AudioDevice: start capture guard, duration:%lld, zof_gettickcount:%lld, "
               "last_device_event_time:%lld",
               static_cast<long long>(elapsed), static_cast<long long>(now), static_cast<long long>(last));
    }
    // Bytes in one frame; 8000 is 8 bits times 1000 ms. For 48000 Hz, 1 channel, 16 bits: 48000 *
    // 1 * 16 * 20 / 8000 = 1920. It is 0 while no format has been set.
    const int64_t size = static_cast<int64_t>(format.sample_rate) * format.channels * format.bits * kFrameMs / 8000;
    if (size > 0) {
      if (static_cast<int64_t>(silence_.size()) != size) silence_.assign(static_cast<size_t>(size), 0);
      AudioFrame frame;
      frame.SetBuffer(silence_.data(), static_cast<int32_t>(size), false);
      frame.frame_size_ms = kFrameMs;
      frame.sample_rate = format.sample_rate;
      frame.channels = format.channels;
      frame.bits = format.bits;
      frame.timestamp_ms = static_cast<uint32_t>(generatePts_ms());
      if (last_device_event_time_.load() == last) {
        // The receiver gets a writable frame, so the samples are zeroed before each delivery.
        std::fill(silence_.begin(), silence_.end(), 0);
        if (AudioCaptureGuardCallback* callback = callback_.load()) callback->OnCaptureGuardAudioData(&frame);
        return;
      }
    } else if (last_device_event_time_.load() == last) {
      // No usable format, but still stalled: the guard stays active without producing frames, and
      // returning here avoids a false stop event.
      return;
    }
  }
  // Reached when capture is alive. The flag limits the stop event to one per stall instead of one
  // per tick.
  if (active_.load()) {
    active_.store(false);
    AudioEventMessage(AudioEventMessage::kEvent, kEventStopCaptureGuard, kGuardEventTag)
        << "AudioDevice: stop capture guard" << " " << "[sample_rate:" << format.sample_rate
        << " channels:" << format.channels << " bits:" << format.bits << "]";
    ZOC_LOGI("AudioDeviceCaptureGuard AudioDevice: stop capture guard");
  }
}

}  // namespace zomirel::audio

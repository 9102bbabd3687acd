// The application's audio frame delegate, the formats its three kinds of
// frames come in, and recording the call's audio to a file.
#include "api/qumo/QumoAudioFrameAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// Recordings are always 48 kHz mono 16-bit, whatever the call runs at.
constexpr float kRecordingSampleRate = 48000.0f;
constexpr int32_t kRecordingChannels = 1;
constexpr int32_t kRecordingBits = 16;
// Also the answer when there is no audio engine to record with.
constexpr int32_t kErrRecordingPathEmpty = -2;
constexpr int32_t kErrCallbackFormatInvalid = -1;
// Both bounds are inclusive: 160 and 8192 pass, 159 and 8193 are refused.
constexpr int32_t kCallbackSamplesMin = 160;
constexpr int32_t kCallbackSamplesMax = 8192;

// The rate is narrowed to 32 bits before the test, the same way ApplyCallbackFormat narrows it
// before use, so the value checked is the value applied.
bool IsValidCallbackFormat(const QumoAudioFrameDelegateFormat& format) {
  const auto rate = static_cast<int32_t>(format.sampleRate);
  const bool rate_ok = rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
  const bool channels_ok = format.channels == 1 || format.channels == 2;
  const bool samples_ok = format.samplesPerCall >= kCallbackSamplesMin && format.samplesPerCall <= kCallbackSamplesMax;
  return rate_ok && channels_ok && samples_ok;
}

using FormatSetter = void (audio::AudioEngine::*)(const audio::DataCallbackFormat&);

// Shared by the three format methods, which differ in the logged name and in the audio engine
// setter they pass. The check runs on the caller's thread and the setter later through asyncRun,
// so 0 means the format was accepted and not that it is already in force.
int32_t ApplyCallbackFormat(QumoEngine& engine, const char* name, const QumoAudioFrameDelegateFormat& format,
                            FormatSetter setter) {
  const auto rate = static_cast<int32_t>(format.sampleRate);
  engine.apiLog(StringFormat("%s sampleRate:%d channel:%d samplesPerCall:%d", name, rate, format.channels,
                             format.samplesPerCall));
  // The log line above is written for refused formats too. The check has to come before the
  // unsigned casts below, which would turn a negative channel count into a huge one.
  if (!IsValidCallbackFormat(format)) return kErrCallbackFormatInvalid;
  audio::DataCallbackFormat record;
  record.Set(static_cast<uint32_t>(rate), static_cast<uint32_t>(format.channels),
             static_cast<uint32_t>(format.samplesPerCall));
  // The record is captured by value because this function has returned by the time the block may
  // run.
  engine.asyncRun([record, setter](QumoEngine& self) {
    if (auto audio = self.audioEngine()) ((*audio).*setter)(record);
  });
  return 0;
}

}  // namespace

// An empty or already expired pointer clears the delegate and takes both data callbacks off the
// audio engine.
void QumoEngine::setAudioFrameDelegate(std::weak_ptr<QumoAudioFrameDelegate> delegate) {
  asyncRun([delegate](QumoEngine& engine) {
    bool set = false;
    {
      std::lock_guard<std::mutex> lock(engine.audio_frame_delegate_mutex_);
      engine.audio_frame_delegate_ = delegate;
      // The version is stored after the pointer and with release order, so a thread that loads the
      // new number with acquire order also sees what was written before it.
      engine.audio_frame_delegate_version_.store(NextAudioFrameDelegateVersion(), std::memory_order_release);
      set = !delegate.expired();
    }
    // The lock has been released by now, so the audio engine is not called with the mutex held and
    // a callback that needs the mutex cannot deadlock against it.
    auto audio = engine.audioEngine();
    if (!audio) return;
    audio->SetPlayoutDataCallback(set ? engine.audio_playout_callback_ : nullptr);
    audio->SetMixedAllDataCallback(set ? engine.audio_engine_callback_adapter_ : nullptr);
  });
}

// Switches the playout callback alone and leaves the mixed one as it is. Hooking needs a live
// delegate, unhooking does not.
void QumoEngine::hookPlayoutFrames(bool hook) {
  auto audio = audioEngine();
  if (!audio) return;
  if (hook && !audioFrameDelegate()) return;
  audio->SetPlayoutDataCallback(hook ? audio_playout_callback_ : nullptr);
}

int32_t QumoEngine::setCapturedRawAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) {
  return ApplyCallbackFormat(*this, "setCaptureAudioFrameDelegateFormat", format,
                             &audio::AudioEngine::SetCaptureRawDataCallbackFormat);
}

int32_t QumoEngine::setLocalProcessedAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) {
  return ApplyCallbackFormat(*this, "setLocalProcessedAudioFrameDelegateFormat", format,
                             &audio::AudioEngine::SetLocalProcessedDataCallbackFormat);
}

int32_t QumoEngine::setMixedPlayAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) {
  return ApplyCallbackFormat(*this, "setMixedPlayAudioFrameDelegateFormat", format,
                             &audio::AudioEngine::SetPlayoutDataCallbackFormat);
}

int32_t QumoEngine::startAudioRecording(const QumoAudioRecordingParams& params) {
  // A missing path and an empty one are treated alike from here on; only the log line tells them
  // apart.
  const std::string path = params.filePath.value_or("");
  apiLog(StringFormat("startLocalAudioRecord path:%s", params.filePath ? path.c_str() : "(null)"));
  if (path.empty()) return kErrRecordingPathEmpty;
  auto audio = audioEngine();
  if (!audio) return kErrRecordingPathEmpty;
  audio::AudioFileWriteParams record;
  record.sample_rate = kRecordingSampleRate;
  record.channels = kRecordingChannels;
  record.bits = kRecordingBits;
  record.path = path;
  const int32_t result = audio->StartAudioFileDumping(record);
  // Set after a successful start only, so a start refused because another recording runs changes
  // nothing for that one.
  if (result == 0) audio->SetAudioFileDumpingCallback(audio_file_write_callback_);
  return result;
}

void QumoEngine::stopAudioRecording() {
  apiLog("stopLocalAudioRecord");
  if (auto audio = audioEngine()) {
    // The callback is still installed while the recording is being stopped and is removed after
    // that.
    audio->StopAudioFileDumping();
    audio->SetAudioFileDumpingCallback({});
  }
}

}  // namespace zomirel::api

// Frames and samples the application feeds in place of (or beside) the
// camera and the microphone. Video frames are checked and wrapped on the
// caller's thread and delivered to their stream's capture module on the
// engine queue; audio is copied before it is queued, since the caller's
// bytes are only valid during its call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "api/common/ZoCPusherUtil.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/QumoStatistics.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {

namespace {

constexpr int kCustomKeyPointVideo = 40046;
constexpr int kCustomKeyPointAudio = 40050;
// Sides of application frames; larger ones are no picture any encoder here
// takes, and the limit keeps every size product far inside 64 bits.
constexpr uint64_t kCustomMaxSide = 8192;
// The first frames of a capture are numbered past the ones the preview
// skips.
constexpr int64_t kCustomFrameIndexOffset = 3;
constexpr int32_t kCustomSampleBits = 16;
// Bits and duration are fixed for application audio and not read from its frame. At 48000 Hz mono,
// 20 ms of 16-bit samples are 48000 * 0.02 * 2 = 1920 bytes.
constexpr int32_t kCustomSampleFrameMs = 20;
// Sample buffers carry times in milliseconds and last one frame of 30 fps.
constexpr int32_t kCustomTimeScale = 1000;
// 1000 / 30 is 33.3, cut to whole milliseconds to suit the time scale.
constexpr int64_t kCustomFrameDurationMs = 33;

// Both formats store one chroma pair for four pixels, so they share the size rule of 3/2 bytes per
// pixel and differ only in how the chroma is laid out.
bool CustomIsYuv420(int64_t format) {
  return format == QumoVideoPixelFormat_I420 || format == QumoVideoPixelFormat_NV12;
}

// The byte data of a frame matches its size and format exactly. Sizes are
// worked out in 64 bits, and 4:2:0 sides must be even: an odd side leaves
// the chroma planes short of what the buffer layout reads.
bool CustomDataFits(const QumoVideoFrame& frame) {
  if (!frame.data) return false;
  // Widened before any multiplication, so the products below are 64-bit. The largest accepted
  // frame is 8192 * 8192 * 4 = 268435456 bytes.
  const uint64_t width = frame.width;
  const uint64_t height = frame.height;
  if (width < 1 || height < 1 || width > kCustomMaxSide || height > kCustomMaxSide) return false;
  uint64_t expected = 0;
  if (CustomIsYuv420(frame.pixelFormat)) {
    // With 5x5 the formula would give 37 bytes, while full planes with 3x3 chroma need 25 + 9 + 9
    // = 43.
    if (width % 2 != 0 || height % 2 != 0) return false;
    // A 640x480 frame needs 460800 bytes here and 1228800 in BGRA.
    expected = width * height * 3 / 2;
  } else {
    expected = width * height * 4;
  }
  // Equality means rows must be packed: data with padding at the row ends is refused as well as
  // data that is too short.
  return frame.data->size() == expected;
}

// Callers pass a format that sendCustomVideoData has already accepted, so what is left at the end
// is BGRA. A new format has to be added there, here, in CustomPusherFormat and in the size rule.
uint32_t CustomPlatformFormat(int64_t format) {
  if (format == QumoVideoPixelFormat_I420) return platform::kPixelFormat_420YpCbCr8PlanarFullRange;
  if (format == QumoVideoPixelFormat_NV12) return platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
  return platform::kPixelFormat_32BGRA;
}

// ZoCPusherUtil's integer formats: 1 NV12, 2 I420, 3 BGRA.
int32_t CustomPusherFormat(int64_t format) {
  // Must agree with CustomPlatformFormat: one value decides how the buffer is laid out, the other
  // how the bytes are copied into it.
  if (format == QumoVideoPixelFormat_I420) return 2;
  if (format == QumoVideoPixelFormat_NV12) return 1;
  return 3;
}

// The application keeps its buffer: the engine works on its own copy.
std::shared_ptr<platform::PixelBuffer> CustomCopyPixelBuffer(platform::PixelBuffer* source) {
  auto copy = platform::PixelBuffer::CreateAnySize(source->width(), source->height(), source->format());
  if (!copy) return nullptr;
  // Both locks are scoped, so every return below releases them. Base addresses are read only once
  // both are held.
  ZoCScopedPixelLock read(source, platform::kPixelBufferLock_ReadOnly);
  ZoCScopedPixelLock write(copy.get(), 0);
  if (!read.locked() || !write.locked()) return nullptr;
  // A buffer without separate planes, such as BGRA, may report a plane count of 0. Its pixels are
  // then copied as plane 0.
  for (size_t plane = 0; plane < std::max<size_t>(1, source->PlaneCount()); ++plane) {
    const size_t fromStride = source->BytesPerRowOfPlane(plane);
    const size_t toStride = copy->BytesPerRowOfPlane(plane);
    // The two buffers may pad their rows differently. With strides of 2624 and 2560, copying 2560
    // bytes stays inside both rows.
    const size_t row = std::min(fromStride, toStride);
    const uint8_t* from = source->BaseAddressOfPlane(plane);
    uint8_t* to = copy->BaseAddressOfPlane(plane);
    if (from == nullptr || to == nullptr) return nullptr;
    // Copied row by row because each side advances by its own stride; one block copy would shear
    // the picture when the strides differ. The height is the plane's own, as 4:2:0 chroma has half
    // the rows.
    for (int y = 0; y < source->HeightOfPlane(plane); ++y) {
      std::memcpy(to + static_cast<size_t>(y) * toStride, from + static_cast<size_t>(y) * fromStride, row);
    }
  }
  return copy;
}

// The engine's own copy of application audio, as the audio engine takes it.
struct CustomAudio {
  std::vector<uint8_t> bytes;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  uint64_t timestamp = 0;
};

// Runs on the caller's thread, before anything is queued. The result is shared so that the queued
// block can own it.
std::shared_ptr<CustomAudio> CustomAudioCopy(const QumoAudioFrame& frame) {
  auto audio = std::make_shared<CustomAudio>();
  audio->bytes.assign(frame.data.begin(), frame.data.end());
  audio->sampleRate = static_cast<int32_t>(frame.sampleRate);
  audio->channels = frame.channels;
  // Zero means the application gave no time. The substitute is taken at the call, so waiting in
  // the queue does not shift it.
  audio->timestamp = frame.timestamp != 0 ? frame.timestamp : generatePts_ms();
  return audio;
}

// A frame over the copy, valid while the copy lives.
void CustomAudioFrame(CustomAudio& audio, AudioFrame* frame) {
  frame->SetBuffer(audio.bytes.data(), static_cast<int32_t>(audio.bytes.size()), false);
  frame->sample_rate = audio.sampleRate;
  frame->channels = audio.channels;
  frame->bits = kCustomSampleBits;
  frame->frame_size_ms = kCustomSampleFrameMs;
  // Only the low 32 bits are kept, so the value wraps every 4294967296 ms, about 49.7 days:
  // 4294967297 becomes 1.
  frame->timestamp_ms = static_cast<uint32_t>(audio.timestamp);
}

}  // namespace

// The same clock that stamps frames sent with a timestamp of 0, so times from the application and
// from the engine can be mixed on one line.
uint64_t QumoCloud::generateCustomPTS() { return generatePts_ms(); }

// ---- custom video ----

void QumoEngine::enableCustomVideoCapture(int64_t streamType, bool enable) {
  // Every type other than the sub stream, the small one included, goes to the main capture.
  if (streamType == QumoVideoStreamTypeSub) {
    enableSubCustomVideoCapture(enable);
  } else {
    enableCustomVideoCapture(enable);
  }
}

void QumoEngine::enableCustomVideoCapture(bool enable) {
  asyncRun([enable](QumoEngine& engine) { engine.enableCustomVideoCaptureOnQueue(enable); });
}

void QumoEngine::enableSubCustomVideoCapture(bool enable) {
  asyncRun([enable](QumoEngine& engine) { engine.enableSubCustomVideoCaptureOnQueue(enable); });
}

void QumoEngine::enableCustomVideoCaptureOnQueue(bool enable) {
  // Runs on the engine queue. A repeated request stops here, as it would start the capture again
  // and reopen the frame-rate window.
  if (enable == enable_custom_video_capture_) {
    apiLog("enableCustomVideoCapture unchange. ignored!!!");
    return;
  }
  apiLog(StringFormat("enableCustomVideoCapture:%d", enable ? 1 : 0), true);
  // An audience member is warned, and the switch is still made: it takes
  // effect once the role changes.
  if (refusedForAudience(kAudienceCustomVideoIgnored)) apiLog("enableCustomVideoCapture, ignore for role audience.");
  enable_custom_video_capture_ = enable;
  // Combines both switches in one atomic that sendCustomVideoData can read on the caller's thread.
  // It has to be worked out again whenever either switch changes.
  custom_video_switched_on_ = enable_custom_video_capture_ || enable_sub_custom_video_capture_;
  if (enable) {
    if (capture_) capture_->startCustomCapture();
    // Zero marks the window as not yet open; deliverCustomVideoFrame opens it with the next frame.
    last_capture_calculate_ts_ = 0;
    enableLocalVideoInternal(true);
  } else {
    if (capture_) capture_->stopCustomCapture();
    // A running preview still needs local video, so it is left on and only the custom capture
    // ends.
    if (!started_preview_) enableLocalVideoInternal(false);
  }
  ZoCKeyPointReportProxy::setLocalQuality(kCustomKeyPointVideo, enable ? 1 : 0, kStreamBig);
}

// Follows the same steps as the main stream's switch, but adds or removes the sub upstream
// directly and does not touch local video or the preview.
void QumoEngine::enableSubCustomVideoCaptureOnQueue(bool enable) {
  if (enable == enable_sub_custom_video_capture_) {
    apiLog("enableSubCustomVideoCapture unchange. ignored!!!");
    return;
  }
  apiLog(StringFormat("enableSubCustomVideoCapture:%d", enable ? 1 : 0), true);
  // Only warns here too: the switch below is made whatever the role.
  if (refusedForAudience(kAudienceSubCustomVideoIgnored)) {
    apiLog("enableSubCustomVideoCapture, ignore for role audience.");
  }
  enable_sub_custom_video_capture_ = enable;
  custom_video_switched_on_ = enable_custom_video_capture_ || enable_sub_custom_video_capture_;
  if (enable) {
    if (sub_stream_capture_) sub_stream_capture_->startCustomCapture();
    sub_stream_last_capture_calculate_ts_ = 0;
    addUpStream(kStreamSub);
  } else {
    if (sub_stream_capture_) sub_stream_capture_->stopCustomCapture();
    removeUpStream(kStreamSub);
  }
  ZoCKeyPointReportProxy::setLocalQuality(kCustomKeyPointVideo, enable ? 1 : 0, kStreamSub);
}

void QumoEngine::sendCustomVideoData(std::shared_ptr<QumoVideoFrame> frame) {
  sendCustomVideoData(QumoVideoStreamTypeBig, std::move(frame));
}

// Checks go from cheap to costly: format, then shape, then the switch, and only then the pixel
// copy. The caller's thread does all of this, so the queue receives a finished sample and never
// touches the application's frame.
void QumoEngine::sendCustomVideoData(int64_t streamType, std::shared_ptr<QumoVideoFrame> frame) {
  void* self = static_cast<void*>(this);
  // A null frame is given format 0 so that the next check ends the call before the frame is read.
  // This relies on none of the three accepted formats being 0.
  const int64_t format = frame ? frame->pixelFormat : 0;
  if (format != QumoVideoPixelFormat_I420 && format != QumoVideoPixelFormat_NV12 &&
      format != QumoVideoPixelFormat_32BGRA) {
    QUMO_ENGINE_LOG(kZoLogError,
                    "input video pixel format error!! %d. Only NV12 I420 32BGRA format is supported. self:%p",
                    static_cast<int32_t>(format), self);
    return;
  }
  // The buffer type decides which member counts: a pixel buffer needs only to be present, while
  // byte data must also match its size and format.
  const bool fits = (frame->bufferType == QumoVideoBufferType_PixelBuffer && frame->pixelBuffer != nullptr) ||
                    (frame->bufferType == QumoVideoBufferType_NSData && CustomDataFits(*frame));
  if (!fits) {
    QUMO_ENGINE_LOG(kZoLogError, "input video frame error!! %p %d self:%p", static_cast<void*>(frame.get()),
                    static_cast<int32_t>(frame->bufferType), self);
    return;
  }
  // Tested after the checks, so a malformed frame is logged even with capture off, and before the
  // copy, so a good one then costs nothing more. The switch itself is queued: frames sent before
  // it has run are dropped here.
  if (!custom_video_switched_on_.load()) return;

  std::shared_ptr<platform::PixelBuffer> pixels;
  if (frame->bufferType == QumoVideoBufferType_NSData) {
    pixels = ZoCPusherUtil::createPixelBufferWidth(frame->width, frame->height, CustomPlatformFormat(format));
    const ZoSize size{static_cast<double>(frame->width), static_cast<double>(frame->height)};
    if (pixels &&
        !ZoCPusherUtil::copyDataToSampleBuffer(*frame->data, pixels.get(), size, CustomPusherFormat(format))) {
      // A buffer that was only partly filled is let go, so a failed copy and a failed creation end
      // in the same error below.
      pixels.reset();
    }
  } else {
    pixels = CustomCopyPixelBuffer(frame->pixelBuffer);
  }
  if (!pixels) {
    QUMO_ENGINE_LOG(kZoLogError, "input video frame error!! %p %d self:%p", static_cast<void*>(frame.get()),
                    static_cast<int32_t>(frame->bufferType), self);
    return;
  }

  platform::SampleTimingInfo timing;
  // 33 units at 1000 per second are 33 ms.
  timing.duration = platform::MediaTime::Make(kCustomFrameDurationMs, kCustomTimeScale);
  // As for audio, a timestamp of 0 is replaced by the current time at the call.
  const uint64_t pts = frame->timestamp != 0 ? frame->timestamp : generatePts_ms();
  timing.presentation_time = platform::MediaTime::Make(static_cast<int64_t>(pts), kCustomTimeScale);
  std::shared_ptr<platform::SampleBuffer> sample = platform::SampleBuffer::CreateForImageBuffer(pixels, timing);
  if (!sample) return;

  ZoSVFrame raw;
  raw.timeStamp = frame->timestamp;
  raw.angle = convertRotation(frame->rotation);
  raw.gravityAngel = raw.angle;
  raw.isCustomData = true;
  // The block holds the sample until the module has taken its own reference.
  asyncRun([streamType, raw, sample = std::move(sample)](QumoEngine& engine) mutable {
    // The frame carries a bare pointer, so it is filled in beside the owner that the block holds.
    // Changing the captured frame is what makes the block mutable.
    raw.sampleBuffer = sample.get();
    engine.deliverCustomVideoFrame(streamType, raw);
  });
}

// Runs on the engine queue, where the switches are read directly and not through the atomic used
// on the caller's thread.
void QumoEngine::deliverCustomVideoFrame(int64_t streamType, ZoSVFrame frame) {
  // Switched off (or the room left) since the frame was checked.
  if (!enable_custom_video_capture_ && !enable_sub_custom_video_capture_) return;
  const bool sub = streamType == QumoVideoStreamTypeSub;
  const uint64_t count = sub ? sub_stream_capture_frame_count_ : capture_frame_count_.load();
  frame.frameIndex = static_cast<int64_t>(count) + kCustomFrameIndexOffset;
  const std::shared_ptr<ZoICaptureAndEnc>& module = sub ? sub_stream_capture_ : capture_;
  if (module) module->sendVideoFrame(frame);

  // The first frame after a start opens the frame-rate window; the later
  // ones are counted in it.
  if (sub) {
    // The opening frame sets the start time and clears the counts without counting itself, so the
    // count equals the intervals since then: 31 frames sent over one second leave it at 30.
    if (sub_stream_last_capture_calculate_ts_ == 0) {
      sub_stream_last_capture_calculate_ts_ = zof_gettickcount();
      sub_stream_capture_frame_count_ = 0;
      sub_stream_last_capture_frame_count_ = 0;
    } else {
      ++sub_stream_capture_frame_count_;
    }
  } else if (last_capture_calculate_ts_ == 0) {
    // The main stream keeps its own start time and counts, so switching one stream on does not
    // disturb the other's rate.
    last_capture_calculate_ts_ = zof_gettickcount();
    capture_frame_count_ = 0;
    last_capture_frame_count_ = 0;
  } else {
    countCaptureFrame();
  }
}

// ---- custom audio ----

void QumoEngine::enableCustomAudioCapture(bool enable) {
  asyncRun([enable](QumoEngine& engine) {
    if (enable == engine.enable_custom_audio_capture_) {
      engine.apiLog("enableCustomAudioCapture unchange. ignore!!!");
      return;
    }
    engine.apiLog(StringFormat("enableCustomAudioCapture:%d", enable ? 1 : 0), true);
    // The refusal is only reported; an audience member's choice is still stored and applied.
    if (engine.refusedForAudience(kAudienceCustomAudioIgnored)) {
      engine.apiLog("enableCustomAudioCapture, ignore for role audience.");
    }
    engine.enable_custom_audio_capture_ = enable;
    if (engine.capture_) engine.capture_->setEnableCustomAudioCapture(enable);
    ZoCKeyPointReportProxy::setLocalQuality(kCustomKeyPointAudio, enable ? 1 : 0, kStreamAudio);
    // The switch and the capture module are updated even without a network. Recording and the
    // upstream are skipped then.
    if (!engine.network_) return;
    if (enable) {
      if (engine.capture_) engine.capture_->startAudioRecord();
      engine.addUpStream(kStreamAudio);
      engine.setNetworkAudioEncodeConfig();
    } else {
      if (engine.capture_) engine.capture_->stopAudioRecord();
      // The microphone sends on the same audio upstream, so the stream stays while local audio is
      // on.
      if (!engine.started_local_audio_) engine.removeUpStream(kStreamAudio);
    }
  });
}

void QumoEngine::sendCustomAudioData(const QumoAudioFrame& frame) {
  // An empty frame queues nothing.
  if (frame.data.empty()) return;
  std::shared_ptr<CustomAudio> audio = CustomAudioCopy(frame);
  asyncRun([audio = std::move(audio)](QumoEngine& engine) {
    // Looked up when the block runs, not when the call is made, so a frame queued before the audio
    // engine went away is dropped.
    auto audioEngine = engine.audioEngine();
    if (!audioEngine) return;
    AudioFrame pcm;
    // The frame points into the copied bytes, which the block keeps alive until the append has
    // returned.
    CustomAudioFrame(*audio, &pcm);
    audioEngine->AppendCustomPCMData(&pcm);
  });
}

void QumoEngine::enableMixExternalAudioFrame(bool publish, bool playout) {
  asyncRun([publish, playout](QumoEngine& engine) {
    const auto& stream = engine.audio_sub_stream_;
    // Without a stream nothing counts as unchanged, so a first call with both switches off still
    // goes on and may create one.
    if (stream && stream->IsPublishEnabled() == publish && stream->IsPlayoutEnabled() == playout) {
      engine.apiLog("enableMixExternalAudioFrame unchange. ignore!!!");
      return;
    }
    engine.apiLog(StringFormat("enableMixExternalAudioFrame:%d playout:%d,", publish ? 1 : 0, playout ? 1 : 0), true);
    if (engine.refusedForAudience(kAudienceExternalAudioIgnored)) {
      engine.apiLog("enableMixExternalAudioFrame, ignore for role audience.");
    }
    if (!engine.network_) return;
    // Made on first use and kept for later calls, which only change its two switches.
    if (!engine.audio_sub_stream_ && engine.services_.make_external_audio) {
      engine.audio_sub_stream_ = engine.services_.make_external_audio(engine.audioEngine());
    }
    if (engine.audio_sub_stream_) engine.audio_sub_stream_->EnableMixExternalAudioFrame(publish, playout);
    // Local audio already runs the recording and the upstream, so mixing neither starts them nor
    // may stop them.
    if (engine.started_local_audio_) return;
    // Only publishing needs the upstream. A call with publish off and playout on takes the other
    // branch.
    if (publish) {
      if (engine.capture_) engine.capture_->startAudioRecord();
      engine.addUpStream(kStreamAudio);
      engine.setNetworkAudioEncodeConfig();
    } else {
      // The recording flag set by switching on goes with it, as for custom
      // audio.
      if (engine.capture_) engine.capture_->stopAudioRecord();
      engine.removeUpStream(kStreamAudio);
    }
  });
}

void QumoEngine::mixExternalAudioFrame(const QumoAudioFrame& frame) {
  if (frame.data.empty()) return;
  std::shared_ptr<CustomAudio> audio = CustomAudioCopy(frame);
  asyncRun([audio = std::move(audio)](QumoEngine& engine) {
    // Frames are dropped until enableMixExternalAudioFrame has created the stream. Unlike
    // sendCustomAudioData, this path goes to the mixing stream and not straight to the audio
    // engine.
    if (!engine.audio_sub_stream_) return;
    AudioFrame pcm;
    CustomAudioFrame(*audio, &pcm);
    engine.audio_sub_stream_->MixExternalAudioFrame(&pcm);
  });
}

}  // namespace zomirel::api

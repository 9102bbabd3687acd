/*
 * Sets up one platform audio unit for a device and moves PCM between its I/O thread and the
 * owner's callbacks. Construction only creates the unit; Start configures it, registers IoCallback
 * and sets it running, and Stop takes it down again so that a later Start repeats the whole
 * set-up. Each I/O cycle enters through IoCallback, which renders input through Capture, has
 * output filled through Play, or does both on one buffer. The render buffer, the failure count and
 * the fade position belong to the I/O thread while the unit runs, and lock_ keeps Stop and a cycle
 * apart.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitWrapper.h"

#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

namespace hw = platform::audiohw;

namespace {

constexpr char kDeviceLogTag[] = "AudioEngine:Device";

const char* BusName(uint32_t bus) {
  if (bus == hw::kInputBus) return "capture bus";
  if (bus == hw::kOutputBus) return "play bus";
  return "invalid bus";
}

DeviceErrorApple UnitFailure(hw::Status status, std::string message) {
  DeviceErrorApple error;
  error.error_code = status;
  error.message = std::move(message);
  return error;
}

// Samples are always interleaved here, so a packet is one frame holding all channels: 32-bit
// stereo gives 32 / 8 * 2 = 8 bytes per frame, 32-bit mono gives 4. Nothing is validated; a sample
// rate of 0 passes through and is left for the platform to refuse when Start sets the format.
hw::StreamDescription StreamFormatOf(const DataBasicDescription& format) {
  hw::StreamDescription d;
  d.sample_rate = static_cast<double>(format.sample_rate);
  d.format_id = hw::kFormatLinearPcm;
  if (format.bits == 32) {
    d.format_flags = hw::kFormatFlagIsFloat | hw::kFormatFlagIsPacked;
  } else if (format.bits == 16) {
    d.format_flags = hw::kFormatFlagIsSignedInteger | hw::kFormatFlagIsPacked;
  } else {
    d.format_flags = hw::kFormatFlagIsPacked;
  }
  d.bytes_per_packet = d.bytes_per_frame = static_cast<uint32_t>(format.bits / 8 * format.channels);
  d.frames_per_packet = 1;
  d.channels_per_frame = static_cast<uint32_t>(format.channels);
  d.bits_per_channel = static_cast<uint32_t>(format.bits);
  return d;
}

}  // namespace

AudioBufferListHolder::AudioBufferListHolder(const hw::StreamDescription& format) : format_(format) {}

// The capacity is recorded before the non-interleaved exit, so for such a format list_ stays null
// and list() answers null. Otherwise one buffer holds all channels.
void AudioBufferListHolder::Reserve(uint32_t frames) {
  if (frames <= capacity_frames_) return;
  capacity_frames_ = frames;
  if (format_.format_flags & hw::kFormatFlagIsNonInterleaved) return;
  list_storage_.assign((hw::AudioBufferListSize(1) + 7) / 8, 0);
  list_ = reinterpret_cast<hw::AudioBufferList*>(list_storage_.data());
  const uint32_t bytes = frames * format_.bytes_per_frame;
  // Storage is made of 64-bit words, which keeps it aligned, and the byte count is rounded up to
  // fill them: 882 bytes take (882 + 7) / 8 = 111 words, while data_byte_size stays 882. The
  // assign may move the storage, so the data pointer has to be taken again after it.
  data_storage_.assign((bytes + 7) / 8, 0);
  list_->number_buffers = 1;
  list_->buffers[0].number_channels = format_.channels_per_frame;
  list_->buffers[0].data_byte_size = bytes;
  list_->buffers[0].data = data_storage_.data();
}

// A unit that cannot be made is only logged, so the owner learns of it from HasUnit, not from an
// error.
AudioUnitWrapper::AudioUnitWrapper(const AudioUnitConfig& config)
    : config_(config), stream_format_(StreamFormatOf(config.format)) {
  CreateAudioUnit();
}

AudioUnitWrapper::~AudioUnitWrapper() {
  if (unit_) {
    // The unit must be stopped before it is disposed of, since a cycle still in progress renders
    // through unit_. The result is dropped because a destructor has nobody to give it to.
    Stop();
    hw::DisposeUnit(unit_);
    unit_ = nullptr;
  }
}

void AudioUnitWrapper::CreateAudioUnit() {
  hw::ComponentDescription description;
  description.type = hw::kUnitTypeOutput;
  description.sub_type = config_.use_voice_processing ? hw::kUnitSubTypeVoiceProcessingIo : hw::kUnitSubTypeHalOutput;
  description.manufacturer = hw::kUnitManufacturerSystem;
  const hw::AudioComponent component = hw::FindNextComponent(nullptr, description);
  if (!component) {
    zof_logger_print(kZoLogWarning, __FILE__, __LINE__, "CreateAudioUnit",
                     "%s create audio unit failed because of failed to find component", kDeviceLogTag);
    return;
  }
  const hw::Status status = hw::NewUnitInstance(component, &unit_);
  if (status != hw::kStatusOk) {
    // A null unit_ is the one sign of "no unit" that Start, Stop and the destructor test, so
    // nothing the failed call may have left there is kept.
    unit_ = nullptr;
    zof_logger_print(kZoLogWarning, __FILE__, __LINE__, "CreateAudioUnit", "%s create audio unit failed[error:%d]",
                     kDeviceLogTag, status);
  }
}

// The steps run in a fixed order: switch the buses on, bind the device, set the formats, register
// the callback, initialize, start. The first failing step ends the call with its own message and
// leaves running_ false.
DeviceErrorApple AudioUnitWrapper::Start() {
  if (running_ || !unit_) return DeviceErrorApple();
  // Made before the unit starts because Play reads it on the I/O thread. A fresh zero on every
  // start is what makes a restarted unit fade in again.
  fade_elapsed_ms_ = std::make_unique<float>(0.0f);
  hw::Status status;
  if (config_.enable_input) {
    const uint32_t on = 1;
    status = hw::UnitSetProperty(unit_, hw::kUnitPropertyEnableIo, hw::kUnitScopeInput, hw::kInputBus, &on, sizeof on);
    if (status != 0) return UnitFailure(status, std::string("enable ") + BusName(hw::kInputBus) + " bus of audio unit failed");
  }
  // Written even when it is 0, so that a capture-only unit does not depend on whether output is on
  // by default.
  const uint32_t output_on = config_.enable_output ? 1 : 0;
  status = hw::UnitSetProperty(unit_, hw::kUnitPropertyEnableIo, hw::kUnitScopeOutput, hw::kOutputBus, &output_on,
                               sizeof output_on);
  if (status != 0) return UnitFailure(status, std::string("enable ") + BusName(hw::kOutputBus) + " bus of audio unit failed");

  const uint32_t device = config_.hardware.id;
  // The bus only picks the name in the error text. The device is set for the unit as a whole, so a
  // unit doing both directions uses the one config_.hardware.id for both.
  auto bind = [&](uint32_t bus) {
    const hw::Status s =
        hw::UnitSetProperty(unit_, hw::kUnitPropertyCurrentDevice, hw::kUnitScopeGlobal, 1, &device, sizeof device);
    return s == 0 ? DeviceErrorApple()
                  : UnitFailure(s, std::string("bind ") + BusName(bus) + " of audio unitto" + std::to_string(device) +
                                       "failed");
  };
  if (config_.enable_input) {
    DeviceErrorApple error = bind(hw::kInputBus);
    if (error.error_code != 0) return error;
  }
  if (config_.enable_output) {
    DeviceErrorApple error = bind(hw::kOutputBus);
    if (error.error_code != 0) return error;
  }

  // The format is set on the side of each bus that faces this code: what comes out of the capture
  // bus and what goes into the play bus.
  auto set_format = [&](uint32_t bus, uint32_t scope) {
    const hw::Status s =
        hw::UnitSetProperty(unit_, hw::kUnitPropertyStreamFormat, scope, bus, &stream_format_, sizeof stream_format_);
    return s == 0 ? DeviceErrorApple()
                  : UnitFailure(s, std::string("set ") + BusName(bus) + " data format of audio unit failed");
  };
  if (config_.enable_input) {
    DeviceErrorApple error = set_format(hw::kInputBus, hw::kUnitScopeOutput);
    if (error.error_code != 0) return error;
  }
  if (config_.enable_output) {
    DeviceErrorApple error = set_format(hw::kOutputBus, hw::kUnitScopeInput);
    if (error.error_code != 0) return error;
  }

  // A capture-only unit is driven by its input callback. With output on, the render callback
  // drives the cycle, and for both directions IoCallback pulls the input itself. The unit keeps a
  // raw pointer to this wrapper, one reason it must not be copied.
  hw::RenderCallback callback{&AudioUnitWrapper::IoCallback, this};
  uint32_t callback_bus = hw::kOutputBus;
  if (config_.enable_input && !config_.enable_output) {
    callback_bus = hw::kInputBus;
    status = hw::UnitSetProperty(unit_, hw::kUnitPropertySetInputCallback, hw::kUnitScopeGlobal, hw::kInputBus,
                                 &callback, sizeof callback);
  } else {
    status = hw::UnitSetProperty(unit_, hw::kUnitPropertySetRenderCallback, hw::kUnitScopeInput, hw::kOutputBus,
                                 &callback, sizeof callback);
  }
  if (status != 0) return UnitFailure(status, std::string("set audio unit callback to ") + BusName(callback_bus) + " of failed");

  status = hw::UnitInitialize(unit_);
  if (status != 0) return UnitFailure(status, "initialize audio unit failed!");
  // Cycles may begin before the owner has set its callbacks; until then captured frames are
  // dropped and playout buffers are left as they came.
  status = hw::UnitStart(unit_);
  if (status != 0) return UnitFailure(status, "start audio unit failed");
  running_ = true;
  return DeviceErrorApple();
}

// Must not be called from one of this wrapper's own callbacks: that thread already holds lock_ for
// the cycle, and the mutex is not recursive.
DeviceErrorApple AudioUnitWrapper::Stop() {
  if (!running_) return DeviceErrorApple();
  running_ = false;
  if (unit_) {
    hw::Status status;
    {
      // Held across the platform stop so that no callback is inside the
      // wrapper once Stop returns.
      std::lock_guard<std::mutex> lock(lock_);
      status = hw::UnitStop(unit_);
    }
    if (status != 0) return UnitFailure(status, "stop audio unit failed");
  }
  // The I/O thread's state is cleared without the lock, so this has to come after the platform
  // stop has succeeded.
  input_holder_.reset();
  capture_failures_ = 0;
  fade_elapsed_ms_.reset();
  if (unit_) {
    const hw::Status status = hw::UnitUninitialize(unit_);
    if (status != 0) return UnitFailure(status, "uninitialize audio unit failed");
  }
  return DeviceErrorApple();
}

hw::Status AudioUnitWrapper::IoCallback(void* ref_con, uint32_t* action_flags, const hw::AudioTimeStamp* time_stamp,
                                        uint32_t /*bus*/, uint32_t frames, hw::AudioBufferList* io_data) {
  auto* self = static_cast<AudioUnitWrapper*>(ref_con);
  if (!self) return -1;
  // The I/O thread never waits here. Stop holds the lock across the platform stop, and if that
  // call waited for the current cycle while the cycle waited for the lock, neither would finish.
  std::unique_lock<std::mutex> lock(self->lock_, std::try_to_lock);
  if (!lock.owns_lock()) return hw::kStatusOk;  // Stop holds it: touch nothing
  const AudioUnitConfig& config = self->config_;
  if (config.enable_input && config.enable_output) {
    // Both directions share io_data, so capture must be delivered before Play lets the source
    // overwrite it. A failed render skips playout for this cycle and its status goes back to the
    // platform.
    DeviceErrorApple result = self->Capture(action_flags, time_stamp, frames, io_data);
    if (result.error_code == 0) self->Play(io_data);
    return static_cast<hw::Status>(result.error_code);
  }
  if (config.enable_input) {
    // Made on the first cycle, when the frame count is known, and dropped by Stop. Later cycles
    // allocate only if they ask for more frames than any before.
    if (!self->input_holder_) self->input_holder_ = std::make_unique<AudioBufferListHolder>(self->stream_format_);
    self->input_holder_->Reserve(frames);
    hw::AudioBufferList* list = self->input_holder_->list();
    if (list) {
      // A render may have shortened it last cycle.
      list->buffers[0].data_byte_size = self->input_holder_->capacity_frames() * self->stream_format_.bytes_per_frame;
    }
    return static_cast<hw::Status>(self->Capture(action_flags, time_stamp, frames, list).error_code);
  }
  self->Play(io_data);
  return hw::kStatusOk;
}

void AudioUnitWrapper::PointFrameAt(AudioFrame& frame, hw::AudioBuffer& buffer) const {
  frame.SetBuffer(static_cast<uint8_t*>(buffer.data), static_cast<int32_t>(buffer.data_byte_size), false);
  frame.sample_rate = static_cast<int32_t>(stream_format_.sample_rate);
  frame.channels = static_cast<int32_t>(stream_format_.channels_per_frame);
  frame.bits = static_cast<int32_t>(stream_format_.bits_per_channel);
  if (stream_format_.format_id == hw::kFormatLinearPcm) frame.codec_format = kAudioCodecPcm;
  frame.frame_size_desc_byte = true;
}

DeviceErrorApple AudioUnitWrapper::Capture(uint32_t* action_flags, const hw::AudioTimeStamp* time_stamp,
                                           uint32_t frames, hw::AudioBufferList* list) {
  DeviceErrorApple result;
  // A list-less holder (non-interleaved format) renders nothing: the platform
  // answers that as a bad parameter, counted like any failed render.
  const hw::Status status = hw::UnitRender(unit_, action_flags, time_stamp, hw::kInputBus, frames, list);
  result.error_code = status;
  result.message = "microphone can not capture data!";
  if (status != 0) {
    ++capture_failures_;
    AudioUnitEventCallback* events = event_callback_.load();
    // Equality, not "at least", gives one report per streak: the 200th failure reports, the 201st
    // and later do not. With no event callback set at that moment, the streak goes unreported.
    if (capture_failures_ == kCaptureFailureReportCount && events) {
      result.event_code = kCaptureFailureEventCode;
      events->OnAudioUnitError(result);
    }
    return result;
  }
  capture_failures_ = 0;
  AudioUnitCaptureDataCallback* receiver = capture_data_callback_.load();
  if (receiver && list && list->number_buffers > 0) {
    AudioFrame frame;
    PointFrameAt(frame, list->buffers[0]);
    frame.timestamp_ms = static_cast<uint32_t>(generatePts_ms());
    // The conversion writes over the same buffer. 480 mono float frames arrive as 1920 bytes, so
    // 1920 / 4 = 480 samples are converted and the frame then describes 960 bytes of 16-bit audio.
    if (frame.bits == 32) {
      auto* samples = reinterpret_cast<float*>(frame.buffer);
      // Every sample of every channel: a stereo buffer is converted whole.
      FloatToS16(samples, reinterpret_cast<int16_t*>(frame.buffer), frame.data_size / 4);
      frame.data_size /= 2;
      frame.bits = 16;
    }
    receiver->OnAudioUnitCaptureData(&frame);
  }
  return result;
}

void AudioUnitWrapper::Play(hw::AudioBufferList* list) {
  AudioUnitPlayDataCallback* source = play_data_callback_.load();
  if (!source || !list || list->number_buffers == 0) return;
  AudioFrame frame;
  PointFrameAt(frame, list->buffers[0]);
  source->OnAudioUnitPlayData(&frame);
  // The elapsed time lives outside the frame, so the fade carries on from one buffer to the next.
  if (fade_elapsed_ms_) ApplyFadeIn(fade_elapsed_ms_.get(), frame);
}

}  // namespace zomirel::audio

/*
 * Carries a raw frame through an optional resampler and an optional ring buffer to the sink, then
 * back through the mirrored pair when write-back is on. NeedConvert sets raw_ and effective_, and
 * every later step derives its choices from them, so it has to run before the rest; PushFrame does
 * this itself. Written-back audio waits in the backward ring if frame durations differ, otherwise
 * in backward_frame_, until PopFrame collects it.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/PCMFormatConverter.h"

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
void PCMFormatConverterMakeEmpty(AudioFrame& frame) {
  const AudioFrame empty;
  frame.SetBuffer(nullptr, 0, false);
  frame.CopyInfoFrom(empty);
}
}  // namespace

std::unique_ptr<PCMFormatConverter> PCMFormatConverter::Create(const DataCallbackFormat& target,
                                                               AudioFrameCallback* sink, bool write_back,
                                                               const std::string& name) {
  const std::string line = name + " " + target.Describe();
  if (target.IsInvalid()) {
    ZOC_LOGW("%s invalid format!", line.c_str());
    return nullptr;
  }
  ZOC_LOGI("%s", line.c_str());
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<PCMFormatConverter>(new PCMFormatConverter(target, sink, write_back));
}

PCMFormatConverter::PCMFormatConverter(const DataCallbackFormat& target, AudioFrameCallback* sink, bool write_back)
    : sink_(sink), target_(target), effective_(target), write_back_(write_back) {}

PCMFormatConverter::~PCMFormatConverter() = default;

bool PCMFormatConverter::RateChange() const {
  // A rate of 0 on either side is unknown and does not count as a change.
  return raw_.sample_rate != 0 && effective_.sample_rate != 0 && raw_.sample_rate != effective_.sample_rate;
}
bool PCMFormatConverter::ChannelChange() const {
  return raw_.channels != 0 && effective_.channels != 0 && raw_.channels != effective_.channels;
}
bool PCMFormatConverter::LengthChange() const {
  // Compares durations by cross-multiplying, which avoids rounding. Raw 48000/480 and target
  // 16000/160 both give 7680000, so no ring is needed; a target length of 320 gives 15360000 and
  // counts as a change.
  return static_cast<uint64_t>(effective_.sample_rate) * raw_.length !=
         static_cast<uint64_t>(raw_.sample_rate) * effective_.length;
}
int32_t PCMFormatConverter::TargetRate() const {
  return static_cast<int32_t>(effective_.sample_rate != 0 ? effective_.sample_rate : raw_.sample_rate);
}
int32_t PCMFormatConverter::TargetChannels() const {
  return static_cast<int32_t>(effective_.channels != 0 ? effective_.channels : raw_.channels);
}
int32_t PCMFormatConverter::RawFrameBytes() const { return static_cast<int32_t>(raw_.length * raw_.channels * 2); }

bool PCMFormatConverter::NeedConvert(const DataCallbackFormat& raw) {
  if (raw.sample_rate == raw_.sample_rate && raw.channels == raw_.channels) {
    // A new length alone keeps the resamplers and the buffered audio, since the sample layout is
    // the same.
    raw_.length = raw.length;
  } else {
    // The resamplers are set up for one pair of formats and the rings hold bytes in the old
    // layout, so none of them can be used for the new raw format.
    forward_resampler_.reset();
    backward_resampler_.reset();
    forward_ring_.reset();
    backward_ring_.reset();
    forward_frame_.reset();
    backward_frame_.reset();
    ZOC_LOGI("PCMFormatConverter raw format was changed to %s", raw.Describe().c_str());
    raw_ = raw;
  }
  // Recomputed on each call, because target fields of 0 follow the raw format, whose length may
  // differ from frame to frame.
  effective_ = target_.FillFrom(raw_);
  if (sink_ == nullptr) return false;
  return FormatChange() || LengthChange();
}

void PCMFormatConverter::PushFrame(AudioFrame& frame) {
  if (!NeedConvert(DataCallbackFormat::FromAudioFrame(frame))) {
    // The sink gets the caller's own frame, so its changes land there directly and nothing is left
    // to pop.
    if (sink_ != nullptr) sink_->OnAudioFrame(frame);
    return;
  }
  // Kept for PopFrame, which labels each written-back frame with the info of the last converted
  // push.
  raw_info_.CopyInfoFrom(frame);
  AudioFrame* resampled = Resample(frame);
  if (resampled->data_size <= 0) return;
  Reframe(*resampled);
}

AudioFrame* PCMFormatConverter::Resample(AudioFrame& frame) {
  // Only the length differs here, so the input goes on to Reframe as it is.
  if (!FormatChange()) return &frame;
  if (!forward_resampler_) {
    forward_resampler_ = std::make_unique<SilkResampler>();
    forward_resampler_->SetFormat(static_cast<int32_t>(raw_.sample_rate), static_cast<int32_t>(raw_.channels),
                                  TargetRate(), TargetChannels());
  }
  if (!forward_frame_) {
    const auto bytes = forward_resampler_->MaxOutputBytes(static_cast<uint32_t>(frame.data_size));
    // Allocated once with half as much again as the bound for this frame: 320 bytes would become
    // 480.
    forward_frame_ = std::make_unique<AudioFrame>(static_cast<int32_t>(bytes * 3 / 2));
  }
  // The frame is reused, so without this a run with no output would leave the previous size and
  // deliver old audio again.
  forward_frame_->data_size = 0;
  forward_resampler_->Process(&frame, forward_frame_.get());
  return forward_frame_.get();
}

void PCMFormatConverter::Reframe(AudioFrame& frame) {
  if (!LengthChange()) {
    OnConvertedFrame(frame);
    return;
  }
  if (!forward_ring_) forward_ring_ = std::make_unique<AudioFrameRingBuffer>();
  forward_ring_->WriteFrame(frame);
  const auto frame_bytes = static_cast<int32_t>(effective_.length * effective_.channels * 2);
  if (frame_bytes == 0) return;
  // Counts whole target frames only; the remainder stays in the ring for later pushes. With a
  // target of 1323 mono samples, pushes of 441 and 882 deliver nothing and then one frame.
  const int32_t count = forward_ring_->AvailableFrameCount(frame_bytes);
  AudioFrame out;
  for (int32_t i = 0; i < count; ++i) {
    if (!forward_ring_->ReadFrame(frame_bytes, out)) break;
    OnConvertedFrame(out);
  }
}

void PCMFormatConverter::OnConvertedFrame(AudioFrame& frame) {
  // The sink has to run before the steps below, which convert back whatever it left in the frame.
  if (sink_ != nullptr) sink_->OnAudioFrame(frame);
  if (!write_back_) return;
  AudioFrame* result = &frame;
  if (FormatChange()) {
    if (!backward_resampler_) {
      backward_resampler_ = std::make_unique<SilkResampler>();
      // The same formats as the forward resampler with source and destination swapped.
      backward_resampler_->SetFormat(TargetRate(), TargetChannels(), static_cast<int32_t>(raw_.sample_rate),
                                     static_cast<int32_t>(raw_.channels));
    }
    if (!backward_frame_) {
      const auto bytes = backward_resampler_->MaxOutputBytes(static_cast<uint32_t>(frame.data_size));
      backward_frame_ = std::make_unique<AudioFrame>(static_cast<int32_t>(bytes * 3 / 2));
    }
    backward_frame_->data_size = 0;
    backward_resampler_->Process(&frame, backward_frame_.get());
    result = backward_frame_.get();
  }
  if (LengthChange()) {
    if (!backward_ring_) backward_ring_ = std::make_unique<AudioFrameRingBuffer>();
    // Collects target-sized pieces so that PopFrame can cut them into raw-sized ones. Without a
    // length change the result stays in backward_frame_ and the next push overwrites it.
    backward_ring_->WriteFrame(*result);
  }
}

int PCMFormatConverter::AvailableFrameCount() const {
  if (!write_back_) return 0;
  if (LengthChange()) return backward_ring_ ? backward_ring_->AvailableFrameCount(RawFrameBytes()) : 0;
  if (FormatChange()) {
    return backward_frame_ && backward_frame_->buffer != nullptr && backward_frame_->data_size > 0 ? 1 : 0;
  }
  return 0;
}

bool PCMFormatConverter::PopFrame(AudioFrame& out) {
  if (AvailableFrameCount() == 0) {
    PCMFormatConverterMakeEmpty(out);
    return false;
  }
  if (LengthChange()) {
    if (!backward_ring_->ReadFrame(RawFrameBytes(), out)) return false;
  } else {
    PCMFormatConverterMakeEmpty(out);
    out.CopyInfoFrom(*backward_frame_);
    out.SetBuffer(backward_frame_->buffer, backward_frame_->data_size, false);
    // Marks the frame as taken, so a second pop finds nothing, while the buffer stays in place for
    // the view just handed out.
    backward_frame_->data_size = 0;
  }
  const int32_t size = out.data_size;
  out.CopyInfoFrom(raw_info_);
  // Set after the info copy so that it matches the popped bytes, whatever size raw_info_ carries.
  out.frame_size_byte = size;
  return true;
}

}  // namespace zomirel::audio

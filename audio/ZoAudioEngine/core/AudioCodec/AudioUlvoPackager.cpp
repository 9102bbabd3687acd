/*
 * Puts the audio packet header in front of encoded frames and FEC data, and builds end-of-stream
 * packets while there is no audio. The pack calls fill a header descriptor, let the header writer
 * build the packet in packet_, and point the out frame at that buffer. Media and end-of-stream
 * packets share one sample-based timestamp and the format check in FillFormat; FEC packets use
 * neither. A media packet also resets the end-of-stream cadence. The last timestamp outlives the
 * object in a process-wide atomic, from which the next packager starts.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr char kAudioUlvoPackagerTag[] = "AudioEngine:AudioUlvoPackager";
// Frames between end-of-stream packets, by step.
constexpr uint32_t kEosInterval[9] = {1, 1, 1, 1, 2, 4, 6, 8, 10};
constexpr uint8_t kMediaFlags = 0xBF;
constexpr uint8_t kFecFlags = 0x0E;
constexpr int32_t kPacketTypeOpus = 5;

// Written only when a packager is destroyed, so one created while another is still running does
// not see that one's progress.
std::atomic<uint32_t> g_last_timestamp{0};

// Returns -1 for a rate without a header code, such as 44100, and FillFormat turns that into a
// refusal.
int RateCode(int32_t rate) {
  switch (rate) {
    case 8000:
      return kUlvoRate8000;
    case 16000:
      return kUlvoRate16000;
    case 24000:
      return kUlvoRate24000;
    case 32000:
      return kUlvoRate32000;
    case 48000:
      return kUlvoRate48000;
    default:
      return -1;
  }
}

}  // namespace

AudioUlvoPackager::AudioUlvoPackager() : timestamp_(g_last_timestamp.load()) {}

// Raises the shared timestamp to this packager's, never lowers it. A failed exchange reloads last,
// so the comparison is repeated against the newer value: with 5000 here and 7000 just stored by
// another thread, the loop ends and 7000 stays.
AudioUlvoPackager::~AudioUlvoPackager() {
  uint32_t last = g_last_timestamp.load();
  while (timestamp_ > last && !g_last_timestamp.compare_exchange_weak(last, timestamp_)) {
  }
}

uint32_t AudioUlvoPackager::LastTimestamp() { return g_last_timestamp.load(); }

void AudioUlvoPackager::SetParams(int32_t codec_format, int32_t sample_rate, int32_t channels, int32_t bits,
                                  int32_t frame_len_ms) {
  codec_format_ = codec_format;
  frame_len_ms_ = frame_len_ms;
  if (sample_rate > 0) sample_rate_ = sample_rate;
  if (channels > 0) channels_ = channels;
  if (bits > 0) bits_ = bits;
  // The probe is thrown away; filling it only brings the log entry at the moment the settings
  // change.
  UlvoAudioHeaderDesc probe;
  FillFormat(&probe, "AudioUlvoPackager::SetParams");
}

// The pack calls set desc->flags before this, because the AAC branch clears one bit of it.
bool AudioUlvoPackager::FillFormat(UlvoAudioHeaderDesc* desc, const char* caller) const {
  const int rate = RateCode(sample_rate_);
  if (rate < 0) {
    ZOC_LOGE("%s %s: sample rate %d cannot be carried in the packet header", kAudioUlvoPackagerTag, caller, sample_rate_);
    return false;
  }
  desc->rate_code = static_cast<uint8_t>(rate);
  desc->channels = static_cast<uint8_t>(channels_ >= 2 ? 2 : 1);
  if (codec_format_ == kAudioCodecOpus) {
    desc->codec = kUlvoCodecOpus;
    if (frame_len_ms_ == 20) {
      desc->frame_code = 1;
    } else if (frame_len_ms_ == 40) {
      desc->frame_code = 2;
    } else {
      ZOC_LOGE("%s %s: frame length %d ms cannot be carried in the packet header", kAudioUlvoPackagerTag, caller, frame_len_ms_);
      return false;
    }
  } else if (codec_format_ == kAudioCodecAac) {
    // An AAC frame is 1024 samples, which no frame-length code expresses:
    // the code is left out and the reader takes its default.
    desc->codec = kUlvoCodecAac;
    desc->flags &= static_cast<uint8_t>(~kUlvoFlagFrameCode);
    desc->frame_code = 0;
  } else {
    ZOC_LOGE("%s %s: codec format %d cannot be carried in the packet header", kAudioUlvoPackagerTag, caller, codec_format_);
    return false;
  }
  return true;
}

int32_t AudioUlvoPackager::PackEncodedFrame(const AudioFrame& in, AudioFrame& out) {
  if (in.buffer == nullptr || in.data_size < 1) {
    ZOC_LOGE("AudioUlvoPackager::PackEncodedFrame: input buf invalid. [buf:%p][len:%d]",
             static_cast<const void*>(in.buffer), in.data_size);
    return -1;
  }
  UlvoAudioHeaderDesc desc;
  desc.flags = kMediaFlags;
  if (!FillFormat(&desc, "AudioUlvoPackager::PackEncodedFrame")) return -1;
  // Kept in a local until the packet is written, so a refusal leaves timestamp_ alone. The packet
  // carries the count after its own samples: from 0, a first frame of 960 samples is stamped 960.
  const uint32_t timestamp = timestamp_ + static_cast<uint32_t>(in.samples_per_channel);
  desc.subtype = kUlvoSubtypeMedia;
  desc.flag01_value = 0;
  desc.timestamp = timestamp;
  desc.seq = in.seq_number;
  desc.has_energy = 1;
  desc.energy = in.energy;

  const uint8_t* payload = in.buffer;
  int32_t payload_len = in.data_size;
  // The strict comparison leaves room for the prefix: 2079 bytes plus one fill payload_ exactly.
  if (codec_format_ == kAudioCodecAac && in.data_size < kPacketBufferSize) {
    payload_[0] = kAacPayloadPrefix;
    std::memcpy(payload_ + 1, in.buffer, static_cast<size_t>(in.data_size));
    payload = payload_;
    payload_len = in.data_size + 1;
  }
  UlvoAudioHeaderWriter writer;
  writer.Begin(desc, packet_, kPacketBufferSize);
  writer.AppendPayload(payload, payload_len);
  int32_t len = 0;
  writer.Finish(&len);

  timestamp_ = timestamp;
  // Copied first, so that the buffer and types set below have the last word.
  CopyAudioFrameInfo(in, out);
  out.SetBuffer(packet_, len, false);
  if (codec_format_ == kAudioCodecOpus) out.packet_type = kPacketTypeOpus;
  out.frame_type = kAudioFrameMedia;
  eos_samples_ = 0;
  eos_step_ = 0;
  return 0;
}

// Sequence number and timestamp come from the FEC frame itself; timestamp_ and the end-of-stream
// counters do not move.
int32_t AudioUlvoPackager::PackFECFrame(const AudioFrame& in, AudioFrame& out) {
  if (in.buffer == nullptr || in.data_size < 1) {
    ZOC_LOGE("AudioUlvoPackager::PackFECFrame: input buf invalid. [buf:%p][len:%d]",
             static_cast<const void*>(in.buffer), in.data_size);
    return -1;
  }
  UlvoAudioHeaderDesc desc;
  desc.flags = kFecFlags;
  desc.subtype = kUlvoSubtypeFec;
  desc.seq = in.seq_number;
  desc.timestamp = in.timestamp_ms;
  UlvoAudioHeaderWriter writer;
  writer.Begin(desc, packet_, kPacketBufferSize);
  writer.AppendPayload(in.buffer, in.data_size);
  int32_t len = 0;
  writer.Finish(&len);
  CopyAudioFrameInfo(in, out);
  out.SetBuffer(packet_, len, false);
  out.frame_type = kAudioFrameFec;
  return 0;
}

int32_t AudioUlvoPackager::PackEOSFrame(const AudioFrame& pcm, AudioFrame& out) {
  if (pcm.samples_per_channel < 1) {
    ZOC_LOGE("AudioUlvoPackager::PackEOSFrame: input samples_per_channel invalid. [samples_per_channel:%d]",
             pcm.samples_per_channel);
    return -1;
  }
  UlvoAudioHeaderDesc desc;
  desc.flags = kMediaFlags;
  if (!FillFormat(&desc, "AudioUlvoPackager::PackEOSFrame")) return -1;
  eos_samples_ += static_cast<uint32_t>(pcm.samples_per_channel);
  // The interval in samples: at step 4, 20 ms and 48 kHz it is 2 * 20 * 48000 / 1000 = 1920, or
  // two frames.
  const uint32_t due = kEosInterval[eos_step_] * static_cast<uint32_t>(frame_len_ms_) *
                       static_cast<uint32_t>(sample_rate_) / 1000u;
  if (eos_samples_ < due) {
    out.data_size = 0;
    return 0;
  }
  // Stops at 8, the last index of kEosInterval, so the interval stays at ten frames.
  eos_step_ = std::min<uint32_t>(eos_step_ + 1, 8);
  // Advances by the samples gathered, not by due, so input that overshoots the interval is still
  // counted.
  timestamp_ += eos_samples_;
  desc.subtype = kUlvoSubtypeControl;
  desc.flag01_value = 0;
  desc.timestamp = timestamp_;
  desc.seq = pcm.seq_number;
  desc.has_energy = 1;
  desc.energy = 0;
  int32_t len = 0;
  UlvoAudioHeaderWriter::WriteEosPacket(desc, packet_, kPacketBufferSize, &len);
  CopyAudioFrameInfo(pcm, out);
  out.SetBuffer(packet_, len, false);
  if (codec_format_ == kAudioCodecOpus) out.packet_type = kPacketTypeOpus;
  out.frame_type = kAudioFrameMedia;
  eos_samples_ = 0;
  return 0;
}

}  // namespace zomirel::audio

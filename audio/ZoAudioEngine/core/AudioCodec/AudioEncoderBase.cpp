/*
 * Wraps a codec subclass in the checks and bookkeeping that encoders share. Open validates and
 * stores the parameters, then EncodeOneFrame passes PCM to the codec and meters the packets that
 * come back. Later changes of bitrate or frame length go to the codec first and reach params_ only
 * when it accepts them, so params_ tells what the codec runs with. Calls made before Open are
 * refused with an error code, or just logged in the case of Close.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"

#include <string>

#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

// The meter works on a 1000 ms window, and its scale of 8000 turns bytes per millisecond into bits
// per second. The report clock starts here and not in Open, so the first bitrate is published at
// the earliest one second after construction.
AudioEncoderBase::AudioEncoderBase()
    : meter_(std::make_unique<RateStatistics>(1000, 8000.0f)), last_report_ms_(zof_gettickcount()) {
  status_.SetID(ZoCStatusStore::kLocalMemberId);
  status_.SetStatusValue(kStatusEncoderFrameLen, int64_t{0});
  status_.SetStatusValue(kStatusEncoderBitrate, int64_t{0});
}

// Zeroes the published values while the status module still carries the local member's id, so
// readers don't keep seeing the last encoder's figures. CloseInternal can't be reached from here,
// because the subclass part is already destroyed.
AudioEncoderBase::~AudioEncoderBase() {
  status_.SetStatusValue(kStatusEncoderFrameLen, int64_t{0});
  status_.SetStatusValue(kStatusEncoderBitrate, int64_t{0});
  status_.SetID(std::string());
}

int32_t AudioEncoderBase::Open(const AudioEncParams& p) {
  ZOC_LOGI("AudioEncoder::Open: [sample_rate:%d] [channel:%d] [bits:%d] [bitrateKbps:%d] [frame_len:%d] [inbandfec:%d]",
           p.sample_rate, p.channels, p.bits, p.bitrate, p.frame_len, p.inbandfec ? 1 : 0);
  if (opened_) {
    ZOC_LOGE("AudioEncoder::Open: has opened!");
    return kAudioEncErrOpened;
  }
  if (p.sample_rate < 1) {
    ZOC_LOGE("AudioEncoderBase::Open: invalid sample rate(%d)", p.sample_rate);
    return kAudioEncErrSampleRate;
  }
  if (p.channels < 1) {
    ZOC_LOGE("AudioEncoderBase::Open: invalid channels(%d)", p.channels);
    return kAudioEncErrChannels;
  }
  if (p.bits < 1) {
    ZOC_LOGE("AudioEncoderBase::Open: invalid bits per sample(%d)", p.bits);
    return kAudioEncErrBits;
  }
  if (p.frame_len < 1) {
    ZOC_LOGE("AudioEncoderBase::Open: invalid frame len(%d)", p.frame_len);
    return kAudioEncErrFrameLen;
  }
  // Set before the codec is tried and kept when OpenInternal fails. After such a failure the
  // caller has to Close before it can Open again.
  opened_ = true;
  params_ = p;
  // In-band FEC is only worth it for mono voice at 16 or 48 kHz.
  if (!(params_.channels == 1 && (params_.sample_rate == 16000 || params_.sample_rate == 48000)))
    params_.inbandfec = false;
  const int32_t result = OpenInternal(params_);
  // Published only on success; a failed open leaves the status value as it was.
  if (result == 0) status_.SetStatusValue(kStatusEncoderFrameLen, static_cast<int64_t>(params_.frame_len));
  const std::string line = "AudioEncoder Open. sample_rate:" + std::to_string(params_.sample_rate) +
                           " channels:" + std::to_string(params_.channels) +
                           " inbandfec_enabled:" + std::to_string(params_.inbandfec ? 1 : 0);
  ZoCMonitorAPI::OnlineLog(2, line.c_str(), "AudioEncoderBase", 0);
  return result;
}

void AudioEncoderBase::Close() {
  ZOC_LOGI("AudioEncoder::Close:");
  if (!opened_) {
    ZOC_LOGW("AudioEncoder::Close: not yet opened");
    return;
  }
  CloseInternal();
  opened_ = false;
}

// The two refusals below return before `out` is touched. Once the codec has been called, `out`
// gets the PCM frame's sequence number even if encoding failed.
int32_t AudioEncoderBase::EncodeOneFrame(const AudioFrame& pcm, AudioFrame& out) {
  if (!opened_) {
    ZOC_LOGD("AudioEncoder::EncodeOneFrame: not yet opened");
    return kAudioEncErrNotOpened;
  }
  if (pcm.buffer == nullptr || pcm.data_size < 1) {
    ZOC_LOGE("AudioEncoder::EncodeOneFrame: data not enough. [pcm_buf:%p] [pcm_len:%d]",
             static_cast<const void*>(pcm.buffer), pcm.data_size);
    return kAudioEncErrNoData;
  }
  const int32_t result = EncodeOneFrameInternal(pcm, out);
  // A call that succeeds without producing a packet adds nothing to the meter.
  if (result == 0 && out.data_size > 0) UpdateBitrateMeter(out.data_size, static_cast<int64_t>(zof_gettickcount()));
  out.seq_number = pcm.seq_number;
  return result;
}

void AudioEncoderBase::UpdateBitrateMeter(int32_t bytes, int64_t now_ms) {
  meter_->Update(static_cast<uint64_t>(bytes), now_ms);
  // Each packet is counted, but the status is written only when a second has passed since the last
  // write. The shift divides by 1024: 40000 bit/s is published as 39.
  if (now_ms - static_cast<int64_t>(last_report_ms_) >= 1000) {
    status_.SetStatusValue(kStatusEncoderBitrate, static_cast<int64_t>(meter_->Rate(now_ms) >> 10));
    last_report_ms_ = static_cast<uint64_t>(now_ms);
  }
}

int32_t AudioEncoderBase::SetBitrate(int32_t bitrate) {
  if (!opened_) {
    ZOC_LOGE("AudioEncoder::SetBitrate: not yet opened");
    return kAudioEncErrNotOpened;
  }
  // An unchanged value counts as success and does not disturb the codec.
  if (bitrate == params_.bitrate) return 0;
  const int32_t result = SetBitrateInternal(bitrate);
  if (result != 0) {
    ZOC_LOGE("AudioEncoderBase::Reconfig: invalid bitrate(%dkbps)", bitrate);
    return result;
  }
  // Stored only after the codec agreed, so a refused bitrate leaves the old one in force and a
  // retry is not mistaken for a repeat.
  params_.bitrate = bitrate;
  return 0;
}

int32_t AudioEncoderBase::SetFrameLength(int32_t ms) {
  if (!opened_) {
    ZOC_LOGE("AudioEncoder::SetFrameLength: not yet opened");
    return kAudioEncErrNotOpened;
  }
  if (ms == params_.frame_len) return 0;
  const int32_t result = SetFrameLengthInternal(ms);
  if (result != 0) {
    ZOC_LOGE("AudioEncoderBase::Reconfig: invalid frame len(%dMS)", ms);
    return result;
  }
  params_.frame_len = ms;
  // Keeps the published frame length in step with params_, as Open does for the first one.
  status_.SetStatusValue(kStatusEncoderFrameLen, static_cast<int64_t>(ms));
  return 0;
}

// Goes through the fields in a fixed order and never stops early, so a refused sample rate does
// not block a new bitrate. A later failure overwrites an earlier one: wrong rate, channels and
// bits together return the code for bits.
int32_t AudioEncoderBase::Reconfig(const AudioEncParams& p) {
  if (!opened_) {
    ZOC_LOGE("AudioEncoder::Reconfig: not yet opened");
    return kAudioEncErrNotOpened;
  }
  int32_t result = 0;
  if (p.sample_rate != params_.sample_rate) {
    ZOC_LOGE("AudioEncoderBase::Reconfig: can not change sample rate while encoder has opened");
    result = kAudioEncErrSampleRate;
  }
  if (p.channels != params_.channels) {
    ZOC_LOGE("AudioEncoderBase::Reconfig: can not change channels while encoder has opened");
    result = kAudioEncErrChannels;
  }
  if (p.bits != params_.bits) {
    ZOC_LOGE("AudioEncoderBase::Reconfig: can not change bits per sample while encoder has opened");
    result = kAudioEncErrBits;
  }
  if (p.bitrate != params_.bitrate) {
    // SetBitrate updates params_ itself; after a refusal the values still differ, so the next
    // Reconfig tries again.
    const int32_t r = SetBitrate(p.bitrate);
    if (r != 0) {
      ZOC_LOGE("AudioEncoderBase::Reconfig: invalid bitrate(%d)", p.bitrate);
      result = r;
    }
  }
  if (p.frame_len != params_.frame_len) {
    const int32_t r = SetFrameLength(p.frame_len);
    if (r != 0) {
      ZOC_LOGE("AudioEncoderBase::Reconfig: invalid frame len(%d)", p.frame_len);
      result = r;
    }
  }
  return result;
}

}  // namespace zomirel::audio

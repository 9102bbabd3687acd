/*
 * Fills a playout buffer from a ring of 16-bit audio. getData works out how many samples are
 * wanted, TakePiece has TopUp pull enough from the delegate and reads exactly that much, and
 * WriteInto copies or converts it. If too little arrives, the buffer is left as it came.
 */
#include "audio/ZoAudioEngine/audio_device_apple/AudioPlayPreprocessor.h"

#include <algorithm>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessor.h"
#include "basic/utils/ZoCSystemUtil.h"

namespace zomirel::audio {

AudioPlayPreprocessor::AudioPlayPreprocessor() {
  if (ZoCSystemUtil::getDeviceName() == kAGCDeviceName) _AGCProcessor = std::make_unique<UlvoAGCProcessor>();
}

void AudioPlayPreprocessor::getData(AudioFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size <= 0) return;
  const DataBasicDescription wanted{frame->sample_rate, frame->channels, 16};
  if (!(wanted == _getDataDescription)) {
    _getDataDescription = wanted;
    _ringBuffer = std::make_unique<AudioFrameRingBuffer>(AudioFrameRingBuffer::kDefaultMinSize,
                                                         AudioFrameRingBuffer::kDefaultMaxSize);
  }
  const int32_t frame_bytes = frame->bits * frame->channels / 8;
  // Samples per channel: 4096 bytes of two-channel float are 8 bytes a frame, so 512. The test for
  // less than 8 bits keeps a zero frame_bytes out of the division.
  const int32_t samples = frame->bits * frame->channels < 8 ? 0 : frame->data_size / frame_bytes;
  AudioFrame piece;
  if (TakePiece(_getDataDescription, samples, piece)) WriteInto(piece, frame);
}

bool AudioPlayPreprocessor::TakePiece(const DataBasicDescription& format, int32_t samples, AudioFrame& piece) {
  if (format.sample_rate == 0 || format.channels == 0 || format.bits == 0 || samples <= 0) return false;
  _getDataLengthBytes = format.channels * samples * format.bits / 8;
  TopUp(format);
  // A short ring is not read, so what it holds waits for the next call.
  if (_ringBuffer->AvailableReadBytes() < _getDataLengthBytes) return false;
  return _ringBuffer->ReadFrame(_getDataLengthBytes, piece);
}

void AudioPlayPreprocessor::TopUp(const DataBasicDescription& format) {
  const int32_t buffered = _ringBuffer->AvailableReadBytes();
  if (buffered >= _getDataLengthBytes) return;
  const int32_t pull_bytes = (format.bits / 8) * format.sample_rate * format.channels * kPullMs / 1000;
  if (pull_bytes <= 0) return;
  const int32_t missing = std::max(_getDataLengthBytes - buffered, 0);
  // Rounds up to whole pulls. At 48000 Hz stereo a pull is 1920 bytes; with 2048 wanted and an
  // empty ring, two pulls bring 3840 and 1792 stay for later.
  const int32_t pulls = (missing + pull_bytes - 1) / pull_bytes;
  for (int32_t i = 0; i < pulls; ++i) {
    auto delegate = _delegate.lock();
    if (!delegate) return;
    AudioFrame& help = _getDelegateDataHelpBuffer;
    help.sample_rate = format.sample_rate;
    help.channels = format.channels;
    help.bits = 16;
    help.frame_size_ms = kPullMs;
    if (help.capacity < pull_bytes && !help.Reserve(pull_bytes)) return;
    // The buffer is reused, so old audio must be cleared before the delegate sees it.
    std::memset(help.buffer, 0, static_cast<size_t>(help.capacity));
    help.data_size = pull_bytes;
    delegate->onGetDataToPlayPreprocess(&help);
    // An empty pull still uses up one of the counted pulls, so the loop ends even when the
    // delegate has nothing to give.
    if (help.buffer == nullptr || help.data_size <= 0) continue;
    // Levelled before it enters the ring, so audio kept for a later buffer passes the gain control
    // once.
    AGCProcess(help);
    _ringBuffer->WriteFrame(help);
  }
}

void AudioPlayPreprocessor::WriteInto(const AudioFrame& piece, AudioFrame* frame) {
  if (piece.bits != 16 || piece.buffer == nullptr) return;
  if (frame->bits == 16) {
    std::memcpy(frame->buffer, piece.buffer, static_cast<size_t>(std::min(piece.data_size, frame->data_size)));
  } else if (frame->bits == 32) {
    // Counts values across all channels, 2 bytes each in the piece and 4 in the buffer; the
    // smaller count keeps both within bounds.
    const int32_t samples = std::min(piece.data_size / 2, frame->data_size / 4);
    S16ToFloat(reinterpret_cast<const int16_t*>(piece.buffer), reinterpret_cast<float*>(frame->buffer), samples);
  }
}

void AudioPlayPreprocessor::AGCProcess(AudioFrame& frame) {
  auto delegate = _delegate.lock();
  if (!delegate || !_AGCProcessor || !delegate->onGetVOIPModeState()) return;
  _AGCProcessor->Process(&frame);
}

}  // namespace zomirel::audio

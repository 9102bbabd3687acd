/*
 * Levels 16-bit audio in place through the library's gain control. Process follows the frame's
 * format, drops the instance when rate or channels change, and has CreateInstanceIfNeeded build a
 * new one for the first frame that passes the checks. Output is gathered in a work frame and
 * copied back only once all pieces have succeeded.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessor.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

namespace {

constexpr char kAgcLogTag[] = "AudioEngine:Device";
constexpr int32_t kAgcPieceMs = 20;

}  // namespace

UlvoAGCProcessor::UlvoAGCProcessor() { ZOC_LOGI("%s enable Ulvo AGC", kAgcLogTag); }

UlvoAGCProcessor::~UlvoAGCProcessor() {
  FreeInstance();
  ZOC_LOGI("%s disable Ulvo AGC", kAgcLogTag);
}

void UlvoAGCProcessor::FreeInstance() {
  if (agc_ != nullptr) Agc_Free(agc_);
  // The null is what makes CreateInstanceIfNeeded build again, and it keeps the destructor from
  // freeing twice.
  agc_ = nullptr;
}

bool UlvoAGCProcessor::CreateInstanceIfNeeded() {
  if (agc_ != nullptr) return true;
  const int32_t created = Agc_Create(&agc_);
  if (created != 0 || agc_ == nullptr) {
    ZOC_LOGE("%s create Ulvo AGC processor failed[error code:%d]", kAgcLogTag, created);
    agc_ = nullptr;
    return false;
  }
  Agc_Init(agc_);
  const int32_t configured =
      Agc_Config(agc_, format_.sample_rate, format_.channels, 0, 1, kMaxGainDb, kInitialGainDb);
  if (configured != 0) {
    // A half-configured instance must not stay in agc_, since a non-null pointer counts as ready.
    // The next suitable frame tries the whole set-up again.
    FreeInstance();
    ZOC_LOGE("%s Ulvo AGC processor init failed[error code:%d]", kAgcLogTag, configured);
    return false;
  }
  return true;
}

void UlvoAGCProcessor::Process(AudioFrame* frame) {
  if (frame == nullptr) return;
  // This comes before the length and width checks, so even a frame that is then passed over
  // unchanged can discard the old instance.
  if (frame->sample_rate != format_.sample_rate || frame->channels != format_.channels) {
    FreeInstance();
    format_.sample_rate = frame->sample_rate;
    format_.channels = frame->channels;
  }
  if (format_.sample_rate <= 0 || format_.channels <= 0 || frame->bits != 16) return;
  const int32_t frame_bytes = format_.channels * frame->bits / 8;
  const int32_t samples_per_channel = frame->data_size / frame_bytes;
  // For example, 720 samples at 48 kHz give 15 ms, which is refused, and 1440 give 30 ms.
  const int32_t ms = static_cast<int32_t>(static_cast<int64_t>(samples_per_channel) * 1000 / format_.sample_rate);
  if (ms <= 0 || ms % 10 != 0 || frame->buffer == nullptr) return;
  if (!CreateInstanceIfNeeded()) return;

  const int32_t bytes = samples_per_channel * frame_bytes;
  if (work_frame_.capacity < bytes && !work_frame_.Reserve(bytes)) return;
  const int32_t piece_samples = format_.sample_rate * kAgcPieceMs / 1000;
  const auto* in = reinterpret_cast<const int16_t*>(frame->buffer);
  auto* out = reinterpret_cast<int16_t*>(work_frame_.buffer);
  // At 48 kHz a 30 ms frame runs as 960 samples and then 480. Offsets count samples of all
  // channels, so in stereo the second piece starts at 1920.
  for (int32_t done = 0; done < samples_per_channel; done += piece_samples) {
    const int32_t n = std::min(piece_samples, samples_per_channel - done);
    const int32_t offset = done * format_.channels;
    // Leaving here keeps the caller's frame as it came, because earlier pieces were written only
    // to the work frame.
    if (Agc_Process(agc_, in + offset, n * format_.channels, out + offset) < 0) return;
  }
  std::memcpy(frame->buffer, work_frame_.buffer, static_cast<size_t>(bytes));
}

}  // namespace zomirel::audio

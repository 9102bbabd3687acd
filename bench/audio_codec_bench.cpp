// The codec wrappers beside direct library calls on the same frames in the
// same run: Opus encode and decode (the wrapper's overhead), AAC encode per
// 1024-sample frame against FFmpeg called directly, and the Reed-Solomon
// group code against copying the same bytes. Each benchmark reports both
// times per frame (or group) in microseconds and their ratio.
#include <benchmark/benchmark.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHW.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioRSCodec.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

namespace {

using zomirel::AudioFrame;
using namespace zomirel::audio;
using Clock = std::chrono::steady_clock;

// Interleaved 16-bit test audio: a 330 Hz sine of amplitude 6000, the same in every channel, plus
// noise of up to 500 drawn separately for each sample. The peak of 6500 stays well inside int16_t,
// so the cast cannot overflow. The fixed seed gives each run the same input.
std::vector<int16_t> Signal(int32_t rate, int32_t channels, int32_t samples) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-500, 500);
  std::vector<int16_t> v(static_cast<size_t>(samples) * channels);
  for (int32_t i = 0; i < samples; ++i)
    for (int32_t c = 0; c < channels; ++c)
      v[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330 * i / rate) + noise(rng));
  return v;
}

// Collects the time of two callables over the iterations of one benchmark. Both run inside the
// benchmark's timed loop, so the library's own time column covers the two together; the figures to
// compare are the counters set by Report.
struct Pair {
  double ours_ns = 0, ref_ns = 0;
  int64_t n = 0;
  template <typename F>
  static double Time(F&& f) {
    // The steady clock is read once before and once after the call, so both sides carry the same
    // small cost of reading it.
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  // Runs both, the one that goes first alternating, so neither always pays
  // for a cold cache.
  template <typename A, typename B>
  void Run(A&& ours, B&& ref) {
    // n is the count of finished pairs; on 0, 2, 4 and so on ours goes first, on odd counts the
    // reference does.
    if (n % 2 == 0) {
      ours_ns += Time(ours);
      ref_ns += Time(ref);
    } else {
      ref_ns += Time(ref);
      ours_ns += Time(ours);
    }
    ++n;
  }
  void Report(benchmark::State& state) const {
    // Without a finished pair the divisions below would be by zero, so no counters are set.
    if (n == 0) return;
    // Total nanoseconds over n is the mean per call, and 1000 turns it into microseconds: 50000 ns
    // over 10 pairs gives 5 us.
    state.counters["ours_us"] = ours_ns / n / 1000.0;
    state.counters["ref_us"] = ref_ns / n / 1000.0;
    // Both totals cover the same n pairs, so their quotient equals the quotient of the means.
    // Above 1 means the wrapper took longer than the direct call.
    state.counters["ratio"] = ours_ns / ref_ns;
  }
};

// One row of the table below; the benchmarks pick a row by index through state.range(0), so the
// DenseRange calls must follow the table's size.
struct OpusConfig {
  int32_t rate, channels, frame_ms;
  bool fec;
};
// 16 kHz mono voice with in-band FEC, 48 kHz mono, 48 kHz stereo, 40 ms frames.
const OpusConfig kOpusConfigs[] = {{16000, 1, 20, true}, {48000, 1, 20, false}, {48000, 2, 20, false},
                                   {48000, 1, 40, false}};

// A libopus encoder set up the way the wrapper sets up its own.
::OpusEncoder* DirectEncoder(const OpusConfig& c, int32_t bitrate) {
  int err = 0;
  // Holds for the third row only; that row alone gets the audio application, the music signal hint
  // and the full band.
  const bool stereo48 = c.rate == 48000 && c.channels == 2;
  ::OpusEncoder* enc = opus_encoder_create(
      c.rate, c.channels, (!c.fec && stereo48) ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &err);
  // Any frame_ms other than 20 selects 40 ms here. The callers pass rate * frame_ms / 1000 samples
  // per channel, which has to cover the duration set.
  opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(c.frame_ms == 20 ? OPUS_FRAMESIZE_20_MS : OPUS_FRAMESIZE_40_MS));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  if (stereo48) opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  // Constant bitrate makes the packet size predictable: 32000 bit/s over 20 ms is 80 bytes, and
  // 64000 bit/s over 20 ms is 160.
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
  if (!stereo48) opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(c.channels));
  // The 16 kHz row gets no cap. The 48 kHz mono rows are held to super-wideband, while the stereo
  // row without FEC may use the full band.
  if (c.rate >= 48000)
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(!c.fec && c.channels != 1 ? OPUS_BANDWIDTH_FULLBAND
                                                                          : OPUS_BANDWIDTH_SUPERWIDEBAND));
  // The caller owns the encoder and must release it with opus_encoder_destroy.
  return enc;
}

void BM_OpusEncode(benchmark::State& state) {
  const OpusConfig c = kOpusConfigs[state.range(0)];
  const int32_t bitrate = c.channels == 2 ? 64000 : 32000;
  // Samples per channel in one frame: 16000 * 20 / 1000 = 320 for the first row, 48000 * 40 / 1000
  // = 1920 for the last.
  const int32_t samples = c.rate * c.frame_ms / 1000;
  const int frames = 50;
  // The audio is made before the loop so its cost stays out of the times. Fifty frames last 1 s (2
  // s for the 40 ms row), a whole number of sine periods, so the tone continues in phase when the
  // index wraps.
  auto pcm = Signal(c.rate, c.channels, samples * frames);
  OpusEncoderSW ours;
  AudioEncParams p;
  p.sample_rate = c.rate;
  p.channels = c.channels;
  p.bitrate = bitrate;
  p.frame_len = c.frame_ms;
  p.inbandfec = c.fec;
  // Opened before the reference encoder exists, so this early return has nothing to release.
  if (ours.Open(p) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  ::OpusEncoder* ref = DirectEncoder(c, bitrate);
  // As large as the raw frame, 640 bytes for 320 mono samples, which leaves ample room for the 80
  // bytes expected there.
  std::vector<uint8_t> packet(static_cast<size_t>(samples) * c.channels * 2);
  Pair pair;
  int f = 0;
  for (auto _ : state) {
    // The buffer is interleaved, so a frame's offset counts the samples of all channels.
    int16_t* frame = pcm.data() + static_cast<size_t>(f) * samples * c.channels;
    AudioFrame in;
    // The length is in bytes, hence the factor 2 for 16-bit samples. The frames are built outside
    // the two lambdas, so their setup is not in the counters.
    in.SetBuffer(reinterpret_cast<uint8_t*>(frame), samples * c.channels * 2, false);
    AudioFrame out;
    pair.Run([&] { benchmark::DoNotOptimize(ours.EncodeOneFrame(in, out)); },
    [&] {
      benchmark::DoNotOptimize(
          opus_encode(ref, frame, samples, packet.data(), static_cast<opus_int32>(packet.size())));
    });
    f = (f + 1) % frames;
  }
  opus_encoder_destroy(ref);
  pair.Report(state);
}
BENCHMARK(BM_OpusEncode)->DenseRange(0, 3)->ArgName("config");

// The packets are encoded up front by the direct encoder, and both decoders receive the same bytes
// in the same order, so each keeps a continuous stream state until the index wraps.
void BM_OpusDecode(benchmark::State& state) {
  const OpusConfig c = kOpusConfigs[state.range(0)];
  const int32_t samples = c.rate * c.frame_ms / 1000;
  const int frames = 50;
  auto pcm = Signal(c.rate, c.channels, samples * frames);
  ::OpusEncoder* enc = DirectEncoder(c, c.channels == 2 ? 64000 : 32000);
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> b(4000);
    const int n = opus_encode(enc, pcm.data() + static_cast<size_t>(f) * samples * c.channels, samples, b.data(), 4000);
    // Trims the buffer to the bytes written; a negative result from opus_encode leaves an empty
    // packet instead of a huge size.
    b.resize(static_cast<size_t>(n > 0 ? n : 0));
    packets.push_back(b);
  }
  opus_encoder_destroy(enc);
  // The name is qualified because opus.h declares a global OpusDecoder too, and the
  // using-directive above would make the bare name ambiguous.
  zomirel::audio::OpusDecoder ours;
  int err = 0;
  ::OpusDecoder* ref = opus_decoder_create(c.rate, c.channels, &err);
  // 5760 samples per channel is 120 ms at 48 kHz, the longest an Opus packet can last, so any
  // packet fits.
  std::vector<int16_t> out_pcm(static_cast<size_t>(5760) * c.channels);
  Pair pair;
  int f = 0;
  for (auto _ : state) {
    auto& pkt = packets[static_cast<size_t>(f)];
    AudioFrame in;
    in.SetBuffer(pkt.data(), static_cast<int32_t>(pkt.size()), false);
    in.sample_rate = c.rate;
    in.channels = c.channels;
    AudioFrame out;
    pair.Run([&] { benchmark::DoNotOptimize(ours.DoDecode(in, out, kAudioDecodeModeNormal)); },
    [&] {
      benchmark::DoNotOptimize(
          opus_decode(ref, pkt.data(), static_cast<opus_int32>(pkt.size()), out_pcm.data(), 5760, 0));
    });
    f = (f + 1) % frames;
  }
  opus_decoder_destroy(ref);
  pair.Report(state);
}
BENCHMARK(BM_OpusDecode)->DenseRange(0, 3)->ArgName("config");

// FFmpeg's AAC encoder called directly: convert to planar float, send, receive.
struct DirectAac {
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  // Counted in samples per channel; Encode advances it by 1024 a frame.
  int64_t pts = 0;
  DirectAac(int32_t rate, int32_t channels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    // Format, rate, layout and bitrate have to be in the context before avcodec_open2, which reads
    // them to set up the encoder.
    ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // The same formula fills the wrapper's parameters in BM_AacEncode; change both together or the
    // two encoders do different work.
    ctx->bit_rate = GetAacBitrateForSampleRate(rate) * channels;
    avcodec_open2(ctx, codec, nullptr);
    // Only the sample format changes, from interleaved 16-bit to planar float. With equal rates,
    // 1024 samples in give 1024 out.
    swr_alloc_set_opts2(&swr, &ctx->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &ctx->ch_layout, AV_SAMPLE_FMT_S16, rate, 0,
                        nullptr);
    swr_init(swr);
    frame = av_frame_alloc();
    // av_frame_get_buffer sizes its planes from format, sample count and layout, so these are set
    // first.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = 1024;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    pkt = av_packet_alloc();
  }
  ~DirectAac() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    swr_free(&swr);
    avcodec_free_context(&ctx);
  }
  int Encode(const int16_t* pcm) {
    // The encoder may still hold a reference to the buffer sent last time; this gives the frame a
    // buffer of its own before swr_convert overwrites it.
    av_frame_make_writable(frame);
    // Interleaved audio has a single plane, whatever the channel count, so one pointer is enough.
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm)};
    swr_convert(swr, frame->data, 1024, in, 1024);
    frame->pts = pts;
    pts += 1024;
    avcodec_send_frame(ctx, frame);
    int size = 0;
    // The encoder buffers input, so early calls can yield no packet; Encode then returns 0.
    if (avcodec_receive_packet(ctx, pkt) >= 0) {
      size = pkt->size;
      av_packet_unref(pkt);
    }
    return size;
  }
};

void BM_AacEncode(benchmark::State& state) {
  const int32_t rate = 48000;
  const int32_t channels = static_cast<int32_t>(state.range(0));
  const int frames = 50;
  auto pcm = Signal(rate, channels, 1024 * frames);
  AACEncoderHW ours;
  AudioEncParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.bitrate = GetAacBitrateForSampleRate(rate) * channels;
  if (ours.Open(p) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  DirectAac ref(rate, channels);
  Pair pair;
  int f = 0;
  for (auto _ : state) {
    int16_t* frame = pcm.data() + static_cast<size_t>(f) * 1024 * channels;
    AudioFrame in;
    // In bytes: 2048 for mono, 4096 for stereo.
    in.SetBuffer(reinterpret_cast<uint8_t*>(frame), 1024 * channels * 2, false);
    AudioFrame out;
    pair.Run([&] { benchmark::DoNotOptimize(ours.EncodeOneFrame(in, out)); },
    [&] { benchmark::DoNotOptimize(ref.Encode(frame)); });
    f = (f + 1) % frames;
  }
  pair.Report(state);
}
BENCHMARK(BM_AacEncode)->Arg(1)->Arg(2)->ArgName("channels");

// One group of k media packets of `len` bytes: the parity against copying
// the group's bytes once.
void BM_RSEncodeGroup(benchmark::State& state) {
  // The pointer arrays below have four entries, so neither k nor m may exceed 4; the registered
  // values of m are 1 and 4.
  const int k = 4, m = static_cast<int>(state.range(0)), len = 200;
  std::vector<uint8_t> media(static_cast<size_t>(k) * kRSSlotSize);
  std::mt19937 rng(3);
  for (auto& b : media) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> parity(static_cast<size_t>(m) * kRSSlotSize);
  std::vector<uint8_t> copy(static_cast<size_t>(k) * len);
  const uint8_t* data[4];
  uint8_t* par[4];
  // Packets start kRSSlotSize apart, though only their first len bytes are used. len must
  // therefore not exceed kRSSlotSize.
  for (int j = 0; j < k; ++j) data[j] = media.data() + static_cast<size_t>(j) * kRSSlotSize;
  for (int i = 0; i < m; ++i) par[i] = parity.data() + static_cast<size_t>(i) * kRSSlotSize;
  AudioRSCodec code;
  Pair pair;
  for (auto _ : state) {
    pair.Run([&] { benchmark::DoNotOptimize(code.Encode(data, par, k, m, len)); },
    [&] {
      // The yardstick is k * len = 800 bytes, whatever m is; the ratio thus grows with the parity
      // count.
      for (int j = 0; j < k; ++j) std::memcpy(copy.data() + static_cast<size_t>(j) * len, data[j], len);
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  pair.Report(state);
}
BENCHMARK(BM_RSEncodeGroup)->Arg(1)->Arg(4)->ArgName("fec");

// Rebuilding one lost packet of a (4, 1) group from the other four.
void BM_RSDecodeGroup(benchmark::State& state) {
  const int k = 4, len = 200;
  std::vector<uint8_t> media(static_cast<size_t>(k) * kRSSlotSize);
  std::mt19937 rng(4);
  for (auto& b : media) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> parity(kRSSlotSize);
  const uint8_t* data[4];
  for (int j = 0; j < k; ++j) data[j] = media.data() + static_cast<size_t>(j) * kRSSlotSize;
  uint8_t* par[1] = {parity.data()};
  AudioRSCodec code;
  // Parity is computed once, outside the timing, from all four media packets; the loop then
  // measures only the rebuilding.
  code.Encode(data, par, k, 1, len);
  AudioFecHeader group;
  group.type = kRSPacketType;
  group.Len = len;
  group.N = k;
  group.M = 1;
  AudioFecHeader slots[4];
  const uint8_t* slot_data[4];
  // Media packet 0 is the lost one. Ids 0 to 3 are media and 4 is the parity, so slot 0 carries
  // data[1] and slot 3 the parity.
  for (int i = 0; i < 4; ++i) {
    slots[i] = group;
    slots[i].Id = static_cast<uint8_t>(i + 1);  // media 1..3, then the parity (Id 4)
    slot_data[i] = i < 3 ? data[i + 1] : parity.data();
  }
  std::vector<uint8_t> output(static_cast<size_t>(k) * len);
  std::vector<uint8_t> copy(static_cast<size_t>(k) * len);
  Pair pair;
  for (auto _ : state) {
    pair.Run([&] { benchmark::DoNotOptimize(code.Decode(group, slots, slot_data, 4, output.data())); },
    [&] {
      for (int j = 0; j < k; ++j) std::memcpy(copy.data() + static_cast<size_t>(j) * len, slot_data[j], len);
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  // The lost packet was data[0], which belongs at the start of the output. Comparing after the
  // loop keeps the check out of the times.
  if (std::memcmp(output.data(), data[0], len) != 0) state.SkipWithError("rebuilt packet differs");
  pair.Report(state);
}
BENCHMARK(BM_RSDecodeGroup);

}  // namespace

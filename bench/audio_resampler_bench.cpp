// The SILK resampler beside libswresample (its own engine and soxr),
// libsoxr and the speexdsp resampler, on the same signals in one run. Each
// row carries the quality figures as counters and the speed as the time:
//   thdn_db    THD+N of a -1 dBFS 1 kHz sine (lower is better)
//   ripple_db  passband ripple up to 0.9 x the output Nyquist
//   reject_db  alias (down) or image (up) level relative to the tone
//   delay_ms   group delay at 100 Hz
//   in_Msps    input Msamples/s on one core
//   speed_x    in_Msps relative to the SILK row of the same conversion
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
}

#include "audio/ZoAudioEngine/core/AudioUtil/SKP_Silk_resampler.h"

namespace {

// Compares several sample-rate converters by quality and speed over a set of rate pairs.
// BM_Resample first calls Measure, which sends sine tones through a fresh engine per tone and
// reads the output with Fit, then times repeated Run calls on one second of a 1 kHz tone. The
// engines build and free their resampler state inside Run, so no history passes between runs and
// setup counts in the timed figure. The SILK row has to run before the others of its conversion,
// because they divide by the speed it leaves in g_silk_speed.
class Engine {
 public:
  virtual ~Engine() = default;
  // Streams `in` through in 10 ms blocks; the whole output comes back.
  virtual std::vector<int16_t> Run(const std::vector<int16_t>& in) = 0;
};

class SilkEngine : public Engine {
 public:
  SilkEngine(int in, int out) : in_(in), out_(out) {}
  std::vector<int16_t> Run(const std::vector<int16_t>& x) override {
    zomirel::audio::SKP_Silk_resampler_state_struct s{};
    zomirel::audio::SKP_Silk_resampler_init(&s, in_, out_);
    // Multiplying before dividing keeps the ratio: 48000 samples going from 48 to 16 kHz give
    // 16000 plus 16 spare, while out_ / in_ alone would be 0.
    std::vector<int16_t> y(x.size() * out_ / in_ + 16);
    const size_t block = in_ / 100;
    size_t o = 0;
    // The output position moves by a fixed out_ / 100, which is 160 samples at 16 kHz, so both
    // rates must be multiples of 100. A last block shorter than 10 ms would not be converted.
    for (size_t i = 0; i + block <= x.size(); i += block, o += out_ / 100) {
      zomirel::audio::SKP_Silk_resampler(&s, y.data() + o, x.data() + i, static_cast<int32_t>(block));
    }
    y.resize(o);
    return y;
  }
  int in_, out_;
};

class SwrEngine : public Engine {
 public:
  SwrEngine(int in, int out, bool soxr) : in_(in), out_(out), soxr_(soxr) {}
  std::vector<int16_t> Run(const std::vector<int16_t>& x) override {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_, &mono, AV_SAMPLE_FMT_S16, in_, 0, nullptr);
    // The option is read by swr_init, so it has to be set before that call.
    if (soxr_) av_opt_set(swr, "resampler", "soxr", 0);
    swr_init(swr);
    std::vector<int16_t> y(x.size() * out_ / in_ + 4096);
    const size_t block = in_ / 100;
    size_t o = 0;
    for (size_t i = 0; i + block <= x.size(); i += block) {
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(x.data() + i);
      uint8_t* op = reinterpret_cast<uint8_t*>(y.data() + o);
      // The return value is the number of samples written, which can be under 10 ms while the
      // filter fills, so o follows it and the blocks join without gaps. There is no closing flush,
      // so what the filter still holds at the end is missing from y.
      const int n = swr_convert(swr, &op, static_cast<int>(y.size() - o), &ip, static_cast<int>(block));
      if (n > 0) o += static_cast<size_t>(n);
    }
    swr_free(&swr);
    y.resize(o);
    return y;
  }
  int in_, out_;
  bool soxr_;
};

class SoxrEngine : public Engine {
 public:
  SoxrEngine(int in, int out) : in_(in), out_(out) {}
  std::vector<int16_t> Run(const std::vector<int16_t>& x) override {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(in_, out_, 1, &error, &io, &q, nullptr);
    std::vector<int16_t> y(x.size() * out_ / in_ + 4096);
    const size_t block = in_ / 100;
    size_t o = 0;
    for (size_t i = 0; i + block <= x.size(); i += block) {
      size_t done_in = 0, done_out = 0;
      soxr_process(s, x.data() + i, block, &done_in, y.data() + o, y.size() - o, &done_out);
      o += done_out;
    }
    soxr_delete(s);
    y.resize(o);
    return y;
  }
  int in_, out_;
};

class SpeexEngine : public Engine {
 public:
  SpeexEngine(int in, int out, int quality) : in_(in), out_(out), quality_(quality) {}
  std::vector<int16_t> Run(const std::vector<int16_t>& x) override {
    int error = 0;
    SpeexResamplerState* s = speex_resampler_init(1, in_, out_, quality_, &error);
    std::vector<int16_t> y(x.size() * out_ / in_ + 4096);
    const size_t block = in_ / 100;
    size_t o = 0;
    for (size_t i = 0; i + block <= x.size(); i += block) {
      spx_uint32_t in_len = static_cast<spx_uint32_t>(block);
      spx_uint32_t out_len = static_cast<spx_uint32_t>(y.size() - o);
      // Both lengths are in-out, so they are set again for each block. The filter's leading zeros
      // are not skipped, so its latency stays in the output and shows in delay_ms.
      speex_resampler_process_int(s, 0, x.data() + i, &in_len, y.data() + o, &out_len);
      o += out_len;
    }
    speex_resampler_destroy(s);
    y.resize(o);
    return y;
  }
  int in_, out_, quality_;
};

// kind also indexes kEngineNames and is generated by Conversions, so the three must stay in step;
// default serves kind 5.
std::unique_ptr<Engine> MakeEngine(int kind, int in, int out) {
  switch (kind) {
    case 0: return std::make_unique<SilkEngine>(in, out);
    case 1: return std::make_unique<SwrEngine>(in, out, false);
    case 2: return std::make_unique<SwrEngine>(in, out, true);
    case 3: return std::make_unique<SoxrEngine>(in, out);
    case 4: return std::make_unique<SpeexEngine>(in, out, 3);
    default: return std::make_unique<SpeexEngine>(in, out, 10);
  }
}

std::vector<int16_t> Tone(int rate, double freq, double dbfs, int n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2.0 * M_PI * freq * i / rate)));
  return v;
}

// Amplitude and phase of `freq` in y[start, start+n), n spanning whole periods.
void Fit(const std::vector<int16_t>& y, size_t start, size_t n, int rate, double freq, double* amp, double* phase) {
  double s = 0, c = 0;
  for (size_t i = 0; i < n; ++i) {
    // The angle counts from output sample 0 and not from start, so the phase is relative to the
    // input tone, which begins at phase zero. The delay figure depends on this.
    const double w = 2.0 * M_PI * freq * static_cast<double>(i + start) / rate;
    // For y = A sin(w + p) over whole periods, s comes to A n/2 cos p and c to A n/2 sin p, hence
    // the factor 2 / n for the amplitude and atan2(c, s) for the phase.
    s += y[start + i] * std::sin(w);
    c += y[start + i] * std::cos(w);
  }
  *amp = 2.0 * std::hypot(s, c) / static_cast<double>(n);
  *phase = std::atan2(c, s);
}

struct Quality {
  double thdn_db, ripple_db, reject_db, delay_ms;
};

Quality Measure(int kind, int in, int out) {
  Quality q{};
  const int seconds_in = in;  // one second of input
  // Leaves out the first 200 ms, where the filter settles. The window then ends at 0.7 s, so
  // samples an engine holds back at the end do no harm while they amount to less than 0.3 s.
  const size_t skip = static_cast<size_t>(out / 5);
  const size_t span = static_cast<size_t>(out / 2);  // whole periods of every test tone below
  {
    auto y = MakeEngine(kind, in, out)->Run(Tone(in, 1000.0, -1.0, seconds_in));
    double amp = 0, phase = 0;
    Fit(y, skip, span, out, 1000.0, &amp, &phase);
    double signal = 0, error = 0;
    for (size_t i = 0; i < span; ++i) {
      const double w = 2.0 * M_PI * 1000.0 * static_cast<double>(i + skip) / out;
      const double fit = amp * std::sin(w + phase);
      signal += fit * fit;
      // Whatever the fitted sine does not explain counts as error: harmonics, noise, aliases and
      // offset. These are energies, hence 10 log10 below; an error of one millionth of the signal
      // reads -60 dB.
      error += (y[skip + i] - fit) * (y[skip + i] - fit);
    }
    q.thdn_db = 10.0 * std::log10(std::max(error, 1e-9) / signal);
  }
  {
    const double top = 0.9 * std::min(in, out) / 2.0;
    double lo = 1e9, hi = -1e9;
    for (int k = 1; k <= 12; ++k) {
      const double f = std::round(top * k / 12.0 / 2.0) * 2.0;  // even Hz: whole periods in half a second
      auto y = MakeEngine(kind, in, out)->Run(Tone(in, f, -6.0, seconds_in));
      double amp = 0, phase = 0;
      Fit(y, skip, span, out, f, &amp, &phase);
      const double db = 20.0 * std::log10(std::max(amp, 1e-9) / (32767.0 * std::pow(10.0, -6.0 / 20.0)));
      lo = std::min(lo, db);
      hi = std::max(hi, db);
    }
    // A constant gain error shifts lo and hi alike and cancels here.
    q.ripple_db = hi - lo;
  }
  {
    // Down: a tone between the two Nyquists folds to out - f. Up: the image
    // of a tone at 0.4 x in lies at in - f.
    double f, image;
    if (out < in) {
      // From 48 to 16 kHz this is the midpoint of 8000 and 15200, 11600 Hz, which folds to 4400
      // Hz. The cap at 0.95 x out keeps f below out, so a single fold gives the alias.
      f = std::round((out / 2.0 + std::min(in / 2.0, out * 0.95)) / 2.0 / 2.0) * 2.0;
      image = out - f;
      if (image < 0) image = -image;
    } else {
      f = std::round(in * 0.4 / 2.0) * 2.0;
      // From 16 to 48 kHz the tone is 6400 Hz and its image 9600 Hz. From 44.1 to 48 kHz the image
      // at 26460 Hz lies above the output Nyquist, but Fit reads the same amplitude there as at
      // its fold, 21540 Hz.
      image = in - f;
    }
    auto y = MakeEngine(kind, in, out)->Run(Tone(in, f, -1.0, seconds_in));
    double amp = 0, phase = 0;
    Fit(y, skip, span, out, image, &amp, &phase);
    q.reject_db = 20.0 * std::log10(std::max(amp, 1e-3) / (32767.0 * std::pow(10.0, -1.0 / 20.0)));
  }
  {
    auto y = MakeEngine(kind, in, out)->Run(Tone(in, 100.0, -6.0, seconds_in));
    double amp = 0, phase = 0;
    Fit(y, skip, span, out, 100.0, &amp, &phase);
    double delay = -phase / (2.0 * M_PI * 100.0);
    // The phase lies within half a turn, so delay starts out between -5 and 5 ms. A true 7 ms
    // first reads -3 ms and gets one 10 ms period added; the figure therefore covers -1 to 9 ms.
    if (delay < -0.001) delay += 0.01;
    q.delay_ms = delay * 1000.0;
  }
  return q;
}

const char* kEngineNames[] = {"silk", "swr", "swr_soxr", "soxr_hq", "speex_q3", "speex_q10"};
std::map<std::pair<int, int>, double> g_silk_speed;

void BM_Resample(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int in = static_cast<int>(state.range(1));
  const int out = static_cast<int>(state.range(2));
  // The library may call this function several times while it settles on an iteration count. The
  // quality probe runs again each time, but ahead of the timed loop.
  const Quality q = Measure(kind, in, out);
  const auto input = Tone(in, 1000.0, -1.0, in);
  auto engine = MakeEngine(kind, in, out);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(engine->Run(input));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double msps = static_cast<double>(state.iterations()) * static_cast<double>(input.size()) / 1e6 / seconds;
  // A later call for the same conversion overwrites the entry, so the last SILK run is the one
  // compared against. It is stored before the lookup below, so SILK rates itself 1.
  if (kind == 0) g_silk_speed[{in, out}] = msps;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.SetLabel(kEngineNames[kind]);
  state.counters["thdn_db"] = q.thdn_db;
  state.counters["ripple_db"] = q.ripple_db;
  state.counters["reject_db"] = q.reject_db;
  state.counters["delay_ms"] = q.delay_ms;
  state.counters["in_Msps"] = msps;
  const auto silk = g_silk_speed.find({in, out});
  if (silk != g_silk_speed.end()) state.counters["speed_x"] = msps / silk->second;
}

void Conversions(benchmark::internal::Benchmark* b) {
  const int pairs[][2] = {{48000, 16000}, {48000, 8000}, {16000, 48000}, {8000, 48000},
                          {44100, 48000}, {48000, 44100}, {32000, 48000}};
  // kind 0 comes first within a pair, and rows run in registration order by default, so the SILK
  // speed is there when the other five look it up.
  for (const auto& p : pairs)
    for (int kind = 0; kind < 6; ++kind) b->Args({kind, p[0], p[1]});
}

BENCHMARK(BM_Resample)->Apply(Conversions)->Unit(benchmark::kMicrosecond);

}  // namespace

/*
 * Makes test audio and measures how close one signal is to another. Sine and noise are computed,
 * while speech comes from the espeak-ng program, whose WAV file is read back, checked and
 * resampled. To compare a delayed signal, BestLag finds the shift first, and CorrelationAt or
 * SnrDb then judges the match at that shift. The functions keep no state between calls.
 */
#include "tests/support/AudioTestSignal.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

extern char** environ;

namespace zomirel::test {

// Writes interleaved frames with the same value in every channel, starting at phase zero. At 48000
// Hz a 1000 Hz tone has 48 frames per period and reaches `amplitude` at frame 12.
std::vector<int16_t> SineS16(int32_t sample_rate, int32_t channels, double freq_hz, int16_t amplitude,
                             int32_t samples_per_channel) {
  std::vector<int16_t> out(static_cast<size_t>(samples_per_channel) * channels);
  for (int32_t i = 0; i < samples_per_channel; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * freq_hz * i / sample_rate)));
    for (int32_t c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
  }
  return out;
}

std::vector<int16_t> NoiseS16(uint32_t seed, int32_t channels, int16_t amplitude, int32_t samples_per_channel) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<int16_t> out(static_cast<size_t>(samples_per_channel) * channels);
  // Each interleaved sample is its own draw, so channels differ from each other, while the same
  // seed repeats the same block. `amplitude` must not be negative, or the range would be upside
  // down.
  for (auto& s : out) s = static_cast<int16_t>(dist(rng));
  return out;
}

namespace {

// The top byte is widened to unsigned before the shift; as an int, a value of 128 or more would
// run into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Runs a program found through PATH and succeeds only if it exits with status 0 within 30 seconds.
// `error` must not be null here.
bool RunBounded(const std::vector<std::string>& args, std::string* error) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the program has
  // been started.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    *error = args[0] + " could not be started";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    // Polls instead of blocking, so the deadline can be checked between the 5 ms sleeps.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      *error = args[0] + " timed out";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An end by a signal counts as a failure, just like a nonzero status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = args[0] + " failed";
    return false;
  }
  return true;
}

}  // namespace

bool SpeechS16(const std::string& text, int32_t sample_rate, std::vector<int16_t>* out, std::string* error) {
  return SpeechS16(text, "", sample_rate, out, error);
}

bool SpeechS16(const std::string& text, const std::string& voice, int32_t sample_rate, std::vector<int16_t>* out,
               std::string* error) {
  std::string scratch;
  // Lets callers pass null while the code below writes its messages without checking.
  if (error == nullptr) error = &scratch;
  // Process id and rate in the name keep parallel test processes, and different rates within one
  // process, from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("qumo_speech_" + std::to_string(getpid()) + "_" + std::to_string(sample_rate) + ".wav");
  std::vector<std::string> args = {"espeak-ng", "-w", path.string()};
  if (!voice.empty()) args.insert(args.end(), {"-v", voice});
  // "--" keeps a text that starts with a dash from being read as an option.
  args.insert(args.end(), {"--", text});
  if (!RunBounded(args, error)) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    *error = "not a WAV file";
    return false;
  }
  uint32_t rate = 0, channels = 0, bits = 0;
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  for (size_t pos = 12; pos + 8 <= wav.size();) {
    const uint32_t size = Le32(&wav[pos + 4]);
    const size_t body = pos + 8;
    // Limits a chunk to the bytes really present, so a stated size beyond the end of the file
    // cannot cause a read past the buffer.
    const size_t avail = std::min<size_t>(size, wav.size() - body);
    if (std::memcmp(&wav[pos], "fmt ", 4) == 0 && avail >= 16) {
      channels = Le16(&wav[body + 2]);
      rate = Le32(&wav[body + 4]);
      bits = Le16(&wav[body + 14]);
    } else if (std::memcmp(&wav[pos], "data", 4) == 0) {
      data = &wav[body];
      data_len = avail;
    }
    // Chunks start at even offsets, so an odd size is followed by a padding byte. A 16-byte chunk
    // at 12 has its body at 20 and the next chunk at 36; with 15 bytes the next one is also at 36.
    pos = body + size + (size & 1);
  }
  if (data == nullptr || bits != 16 || channels != 1 || rate == 0) {
    *error = "unexpected WAV format";
    return false;
  }
  const size_t n = data_len / 2;
  std::vector<int16_t> src(n);
  std::memcpy(src.data(), data, n * 2);
  // The length changes with the rate: 22050 samples at 22050 Hz become 48000 at 48000 Hz. No
  // samples give an empty output, and the loop below, with its `n - 1`, does not run.
  const size_t m = static_cast<size_t>(static_cast<double>(n) * sample_rate / rate);
  out->assign(m, 0);
  for (size_t i = 0; i < m; ++i) {
    // Position of the output sample in the source; its fraction blends the two neighbours. From
    // 22050 to 48000 Hz, output sample 1 lies at 0.459, so it is a + 0.459 * (b - a).
    const double x = static_cast<double>(i) * rate / sample_rate;
    const size_t k = static_cast<size_t>(x);
    const double f = x - static_cast<double>(k);
    const double a = src[std::min(k, n - 1)], b = src[std::min(k + 1, n - 1)];
    (*out)[i] = static_cast<int16_t>(std::lround(a + (b - a) * f));
  }
  return true;
}

double SnrDb(const int16_t* ref, const int16_t* test, size_t n) {
  double signal = 0.0, noise = 0.0;
  for (size_t i = 0; i < n; ++i) {
    signal += static_cast<double>(ref[i]) * ref[i];
    const double d = static_cast<double>(ref[i]) - test[i];
    noise += d * d;
  }
  // Stands in for infinity when both signals are equal or `n` is zero. Otherwise, 1000 against 990
  // throughout gives 1000000 / 100, which is 40 dB.
  if (noise == 0.0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

int32_t BestLag(const int16_t* ref, size_t n, const int16_t* test, size_t test_len, int32_t max_lag) {
  // Integer sums are exact (as the double ones were) and let the compiler
  // use vector multiply-adds: this search is most of an audio call test.
  int32_t best = 0;
  int64_t best_score = INT64_MIN;
  for (int32_t lag = 0; lag <= max_lag; ++lag) {
    // Larger lags would not fit either, so the search ends. If not even lag 0 fits, the result is
    // 0, the same as for a true match there.
    if (static_cast<size_t>(lag) + n > test_len) break;
    const int16_t* shifted = test + lag;
    int64_t score = 0;
    // A product of two 16-bit samples is at most 2^30 and fits 32 bits; only the sum needs 64.
    for (size_t i = 0; i < n; ++i) score += static_cast<int32_t>(ref[i]) * shifted[i];
    // Being strict, this keeps the smallest lag on a tie.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

double CorrelationAt(const int16_t* ref, size_t n, const int16_t* test, size_t test_len, size_t lag) {
  if (lag + n > test_len) return 0.0;
  double rt = 0.0, rr = 0.0, tt = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double r = ref[i], t = test[lag + i];
    rt += r * t;
    rr += r * r;
    tt += t * t;
  }
  // Dividing by both energies takes the volume out: a copy at half the level still gives about 1,
  // an inverted one about -1. If either side is silent the result is 0 instead of a division by
  // zero.
  return rr > 0.0 && tt > 0.0 ? rt / std::sqrt(rr * tt) : 0.0;
}

std::vector<float> SineF(double freq_hz, int32_t sample_rate, size_t samples, double amplitude) {
  std::vector<float> x(samples);
  for (size_t i = 0; i < samples; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / sample_rate));
  }
  return x;
}

double PowerDb(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  // The small term keeps the logarithm finite, so silence reads -120 dB; a sine of amplitude 1
  // over whole periods reads about -3 dB. `to` must be above `from` and no larger than the size of
  // `x`.
  return 10.0 * std::log10(e / static_cast<double>(to - from) + 1e-12);
}

}  // namespace zomirel::test

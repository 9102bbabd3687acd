/*
 * Supplies the audio that virtual microphones hear and the sinks that keep what virtual speakers
 * play. Sources fill interleaved float frames with the same value on every channel; tone, noise,
 * loop and queue keep their position under a mutex, so one Fill continues where the last one
 * ended, while the clock beeps are computed from the time alone. WAV input is read whole, mixed to
 * mono and looped. Recorders append under a lock, and the WAV recorder rewrites its header with
 * each write so that the file can be read at any time between writes.
 */
#include "platform/audiohw/VirtualAudioSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/Clock.h"

namespace zomirel::platform::audiohw {

namespace {

constexpr double kTwoPi = 6.283185307179586;

class SilenceSignal final : public InputSignal {
 public:
  void Fill(float* out, uint32_t frames, uint32_t channels, double) override {
    // Widened before the multiplication so that the product is not cut to 32 bits.
    std::fill(out, out + static_cast<size_t>(frames) * channels, 0.0f);
  }
};

// The phase survives from one Fill to the next, so the sine has no jump at a cycle boundary, and a
// new rate changes only the step.
class ToneSignal final : public InputSignal {
 public:
  ToneSignal(double frequency, float amplitude) : frequency_(frequency), amplitude_(amplitude) {}
  void Fill(float* out, uint32_t frames, uint32_t channels, double rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // 1000 Hz at 48000 gives a step of 2 pi / 48, about 0.131. A rate of zero or less gives step
    // 0, which holds the current value instead of dividing by zero.
    const double step = rate > 0 ? kTwoPi * frequency_ / rate : 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = amplitude_ * static_cast<float>(std::sin(phase_));
      // Kept within one turn, so precision does not fade as the signal runs on.
      phase_ = std::fmod(phase_ + step, kTwoPi);
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }

 private:
  std::mutex mutex_;
  const double frequency_;
  const float amplitude_;
  double phase_ = 0;
};

class NoiseSignal final : public InputSignal {
 public:
  // Xorshift never leaves state 0, so seed 0 is replaced by 1 and sounds the same as seed 1.
  NoiseSignal(uint32_t seed, float amplitude) : state_(seed ? seed : 1), amplitude_(amplitude) {}
  void Fill(float* out, uint32_t frames, uint32_t channels, double) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < frames; ++i) {
      // xorshift32: cheap, seeded and the same on every machine.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      // Maps the 32-bit state to about -1 to 1: 2147483648 becomes 0. The state advances once per
      // frame, not per channel, so the sequence does not depend on the channel count.
      const float v = amplitude_ * (static_cast<float>(state_) / 2147483648.0f - 1.0f);
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }

 private:
  std::mutex mutex_;
  uint32_t state_;
  const float amplitude_;
};

// Keeps no position and so needs no lock: the value of a frame follows from its time alone.
class ClockBeepsSignal final : public InputSignal {
 public:
  explicit ClockBeepsSignal(float amplitude) : amplitude_(amplitude) {}
  void Fill(float* out, uint32_t frames, uint32_t channels, double rate) override {
    const int64_t end = MonotonicNanos();
    for (uint32_t i = 0; i < frames; ++i) {
      // The buffer is taken to end now, so earlier frames lie further back. With 480 frames at
      // 48000 Hz, frame 0 is 10 ms old and the last frame one sample period.
      const auto back = rate > 0 ? static_cast<int64_t>(static_cast<double>(frames - i) * 1e9 / rate) : 0;
      const float v = amplitude_ * ClockBeeps::ValueAt(end - back);
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }

 private:
  const float amplitude_;
};

// Plays one stored sample per frame whatever the device's rate is; nothing is resampled.
class LoopSignal final : public InputSignal {
 public:
  explicit LoopSignal(std::vector<float> mono) : mono_(std::move(mono)) {}
  void Fill(float* out, uint32_t frames, uint32_t channels, double) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < frames; ++i) {
      // Both checks matter for an empty recording: it has no element to read, and the remainder
      // below would divide by zero.
      const float v = mono_.empty() ? 0.0f : mono_[position_];
      if (!mono_.empty()) position_ = (position_ + 1) % mono_.size();
      for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }

 private:
  std::mutex mutex_;
  const std::vector<float> mono_;
  size_t position_ = 0;
};

uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since shifting a promoted int by 24 could run into the
// sign bit. Building the value bytewise gives the same result on any host byte order.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// pwrite may take fewer bytes than offered, so the rest is tried again further on. A result of 0
// counts as failure, otherwise the loop might never end.
bool PwriteAll(int fd, const uint8_t* data, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t written = pwrite(fd, data, n, offset);
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

}  // namespace

double ClockBeeps::FrequencyOf(int64_t beep) {
  // The remainder of a negative number is negative or zero in C++; adding kTones and reducing
  // again brings it into 0 to kTones - 1, so beep -1 gets the last tone.
  const int64_t tone = ((beep % kTones) + kTones) % kTones;
  return 600.0 + 200.0 * static_cast<double>(tone);
}

float ClockBeeps::ValueAt(int64_t nanos) {
  constexpr int64_t kPeriodNs = kPeriodMs * 1000000;
  // Rounds down for negative times too, where plain division would round towards zero: -1 ns
  // belongs to beep -1. The offset below is therefore never negative.
  const int64_t beep = nanos >= 0 ? nanos / kPeriodNs : (nanos - kPeriodNs + 1) / kPeriodNs;
  const double offset = static_cast<double>(nanos - beep * kPeriodNs) / 1e9;
  const double length = static_cast<double>(kLengthMs) / 1e3;
  if (offset >= length) return 0.0f;
  const double ramp = static_cast<double>(kRampMs) / 1e3;
  const double edge = std::min(offset, length - offset);
  // Raised-cosine fade at both ends, which avoids clicks: the gain is 0 at the edge, 0.5 halfway
  // up the ramp and 1 from its end on.
  const double gain = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(kTwoPi * 0.5 * edge / ramp);
  return static_cast<float>(gain * std::sin(kTwoPi * FrequencyOf(beep) * offset));
}

std::shared_ptr<InputSignal> MakeClockBeepsSignal(float amplitude) {
  return std::make_shared<ClockBeepsSignal>(amplitude);
}

std::shared_ptr<InputSignal> MakeSilenceSignal() { return std::make_shared<SilenceSignal>(); }

std::shared_ptr<InputSignal> MakeToneSignal(double frequency_hz, float amplitude) {
  return std::make_shared<ToneSignal>(frequency_hz, amplitude);
}

std::shared_ptr<InputSignal> MakeNoiseSignal(uint32_t seed, float amplitude) {
  return std::make_shared<NoiseSignal>(seed, amplitude);
}

// Loads the whole file, walks its chunks and converts the samples to float. The output arguments
// are written only on success; error may be null.
bool ReadWavFile(const std::string& path, std::vector<float>* interleaved, uint32_t* channels, uint32_t* rate,
                 std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF WAVE file");
  }
  uint16_t format = 0, chans = 0, bits = 0;
  uint32_t sample_rate = 0;
  const uint8_t* data = nullptr;
  size_t data_size = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = ReadLe32(&bytes[pos + 4]);
    const size_t body = pos + 8;
    // A chunk may claim more bytes than the file has, as when a recording was cut short; only
    // those present are used.
    const size_t available = std::min<size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && available >= 16) {
      format = ReadLe16(&bytes[body]);
      chans = ReadLe16(&bytes[body + 2]);
      sample_rate = ReadLe32(&bytes[body + 4]);
      bits = ReadLe16(&bytes[body + 14]);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      data = &bytes[body];
      data_size = available;
    }
    // Chunks are padded to even length, so one of 5 bytes takes up 6. The claimed size is used
    // here, so a chunk running past the end also ends the loop. Unknown chunks are skipped the
    // same way.
    pos = body + size + (size & 1);
  }
  // In the fmt chunk, code 1 is integer PCM and code 3 is IEEE float.
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!data || chans == 0 || sample_rate == 0 || (!pcm16 && !float32)) {
    return fail("only 16-bit PCM and 32-bit float WAV files are read");
  }
  const size_t sample_bytes = bits / 8;
  // Drops a partial frame at the end: 10 bytes of 16-bit stereo are 5 samples, of which 4 are
  // kept.
  const size_t count = data_size / sample_bytes / chans * chans;
  interleaved->resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * sample_bytes;
    if (pcm16) {
      (*interleaved)[i] = static_cast<int16_t>(ReadLe16(p)) / 32768.0f;
    } else {
      const uint32_t raw = ReadLe32(p);
      float v;
      // Copies the bit pattern; a cast would convert the number instead.
      std::memcpy(&v, &raw, sizeof v);
      (*interleaved)[i] = v;
    }
  }
  *channels = chans;
  *rate = sample_rate;
  return true;
}

std::shared_ptr<InputSignal> MakeWavSignal(const std::string& path, std::string* error) {
  std::vector<float> interleaved;
  uint32_t channels = 0, rate = 0;
  if (!ReadWavFile(path, &interleaved, &channels, &rate, error)) return nullptr;
  // ReadWavFile refuses files with zero channels, so this division is defined.
  std::vector<float> mono(interleaved.size() / channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    // The mean, unlike the sum, cannot exceed the loudest channel.
    mono[i] = sum / static_cast<float>(channels);
  }
  return std::make_shared<LoopSignal>(std::move(mono));
}

void QueueSignal::Push(const std::vector<float>& mono) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.insert(samples_.end(), mono.begin(), mono.end());
}

size_t QueueSignal::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

void QueueSignal::Fill(float* out, uint32_t frames, uint32_t channels, double) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < frames; ++i) {
    float v = 0;
    if (!samples_.empty()) {
      v = samples_.front();
      // One sample is used up per frame however many channels there are; once the queue is empty
      // the rest of the buffer is silence.
      samples_.pop_front();
    }
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
}

void MemoryRecorder::Write(const float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.insert(samples_.end(), interleaved, interleaved + static_cast<size_t>(frames) * channels);
  // Channel count and rate are those of the latest write, while samples of all writes stay in one
  // sequence.
  channels_ = channels;
  sample_rate_ = sample_rate;
  ++writes_;
}

std::vector<float> MemoryRecorder::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can examine it while recording goes on.
  return samples_;
}

uint32_t MemoryRecorder::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

double MemoryRecorder::sample_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_;
}

uint64_t MemoryRecorder::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::shared_ptr<WavRecorder> WavRecorder::Create(const std::string& path, std::string* error) {
  // An existing file is emptied, and a new one is readable and writable by its owner only. There
  // is no header until the first Write.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<WavRecorder>(new WavRecorder(fd));
}

WavRecorder::~WavRecorder() {
  // Nothing has to be completed on closing, because each Write has already stored the final sizes.
  if (fd_ >= 0) close(fd_);
}

void WavRecorder::Write(const float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ || channels == 0) return;
  // The first write sets the format of the file; the rate passed to later writes is not looked at.
  if (channels_ == 0) {
    channels_ = channels;
    rate_ = static_cast<uint32_t>(sample_rate);
  }
  // A file has one format: later writes in another channel count are dropped.
  if (channels != channels_) return;
  const size_t n = static_cast<size_t>(frames) * channels;
  std::vector<uint8_t> pcm(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // Clamped first so that loud input saturates instead of wrapping; 1.0 becomes 32767 and -1.0
    // becomes -32767.
    const float scaled = std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f;
    PutLe16(&pcm[i * 2], static_cast<uint16_t>(static_cast<int16_t>(std::lround(scaled))));
  }
  // 12 bytes of RIFF and WAVE, 24 of the fmt chunk and 8 to open the data chunk make 44.
  uint8_t header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);
  PutLe16(header + 22, static_cast<uint16_t>(channels_));
  PutLe32(header + 24, rate_);
  // Bytes per second, then bytes per frame below: stereo at 48000 Hz gives 192000 and 4.
  PutLe32(header + 28, rate_ * channels_ * 2);
  PutLe16(header + 32, static_cast<uint16_t>(channels_ * 2));
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  const uint64_t total = data_bytes_ + pcm.size();
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data.
  PutLe32(header + 4, static_cast<uint32_t>(36 + total));
  PutLe32(header + 40, static_cast<uint32_t>(total));
  // Samples go first and the header second, so a reader in between finds the old header with sizes
  // that still fit. If either fails, the recorder gives up for good and data_bytes_ keeps the last
  // complete total.
  if (!PwriteAll(fd_, pcm.data(), pcm.size(), static_cast<off_t>(44 + data_bytes_)) ||
      !PwriteAll(fd_, header, sizeof header, 0)) {
    failed_ = true;
    return;
  }
  data_bytes_ = total;
}

}  // namespace zomirel::platform::audiohw

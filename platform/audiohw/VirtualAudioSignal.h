// What a virtual microphone hears and what a virtual speaker keeps. Samples
// are floats in [-1, 1], interleaved; a source fills any channel count at any
// rate it is asked for.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zomirel::platform::audiohw {

class InputSignal {
 public:
  virtual ~InputSignal() = default;
  // Writes frames × channels samples; every channel carries the same signal.
  virtual void Fill(float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) = 0;
};

std::shared_ptr<InputSignal> MakeSilenceSignal();
// A sine of `amplitude` (0..1).
std::shared_ptr<InputSignal> MakeToneSignal(double frequency_hz, float amplitude);
// Uniform white noise, the same for the same seed.
std::shared_ptr<InputSignal> MakeNoiseSignal(uint32_t seed, float amplitude);
// Beeps timed by the monotonic clock, by which another process on the same
// machine tells how late it hears them: beep k starts when the clock reads
// k × kPeriodMs, lasts kLengthMs (with kRampMs fades) and is a sine of
// FrequencyOf(k), one of kTones pitches in turn, so that a beep is told from
// the kTones − 1 before it. The samples of a fill end at the clock's reading
// when it is called, as a device's captured cycle does.
struct ClockBeeps {
  static constexpr int64_t kPeriodMs = 200;
  static constexpr int64_t kLengthMs = 60;
  static constexpr int64_t kRampMs = 5;
  static constexpr int kTones = 8;
  static double FrequencyOf(int64_t beep);
  // The signal at monotonic time `nanos`, at amplitude 1.
  static float ValueAt(int64_t nanos);
};
std::shared_ptr<InputSignal> MakeClockBeepsSignal(float amplitude);
// A 16-bit or 32-bit float PCM WAV file, mixed down to mono, played at the
// asked rate without resampling and looped. Null (with `error` set) when the
// file cannot be read as one.
std::shared_ptr<InputSignal> MakeWavSignal(const std::string& path, std::string* error = nullptr);

// Samples pushed by a test, played once in order; silence when it runs dry.
class QueueSignal final : public InputSignal {
 public:
  void Push(const std::vector<float>& mono);
  size_t queued() const;
  void Fill(float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) override;

 private:
  mutable std::mutex mutex_;
  std::deque<float> samples_;
};

class OutputRecorder {
 public:
  virtual ~OutputRecorder() = default;
  virtual void Write(const float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) = 0;
};

// Keeps everything in memory, in the format of the last write.
class MemoryRecorder final : public OutputRecorder {
 public:
  void Write(const float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) override;
  std::vector<float> samples() const;
  uint32_t channels() const;
  double sample_rate() const;
  // Number of writes, one per I/O cycle that played.
  uint64_t writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  uint32_t channels_ = 0;
  double sample_rate_ = 0;
  uint64_t writes_ = 0;
};

// 16-bit PCM WAV in the format of the first write; the header is completed
// on every write so that the file is whole whenever it is read.
class WavRecorder final : public OutputRecorder {
 public:
  // Null (with `error` set) when the file cannot be created.
  static std::shared_ptr<WavRecorder> Create(const std::string& path, std::string* error = nullptr);
  ~WavRecorder() override;
  void Write(const float* interleaved, uint32_t frames, uint32_t channels, double sample_rate) override;

 private:
  explicit WavRecorder(int fd) : fd_(fd) {}
  std::mutex mutex_;
  int fd_ = -1;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
};

// The WAV reader behind MakeWavSignal, for tests that check a recording.
bool ReadWavFile(const std::string& path, std::vector<float>* interleaved, uint32_t* channels, uint32_t* rate,
                 std::string* error);

}  // namespace zomirel::platform::audiohw

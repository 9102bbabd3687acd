/*
 * Drives AudioUnitWrapper against a virtual audio backend whose I/O cycles are advanced by the
 * test, 10 ms or 480 frames at a time. Small sinks and a source stand in for the owner's callbacks
 * and record what reaches them on the I/O thread. The tests cover the step at which a bad set-up
 * fails, the converted capture, the failure report, the fade-in and the promise that Stop leaves
 * no callback running. Callbacks are set after a successful Start, and results are checked once
 * the cycles have been advanced.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitWrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "basic/utils/zog_time_util.h"
#include "platform/UserDefaults.h"
#include "tests/support/HeldSettingsLock.h"

namespace zomirel::audio {
namespace audio_unit_wrapper_test {

namespace hw = platform::audiohw;

// Copies the samples out, since the frame's buffer is valid only during the call. The mutex covers
// tests that read while the I/O thread may still deliver; the public last_ fields are read without
// it, so only after Stop.
class CaptureSink : public AudioUnitCaptureDataCallback {
 public:
  void OnAudioUnitCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
    samples_.insert(samples_.end(), s, s + frame->data_size / 2);
    last_bits_ = frame->bits;
    last_rate_ = frame->sample_rate;
    last_codec_ = frame->codec_format;
    ++frames_;
  }
  std::vector<int16_t> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int last_bits_ = 0, last_rate_ = 0, last_codec_ = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  int frames_ = 0;
};

// Fills every playout buffer with full-scale 0.5.
class ConstantSource : public AudioUnitPlayDataCallback {
 public:
  // Treats the buffer as 32-bit floats, so it fits only a unit configured with 32 bits, as
  // PlayConfig does.
  void OnAudioUnitPlayData(AudioFrame* frame) override {
    auto* s = reinterpret_cast<float*>(frame->buffer);
    for (int32_t i = 0; i < frame->data_size / 4; ++i) s[i] = 0.5f;
    ++calls;
  }
  std::atomic<int> calls{0};
};

// Keeps a copy of every error so that a test can count the reports as well as read them.
class ErrorSink : public AudioUnitEventCallback {
 public:
  void OnAudioUnitEvent(const DeviceErrorApple&) override {}
  void OnAudioUnitError(const DeviceErrorApple& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors.push_back(error);
  }
  std::vector<DeviceErrorApple> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors;
  }

 private:
  std::mutex mutex_;
  std::vector<DeviceErrorApple> errors;
};

class AudioUnitWrapperTest : public device_testing::VirtualHardwareTest {
 protected:
  // Asks for 32-bit float on purpose, so that captured audio goes through the wrapper's conversion
  // to 16-bit.
  AudioUnitConfig CaptureConfig(uint32_t device) {
    AudioUnitConfig config;
    config.enable_input = true;
    config.format = DataBasicDescription{48000, 1, 32};
    config.hardware = Hardware::MakeInputHardware(device);
    // Written again after the lookup, so that a made-up id such as 9999 reaches the bind step
    // whatever the lookup gave for it.
    config.hardware.id = device;
    config.hardware.scope = hw::kScopeInput;
    return config;
  }
  AudioUnitConfig PlayConfig(uint32_t device) {
    AudioUnitConfig config;
    config.enable_output = true;
    config.format = DataBasicDescription{48000, 2, 32};
    config.hardware = Hardware::MakeOutputHardware(device);
    return config;
  }
};

// Switching the bus on succeeds without a valid device, so binding is the first step to fail. The
// message is compared letter for letter, spacing included, so changing that text in Start means
// changing it here.
TEST_F(AudioUnitWrapperTest, BadDeviceIdFailsAtBind) {
  AudioUnitWrapper unit(CaptureConfig(9999));
  const DeviceErrorApple error = unit.Start();
  EXPECT_EQ(error.error_code, hw::kStatusBadDevice);
  EXPECT_EQ(error.message, "bind capture bus of audio unitto9999failed");
  EXPECT_EQ(error.Description(), "bind capture bus of audio unitto9999failed[error:" +
                                     std::to_string(hw::kStatusBadDevice) + "]");
  EXPECT_FALSE(unit.IsRunning());
}

// The microphone is real to the backend, so binding passes and the zero rate is refused one step
// later. Both Stop calls find the unit not running and succeed without touching it, before any
// start and after a failed one.
TEST_F(AudioUnitWrapperTest, RateZeroFailsAtFormatAndNeverStartedStopSucceeds) {
  AudioUnitConfig config = CaptureConfig(devices_.built_in_microphone);
  config.format.sample_rate = 0;
  AudioUnitWrapper unit(config);
  EXPECT_TRUE(unit.Stop().IsSuccess());
  const DeviceErrorApple error = unit.Start();
  EXPECT_EQ(error.message, "set capture bus data format of audio unit failed");
  EXPECT_EQ(error.error_code, hw::kStatusUnitFormatNotSupported);
  EXPECT_TRUE(unit.Stop().IsSuccess());
}

// The backend has no voice-processing unit, so creation leaves the wrapper empty. Start still
// reports success, which means a caller has to ask IsRunning or HasUnit to know whether audio
// flows.
TEST_F(AudioUnitWrapperTest, VoiceProcessingUnitIsAbsent) {
  AudioUnitConfig config = CaptureConfig(devices_.built_in_microphone);
  config.use_voice_processing = true;
  AudioUnitWrapper unit(config);
  EXPECT_FALSE(unit.HasUnit());
  EXPECT_TRUE(unit.Start().IsSuccess());
  EXPECT_FALSE(unit.IsRunning());
}

TEST_F(AudioUnitWrapperTest, CaptureDeliversSixteenBitFramesOfTheMicrophone) {
  backend_->SetInputSignal(devices_.built_in_microphone, hw::MakeToneSignal(1000, 0.5f));
  CaptureSink sink;
  AudioUnitWrapper unit(CaptureConfig(devices_.built_in_microphone));
  ASSERT_TRUE(unit.Start().IsSuccess());
  // No cycle runs until the test advances the clock, so setting the sink after Start loses no
  // frame and exactly five arrive.
  unit.SetCaptureDataCallback(&sink);
  ASSERT_TRUE(backend_->AdvanceCycles(5));
  EXPECT_TRUE(unit.Stop().IsSuccess());
  EXPECT_EQ(sink.frames(), 5);
  EXPECT_EQ(sink.last_bits_, 16);
  EXPECT_EQ(sink.last_rate_, 48000);
  EXPECT_EQ(sink.last_codec_, kAudioCodecPcm);
  const auto samples = sink.samples();
  // Five cycles of 480 mono frames make 2400 samples. Had the byte count not been halved with the
  // conversion, the sink would have read twice as many.
  ASSERT_EQ(samples.size(), 5u * 480u);
  int16_t peak = 0;
  for (int16_t s : samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  // A tone of amplitude 0.5 peaks near 0.5 * 32768 = 16384; the tolerance leaves room for rounding
  // and for the exact scale used.
  EXPECT_NEAR(peak, 16384, 40);
}

TEST_F(AudioUnitWrapperTest, TheFirstStampOnTheIoThreadDoesNotWaitForTheSettingsFile) {
  // As in a fresh process: the first frame's stamp, taken on the unit's I/O
  // thread, chooses the start of the stamps and keeps it in the settings.
  zof_reset_time_state_for_testing();
  test::HeldSettingsLock held;
  ASSERT_TRUE(held.held());
  CaptureSink sink;
  AudioUnitWrapper unit(CaptureConfig(devices_.built_in_microphone));
  ASSERT_TRUE(unit.Start().IsSuccess());
  unit.SetCaptureDataCallback(&sink);
  // Kept in a variable instead of asserted. An early return would destroy the unit before the held
  // lock, as it was declared later, and its Stop would wait for an I/O thread that is itself
  // waiting for that lock.
  const bool cycled = backend_->AdvanceCycles(1);
  const std::string stored_while_held = test::StoredSettingText("__TS_CONFIG_KEY__");
  // Let go before anything can end the test: an I/O thread still waiting
  // must finish its cycle for Stop to return.
  held.Release();
  EXPECT_TRUE(cycled) << "the I/O thread waited for the settings file";
  EXPECT_TRUE(unit.Stop().IsSuccess());
  EXPECT_EQ(1, sink.frames());
  EXPECT_EQ("", stored_while_held);

  // With the lock let go, the flush has to bring the pending settings to the file before the
  // stored values are read.
  EXPECT_TRUE(platform::UserDefaults::Standard().Flush());
  EXPECT_EQ("100", test::StoredSettingText("__TS_CONFIG_KEY__")) << "a fresh start, written after";
  EXPECT_NE("", test::StoredSettingText("__UTC_CONFIG_KEY__"));
}

TEST_F(AudioUnitWrapperTest, TwoHundredFailuresInARowReportOnce) {
  ErrorSink errors;
  AudioUnitWrapper unit(CaptureConfig(devices_.built_in_microphone));
  ASSERT_TRUE(unit.Start().IsSuccess());
  unit.SetEventCallback(&errors);
  const hw::Status failure = hw::kStatusUnitNoConnection;
  // 250 failures go well past the threshold of 200, so a wrapper that reported on every failure
  // from the 200th on would show 51 errors instead of one.
  backend_->FailInputRenders(devices_.built_in_microphone, failure, 250);
  ASSERT_TRUE(backend_->AdvanceCycles(250));
  auto reported = errors.Errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].event_code, 10050);
  EXPECT_EQ(reported[0].error_code, failure);
  EXPECT_EQ(reported[0].message, "microphone can not capture data!");

  // A success restarts the count: 199 failures report nothing, and after
  // another success 200 more make the second report.
  ASSERT_TRUE(backend_->AdvanceCycles(1));
  backend_->FailInputRenders(devices_.built_in_microphone, failure, 199);
  // One cycle more than the 199 failures: the 200th render succeeds and sets the count back to
  // zero, so the next streak has to reach 200 by itself.
  ASSERT_TRUE(backend_->AdvanceCycles(200));
  EXPECT_EQ(errors.Errors().size(), 1u);
  backend_->FailInputRenders(devices_.built_in_microphone, failure, 200);
  ASSERT_TRUE(backend_->AdvanceCycles(200));
  EXPECT_EQ(errors.Errors().size(), 2u);
  EXPECT_TRUE(unit.Stop().IsSuccess());
}

// The gain follows the time played since Start, so the recorded output shows the curve directly,
// as the source is constant.
TEST_F(AudioUnitWrapperTest, PlayoutFadesInOverTheFirst800Ms) {
  auto recorder = std::make_shared<hw::MemoryRecorder>();
  backend_->SetOutputRecorder(devices_.built_in_output, recorder);
  ConstantSource source;
  AudioUnitWrapper unit(PlayConfig(devices_.built_in_output));
  ASSERT_TRUE(unit.Start().IsSuccess());
  unit.SetPlayDataCallback(&source);
  ASSERT_TRUE(backend_->AdvanceCycles(100));  // 1 s in 10 ms buffers
  ASSERT_TRUE(unit.Stop().IsSuccess());
  const auto played = recorder->samples();
  ASSERT_EQ(played.size(), 100u * 480u * 2u);
  // Takes the first sample of a buffer: 480 frames of two channels are 960 samples, so index 40
  // reads sample 38400, played 400 ms after the start.
  auto buffer_value = [&](int index) { return played[static_cast<size_t>(index) * 960]; };
  EXPECT_EQ(buffer_value(0), 0.0f);                  // first buffer silent
  EXPECT_FLOAT_EQ(buffer_value(40), 0.5f * 0.25f);   // 400 ms in: a quarter
  // 790 ms in, the last buffer that still has to be below full level.
  EXPECT_LT(buffer_value(79), 0.5f);
  EXPECT_FLOAT_EQ(buffer_value(80), 0.5f);           // 800 ms on: untouched
  EXPECT_FLOAT_EQ(buffer_value(99), 0.5f);

  // A restart fades in again.
  ASSERT_TRUE(unit.Start().IsSuccess());
  ASSERT_TRUE(backend_->AdvanceCycles(1));
  // The recorder keeps appending, so its last sample is the end of the new first buffer. Being
  // zero there too shows that the whole buffer is silent, not just its first sample.
  EXPECT_EQ(recorder->samples().back(), 0.0f);
}

// Stop must leave no callback running: stopped while cycles run, the sinks
// may be destroyed at once. Run under ThreadSanitizer as well.
TEST_F(AudioUnitWrapperTest, NoCallbackRunsAfterStopReturns) {
  std::atomic<bool> done{false};
  // Cycles come from a second thread without a pause, so that Stop can land at any point of a
  // cycle; the fifty rounds give it many chances to meet one in progress.
  std::thread ticker([&] {
    while (!done) {
      backend_->AdvanceCycles(1, std::chrono::milliseconds(100));
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 50; ++round) {
    auto sink = std::make_unique<CaptureSink>();
    auto source = std::make_unique<ConstantSource>();
    AudioUnitWrapper capture(CaptureConfig(devices_.built_in_microphone));
    AudioUnitWrapper play(PlayConfig(devices_.built_in_output));
    ASSERT_TRUE(capture.Start().IsSuccess());
    capture.SetCaptureDataCallback(sink.get());
    ASSERT_TRUE(play.Start().IsSuccess());
    play.SetPlayDataCallback(source.get());
    ASSERT_TRUE(capture.Stop().IsSuccess());
    ASSERT_TRUE(play.Stop().IsSuccess());
    // Counted only after both units have stopped. The three further cycles would raise these
    // numbers if either unit still called back.
    const int frames = sink->frames();
    const int calls = source->calls;
    EXPECT_EQ(backend_->running_units(), 0u);
    ASSERT_TRUE(backend_->AdvanceCycles(3));
    EXPECT_EQ(sink->frames(), frames);
    EXPECT_EQ(source->calls, calls);
    sink.reset();  // a late callback would touch freed memory (ASan, TSan)
    source.reset();
  }
  // The ticker uses done and the backend by reference, so it has to end and be joined before the
  // test leaves their scope.
  done = true;
  ticker.join();
}

}  // namespace
}  // namespace zomirel::audio

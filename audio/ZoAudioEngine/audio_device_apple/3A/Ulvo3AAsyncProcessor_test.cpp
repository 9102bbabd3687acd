/*
 * Exercises the worker through its public calls with generated tones and speech, and then the
 * processor that wraps it. A recording delegate supplies the levels and keeps copies of the
 * outputs; waiting for the queue to go idle before reading them makes the results repeatable. Its
 * gate can hold the queue inside a strategy request, which lets a test place a stop while frames
 * are still waiting. The cases cover cutting, output formats, format changes, restart, unusual
 * rates, unusable frames and the path without asynchronous processing.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AAsyncProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessor.h"
#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace ulvo3a_async_processor_test {

using testing_pcm::FillS16;
using testing_pcm::SamplesOf;

struct Output {
  DataBasicDescription format;
  std::vector<int16_t> samples;
  std::thread::id thread;
};

// The worker's delegate: levels set by the test, outputs recorded. While
// the gate is closed, a strategy request on the worker's queue waits, which
// keeps later operations queued.
class Recorder final : public Ulvo3AProcessorDelegate {
 public:
  Ulvo3AStrategyResult onGet3AStrategy() override {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    cv_.notify_all();
    // With the gate open the wait returns without giving up the mutex, so other threads see
    // waiting_ as true only while a request is really held.
    cv_.wait(lock, [&] { return gate_open_; });
    waiting_ = false;
    return {levels_, {}};
  }
  void onSend3AProcessedData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Output out;
    out.format = {frame->sample_rate, frame->channels, frame->bits};
    out.samples.resize(static_cast<size_t>(frame->data_size / 2));
    // The samples are copied because the worker may reuse the frame's memory after this call; the
    // size is halved since samples are 16-bit.
    std::memcpy(out.samples.data(), frame->buffer, static_cast<size_t>(frame->data_size));
    // The thread tells a result from the worker's queue apart from one delivered inside the
    // caller's own call.
    out.thread = std::this_thread::get_id();
    outputs_.push_back(std::move(out));
  }
  void SetLevels(Ulvo3ALevels levels) {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_ = levels;
  }
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
  }
  // True once a request waits at the closed gate.
  bool WaitForBlockedRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit turns a request that never arrives into a failed test rather than a hang.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }
  std::vector<Output> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the list out leaves it empty, so each call returns only what arrived since the one
    // before.
    return std::move(outputs_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Ulvo3ALevels levels_;
  bool gate_open_ = true;
  bool waiting_ = false;
  std::vector<Output> outputs_;
};

double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class Ulvo3AAsyncProcessorTest : public ::testing::Test {
 protected:
  Ulvo3AAsyncProcessorTest() : recorder_(std::make_shared<Recorder>()), worker_(Ulvo3AAsyncProcessor::Create(recorder_)) {}

  void Start(Ulvo3ALevels levels, DataBasicDescription out = {48000, 1, 16}) {
    recorder_->SetLevels(levels);
    worker_->start(&out);
    // start only queues its work, so isStarted can be relied on once the queue is idle.
    ASSERT_TRUE(worker_->WaitUntilIdle());
    ASSERT_TRUE(worker_->isStarted());
  }
  // Captures `ms` of tone and waits for the worker; its outputs.
  std::vector<Output> Capture(int32_t rate, int32_t channels, int32_t ms) {
    AudioFrame frame;
    FillS16(frame, rate, channels, test::SineS16(rate, channels, 440, 8000, rate * ms / 1000));
    worker_->processCaptureData(&frame);
    // Waiting first means that the outputs taken belong to this capture, together with any partial
    // piece left by earlier ones.
    EXPECT_TRUE(worker_->WaitUntilIdle());
    return recorder_->Take();
  }
  void PlayTone(int32_t rate, int32_t ms) {
    AudioFrame frame;
    FillS16(frame, rate, 2, test::SineS16(rate, 2, 700, 8000, rate * ms / 1000));
    // There is no wait here: the queue is serial, so played audio is handled ahead of a capture
    // submitted after it.
    worker_->receivePlayedData(&frame);
  }

  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Ulvo3AAsyncProcessor> worker_;
};

TEST_F(Ulvo3AAsyncProcessorTest, FramesAreRecutIntoTwentyMilliseconds) {
  Start({0, 100, 100});
  std::vector<size_t> per_call;
  for (int i = 0; i < 4; ++i) per_call.push_back(Capture(48000, 1, 10).size());
  // At 48 kHz, 10 ms is 480 samples and a piece is 960, so every second call completes one.
  // Nothing is left over after the fourth.
  EXPECT_EQ(per_call, (std::vector<size_t>{0, 1, 0, 1}));
  per_call.clear();
  for (int i = 0; i < 4; ++i) per_call.push_back(Capture(48000, 1, 30).size());
  // Now 1440 samples arrive per call: the first gives one piece and keeps 480, the second has 1920
  // and gives two.
  EXPECT_EQ(per_call, (std::vector<size_t>{1, 2, 1, 2}));
}

TEST_F(Ulvo3AAsyncProcessorTest, OutputFormatDependsOnTheSteps) {
  struct Case {
    const char* name;
    Ulvo3ALevels levels;
    DataBasicDescription out;
    DataBasicDescription expected;
  } cases[] = {
      {"AGC only keeps the requested format", {0, 0, 100}, {48000, 2, 16}, {48000, 2, 16}},
      {"AGC only converts to it", {0, 0, 100}, {16000, 1, 16}, {16000, 1, 16}},
      {"ANS gives mono", {0, 100, 0}, {48000, 2, 16}, {48000, 1, 16}},
      {"AEC and ANS at the requested rate", {100, 100, 100}, {32000, 1, 16}, {32000, 1, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the stop, the next start would be ignored and the previous case's output format
    // would stay.
    worker_->stop();
    Start(c.levels, c.out);
    // The first 10 ms fill only half a piece, so the single output checked below comes from the
    // second call.
    Capture(44100, 2, 10);
    const auto outputs = Capture(44100, 2, 10);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].format, c.expected);
    // A fiftieth of a second is 20 ms: 48000 / 50 * 2 = 1920 samples for stereo, 960 for mono.
    EXPECT_EQ(outputs[0].samples.size(), static_cast<size_t>(c.expected.sample_rate / 50 * c.expected.channels));
    EXPECT_NE(outputs[0].thread, std::this_thread::get_id());
  }
}

TEST_F(Ulvo3AAsyncProcessorTest, AFormatChangeDropsThePartialFrame) {
  Start({0, 100, 100});
  EXPECT_TRUE(Capture(48000, 1, 10).empty());
  // Had the 960 bytes from 48 kHz been kept, adding 320 bytes at 16 kHz would make 1280, enough
  // for two pieces of 640, and this call would not come back empty.
  EXPECT_TRUE(Capture(16000, 1, 10).empty());  // the 10 ms at 48 kHz are gone
  EXPECT_EQ(Capture(16000, 1, 10).size(), 1u);
}

TEST_F(Ulvo3AAsyncProcessorTest, FramesQueuedBeforeStopNeverComeOut) {
  Start({0, 0, 100});
  recorder_->CloseGate();
  AudioFrame frame;
  // 960 samples are a full 20 ms, so any of these frames that was processed would produce an
  // output and fail the test.
  FillS16(frame, 48000, 1, test::SineS16(48000, 1, 440, 8000, 960));
  worker_->processCaptureData(&frame);  // its strategy request blocks the queue
  ASSERT_TRUE(recorder_->WaitForBlockedRequest());
  for (int i = 0; i < 5; ++i) worker_->processCaptureData(&frame);
  // The queue is held in the delegate at this point, so the cancellation meets all the captures
  // still waiting; the stop and start blocks then queue behind the held request.
  worker_->stop();
  DataBasicDescription out{48000, 1, 16};
  worker_->start(&out);
  // Opened only after stop and start are both submitted; opening it earlier could let captures run
  // before they are cancelled.
  recorder_->OpenGate();
  ASSERT_TRUE(worker_->WaitUntilIdle());
  EXPECT_TRUE(recorder_->Take().empty());
  ASSERT_TRUE(worker_->isStarted());
  EXPECT_EQ(Capture(48000, 1, 20).size(), 1u);  // the restarted worker works
}

TEST_F(Ulvo3AAsyncProcessorTest, RatesTheLibraryRefusesAreConverted) {
  // Device rates outside the library's lists, and an output rate outside
  // them: a talker keeps coming through, at the requested rate.
  struct Case {
    int32_t capture_rate;
    int32_t out_rate;
  } cases[] = {{48000, 48000}, {11025, 48000}, {22050, 48000}, {24000, 24000}, {48000, 22050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capture_rate << " -> " << c.out_rate);
    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(test::SpeechS16("Seven small boats drift slowly toward the harbour.", c.capture_rate, &speech, &error))
        << error;
    worker_->stop();
    Start({100, 100, 100}, {c.out_rate, 1, 16});
    // Rounded down to whole samples: 11025 / 50 gives 220 rather than 220.5, so at that rate a
    // frame is slightly shorter than 20 ms.
    const size_t frame = static_cast<size_t>(c.capture_rate / 50);
    std::vector<int16_t> heard;
    size_t frames = 0;
    for (size_t at = 0; at + frame <= speech.size() && frames < 100; at += frame, ++frames) {
      // The far end is submitted before the capture, so the canceller has its reference when the
      // speech arrives.
      PlayTone(c.capture_rate, 20);
      AudioFrame in;
      FillS16(in, c.capture_rate, 1, std::vector<int16_t>(speech.begin() + at, speech.begin() + at + frame));
      worker_->processCaptureData(&in);
      ASSERT_TRUE(worker_->WaitUntilIdle());
      for (const Output& out : recorder_->Take()) {
        EXPECT_EQ(out.format, (DataBasicDescription{c.out_rate, 1, 16}));
        EXPECT_EQ(out.samples.size(), static_cast<size_t>(c.out_rate / 50));
        heard.insert(heard.end(), out.samples.begin(), out.samples.end());
      }
    }
    // Two pieces of slack allow for short frames and audio still held back: 100 frames at 48 kHz
    // must give at least 98 * 960 samples.
    EXPECT_GE(heard.size(), (frames - 2) * static_cast<size_t>(c.out_rate / 50));
    // Not the silence of a canceller that could not start.
    EXPECT_GT(Rms(heard), 0.1 * Rms(std::vector<int16_t>(speech.begin(), speech.begin() + frames * frame)));
  }
}

TEST_F(Ulvo3AAsyncProcessorTest, BadFramesGiveNothing) {
  Start({100, 100, 100});
  EXPECT_TRUE(Capture(48000, 3, 20).empty());  // three channels: not for the canceller
  AudioFrame empty;
  worker_->processCaptureData(&empty);
  worker_->receivePlayedData(&empty);
  ASSERT_TRUE(worker_->WaitUntilIdle());
  EXPECT_TRUE(recorder_->Take().empty());
  // A normal frame still gives one output, so the unusable ones left nothing behind that blocks
  // the worker.
  EXPECT_EQ(Capture(48000, 1, 20).size(), 1u);
}

class Ulvo3AProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Ulvo3AProcessor> processor_ = Ulvo3AProcessor::Create();
};

TEST_F(Ulvo3AProcessorTest, WithEveryAsyncLevelOffFramesPassAtOnceUnchanged) {
  processor_->setProcessedDataDelegate(recorder_);
  DataBasicDescription out{48000, 1, 16};
  processor_->start(&out);
  ASSERT_TRUE(processor_->asyncProcessor()->WaitUntilIdle());
  AudioFrame frame;
  // 480 samples are only 10 ms, less than the worker's 20 ms piece, so an output of this length
  // must have come by the direct path.
  const auto tone = test::SineS16(48000, 1, 440, 8000, 480);
  FillS16(frame, 48000, 1, tone);
  processor_->processCaptureData(&frame);
  auto outputs = recorder_->Take();  // before waiting: delivered in the call
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].samples, tone);
  EXPECT_EQ(outputs[0].thread, std::this_thread::get_id());
  ASSERT_TRUE(processor_->asyncProcessor()->WaitUntilIdle());
  // The worker must not deliver the same frame a second time.
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(Ulvo3AProcessorTest, WithoutADelegateNothingRunsAndNothingIsSent) {
  // No delegate has been set, so the processor answers with a default strategy, which has the
  // asynchronous levels off.
  EXPECT_TRUE(processor_->onGet3AStrategy().async_levels.AllOff());
  DataBasicDescription out{48000, 1, 16};
  processor_->start(&out);
  AudioFrame frame;
  FillS16(frame, 48000, 1, test::SineS16(48000, 1, 440, 8000, 960));
  processor_->processCaptureData(&frame);
  processor_->receivePlayedData(&frame);
  // The calls above may still have requests queued; the checks below count only once those have
  // run.
  ASSERT_TRUE(processor_->asyncProcessor()->WaitUntilIdle());
  EXPECT_FALSE(processor_->asyncProcessor()->need3A());
  EXPECT_TRUE(recorder_->Take().empty());
}

}  // namespace ulvo3a_async_processor_test
}  // namespace zomirel::audio

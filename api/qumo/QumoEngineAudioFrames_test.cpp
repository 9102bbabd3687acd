/*
 * Checks the callback format methods and the recording of the call's audio with a real audio
 * engine behind the engine under test. Most results are read from return codes and log lines,
 * because a format is applied on another queue and leaves nothing else to look at here. The
 * recording tests depend on there being one recording at a time: a start answers -1 while another
 * one runs, so a later start that gives 0 proves that the earlier one has ended.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_audio_frames_test {

using test::LogCapture;
using test::PointerText;

class QumoEngineAudioFramesTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServicesWithAudioEngine(calls_));
    ASSERT_NE(engine_, nullptr);
    // Engine log lines begin with the engine's address in brackets, so the expected texts are
    // built with it.
    self_ = PointerText(engine_.get());
  }
  // Ends a recording the test may have left running, so that its file is not written to beyond the
  // test.
  void TearDown() override {
    engine_->stopAudioRecording();
    testkit::Settle(*engine_);
  }

  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<QumoEngine> engine_;
  std::string self_;
};

TEST_F(QumoEngineAudioFramesTest, CallbackFormatsAreCheckedBeforeAnythingChanges) {
  struct Case {
    int64_t sampleRate;
    int32_t channels;
    int32_t samplesPerCall;
    int32_t result;
  };
  // The values sit on and just beyond each limit. The last rate has bit 32 set above 48000 and is
  // accepted, because narrowing to 32 bits leaves 48000.
  const Case cases[] = {
      {44100, 2, 441, 0},  {16000, 1, 160, 0},   {48000, 2, 8192, 0}, {22050, 1, 441, -1},
      {48000, 3, 480, -1}, {48000, 1, 159, -1},  {48000, 1, 8193, -1}, {48000, 1, 0, -1},
      {48000, 0, 480, -1}, {(int64_t{1} << 32) | 48000, 1, 480, 0},
  };
  using Setter = int32_t (QumoEngine::*)(const QumoAudioFrameDelegateFormat&);
  // The logged name of the first setter differs from its method name, so each method is paired
  // with the text it really writes.
  const std::pair<Setter, const char*> setters[] = {
      {&QumoEngine::setCapturedRawAudioFrameDelegateFormat, "setCaptureAudioFrameDelegateFormat"},
      {&QumoEngine::setLocalProcessedAudioFrameDelegateFormat, "setLocalProcessedAudioFrameDelegateFormat"},
      {&QumoEngine::setMixedPlayAudioFrameDelegateFormat, "setMixedPlayAudioFrameDelegateFormat"},
  };
  for (const auto& [setter, name] : setters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.sampleRate) + "/" + std::to_string(c.channels) + "/" +
                   std::to_string(c.samplesPerCall));
      QumoAudioFrameDelegateFormat format;
      format.sampleRate = c.sampleRate;
      format.channels = c.channels;
      format.samplesPerCall = c.samplesPerCall;
      LogCapture capture;
      // No Settle is needed: the check and the log line happen before the call returns.
      EXPECT_EQ(((*engine_).*setter)(format), c.result);
      // The line is expected for refused formats as well, and it shows the rate after narrowing.
      EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self_ + ") qumo_api " + name + " sampleRate:" +
                                              std::to_string(static_cast<int32_t>(c.sampleRate)) + " channel:" +
                                              std::to_string(c.channels) +
                                              " samplesPerCall:" + std::to_string(c.samplesPerCall)));
    }
  }
}

TEST_F(QumoEngineAudioFramesTest, RecordingTakesWavPcmAndAacByExtensionInAnyCase) {
  const std::string folder = home_.documents() + "/rec";
  struct Case {
    std::optional<std::string> path;
    int32_t result;
  };
  // The two codes come from different places: -2 is given by the engine for a missing or empty
  // path, -3 by the audio engine for an extension it does not take.
  const Case refused[] = {
      {std::nullopt, -2},
      {std::string(), -2},
      {folder + "/call.m4a", -3},
      {folder + "/nodot", -3},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path.value_or("(null)"));
    QumoAudioRecordingParams params;
    params.filePath = c.path;
    LogCapture capture;
    EXPECT_EQ(engine_->startAudioRecording(params), c.result);
    EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self_ + ") qumo_api startLocalAudioRecord path:" +
                                            c.path.value_or("(null)")));
    if (c.result == -2) {
      EXPECT_FALSE(capture.Contains("StartAudioRecording")) << "the audio engine is not asked";
    }
  }

  QumoAudioRecordingParams wav;
  // The mixed case of the extension and the folder, which the test has not created, are both part
  // of what is tested.
  wav.filePath = folder + "/call.WaV";
  EXPECT_EQ(engine_->startAudioRecording(wav), 0);
  EXPECT_TRUE(std::filesystem::exists(*wav.filePath)) << "folders made, file opened";
  QumoAudioRecordingParams second;
  second.filePath = folder + "/second.pcm";
  // The extension is a good one, so the -1 is due to the first recording still running.
  EXPECT_EQ(engine_->startAudioRecording(second), -1);
  engine_->stopAudioRecording();
  QumoAudioRecordingParams again;
  again.filePath = folder + "/again.pcm";
  EXPECT_EQ(engine_->startAudioRecording(again), 0) << "a stopped recording can be started anew";
}

TEST_F(QumoEngineAudioFramesTest, LeavingTheRoomStopsTheRecording) {
  QumoAudioRecordingParams wav;
  wav.filePath = home_.documents() + "/room.wav";
  ASSERT_EQ(engine_->startAudioRecording(wav), 0);
  // The room state is set by hand, so that exitRoom has a room to leave without a real entry.
  engine_->asyncRun([](QumoEngine& engine) {
    auto params = std::make_shared<QumoParams>();
    params->userId = "alice";
    engine.setParam(params);
    engine.setRoomState(QumoEngine::kInRoom);
  });
  // Capturing starts after the recording did, so the stop line found below comes from leaving the
  // room.
  LogCapture capture;
  engine_->exitRoom();
  testkit::Settle(*engine_);
  EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self_ + ") qumo_api stopLocalAudioRecord"));
  QumoAudioRecordingParams next;
  next.filePath = home_.documents() + "/next.wav";
  // The log line alone would only show that the stop was asked for; a new start giving 0 shows
  // that the file was really let go.
  EXPECT_EQ(engine_->startAudioRecording(next), 0) << "not -1: the first recording ended with the room";
}

}  // namespace qumo_engine_audio_frames_test
}  // namespace zomirel::api

/*
 * Checks the engine's local audio by driving its public calls and then comparing what the
 * recorders around it saw: network and capture calls, reported events, log lines and delegate
 * warnings. Much of the work is posted to the engine queue, so a test makes its calls, settles the
 * queue and only then compares. Where an order or an exact count matters, the whole recorded list
 * is compared, and the call log is cleared between phases. The quality test instead puts an audio
 * engine on a silent device and reads its encode configuration.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/common/testing/RenderAndDecTestKit.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_local_audio_test {

using testkit::CallLog;
using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::RecordingNetwork;
using testkit::Settle;
using test::LogCapture;

// Turns each warning into one line of text in its own call log, so a test can compare code and
// message together.
class AudioDelegate : public QumoImplementing<AudioDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
};

class QumoEngineLocalAudioTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    mirel::monitor::ResetForTesting();
    rig_.engine->setDelegate(delegate_);
    Settle(*rig_.engine);
  }
  QumoEngine& engine() { return *rig_.engine; }

  LocalMediaRig rig_;
  std::shared_ptr<AudioDelegate> delegate_ = std::make_shared<AudioDelegate>();
};

TEST_F(QumoEngineLocalAudioTest, StartingTwiceStartsOnceAndStoppingUndoesIt) {
  LogCapture log;
  auto events = LocalEvents::Listen();
  engine().startLocalAudio();
  engine().startLocalAudio();
  Settle(engine());
  EXPECT_EQ(events->Of(3001), (std::vector<std::string>{"3001:0:-:0"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.AddUpStream:1", "net.SetAudioEncodeConfig"}));
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.setEnableEosMode:NO", "capture2.startAudioRecord"}));
  // Both calls log before the queued check for running audio, whereas the online line comes only
  // from the start that got through.
  EXPECT_EQ(log.Matching("startLocalAudio self:" + test::PointerText(&engine())).size(), 3u)
      << "two API lines and one online line";
  EXPECT_TRUE(engine().startedLocalAudio());
  EXPECT_EQ(engine().exitedRoomFlags() & QumoEngine::kExitedRoomHeldBack, QumoEngine::kExitedRoomHeldBack);

  // The quality does not change while local audio runs.
  engine().setAudioQuality(3);
  Settle(engine());
  EXPECT_TRUE(log.Has(kZoLogWarning, "setAudioQuality ignored, startedLocalAudio: 1, enableCustomAudioCapture: 0"));

  // Only the call log is cleared; the events keep piling up, so the next event list still begins
  // with the start.
  rig_.calls->Clear();
  engine().stopLocalAudio();
  engine().stopLocalAudio();
  Settle(engine());
  EXPECT_EQ(events->Of(3001), (std::vector<std::string>{"3001:0:-:0", "3001:2:-:0"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.RemoveUpStream:1"}));
  EXPECT_EQ(rig_.Calls("capture2."), (std::vector<std::string>{"capture2.stopAudioRecord"}));
}

TEST_F(QumoEngineLocalAudioTest, CustomAudioKeepsTheUpStreamAndAudienceIsWarnedButStarts) {
  engine().setCurrentRole(QumoRoleAudience);
  // Custom capture keeps the up stream from being removed at the stop, but it does not hold back
  // the start itself.
  rig_.OnQueue([](QumoEngine& e) { e.setEnableCustomAudioCapture(true); });
  engine().startLocalAudio();
  Settle(engine());
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onWarning:6001:ignore audio upload for role audience"}));
  EXPECT_EQ(rig_.Count("net.AddUpStream:1"), 1u);
  rig_.calls->Clear();
  engine().stopLocalAudio();
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("net.").empty());
}

TEST_F(QumoEngineLocalAudioTest, MutingFollowsWhoPublishesTheAudio) {
  auto events = LocalEvents::Listen();
  // The engine publishes its own audio by default, so muting takes effect without a prior start.
  engine().muteLocalAudio(true);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.MuteUpStream:1,1"}));
  EXPECT_TRUE(rig_.camera->enableMute());
  EXPECT_EQ(events->Of(3001), (std::vector<std::string>{"3001:1:-:0"}));

  // A sub cloud publishes the audio: the engine's mute does nothing, its
  // unmute takes the stream back before unmuting it.
  auto subCalls = std::make_shared<CallLog>();
  // A separate recorder shows which of the two clouds a network call went through, though both
  // share one queue.
  auto subNetwork = std::make_shared<RecordingNetwork>(subCalls);
  auto subCloud =
      QumoEngine::CreateOnQueue(testkit::RecordingServicesWithNetwork(subCalls, subNetwork), engine().queue());
  engine().setPublishCloud(1, subCloud);
  rig_.calls->Clear();
  // This overload works on the spot and reports no event, so it is run on the queue.
  rig_.OnQueue([](QumoEngine& e) { e.muteLocalAudio(e, true); });
  EXPECT_TRUE(rig_.Calls().empty());
  EXPECT_TRUE(subCalls->Calls().empty());

  rig_.OnQueue([](QumoEngine& e) { e.muteLocalAudio(e, false); });
  EXPECT_EQ(subCalls->Calls(), (std::vector<std::string>{"net.RemoveUpStream:1"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.SetAudioEncodeConfig", "net.AddUpStream:1",
                                                           "net.MuteUpStream:1,0"}));
  EXPECT_TRUE(engine().isPublishingInCloud(&engine(), 1));
  EXPECT_FALSE(rig_.camera->enableMute());
  subCloud->destroyClean();
  Settle(engine());
}

// The audio engine's encode configuration tells which quality it holds.
std::string QualityOf(audio::AudioEngine& audio) {
  uint32_t rate = 0;
  uint32_t channels = 0;
  audio.GetAudioEncodeConfig(nullptr, nullptr, &rate, &channels);
  return std::to_string(rate) + "/" + std::to_string(channels);
}

TEST(QumoEngineAudioQualityTest, TheApplicationsQualityOutranksTheScenesAndHoldsWhileAudioRuns) {
  test::ScopedTestHome home;
  testkit::SilentDevice device;
  auto audio = audio::AudioEngine::Create(&device);
  {
    LocalMediaRig rig(audio);
    // Quality 1 means 16000 Hz mono; had the live scene's level 2 won, the result would read
    // 48000/1.
    rig.engine->setAudioQuality(1);
    Settle(*rig.engine);
    auto params = std::make_shared<QumoParams>();
    params->sdkAppId = 1400000001;
    params->userId = "alice";
    params->userSig = "sig";
    params->roomId = 7;
    // The entry asks for the scene's quality, which ranks lower.
    rig.engine->enterRoom(params, QumoAppSceneLive);
    Settle(*rig.engine);
    EXPECT_EQ(QualityOf(*audio), "16000/1");
  }
  {
    // A new audio engine is needed, since the application's quality held by the first would
    // outrank the scene's.
    auto fresh = audio::AudioEngine::Create(&device);
    LocalMediaRig rig(fresh);
    rig.engine->setAudioQualityByScene(QumoAppSceneLive);
    EXPECT_EQ(QualityOf(*fresh), "48000/1");
    LogCapture log;
    // The quality is queued ahead of the start and still finds the audio stopped, so 3 applies and
    // gives stereo.
    rig.engine->startLocalAudioWithQuality(3);
    Settle(*rig.engine);
    EXPECT_EQ(QualityOf(*fresh), "48000/2");
    // By now the audio runs: quality 1 is refused with the one warning counted below, and the
    // start returns early.
    rig.engine->startLocalAudioWithQuality(1);
    Settle(*rig.engine);
    EXPECT_EQ(QualityOf(*fresh), "48000/2");
    EXPECT_EQ(log.Count(kZoLogWarning, "setAudioQuality ignored, startedLocalAudio: 1, enableCustomAudioCapture: 0"),
              1);
  }
}

TEST_F(QumoEngineLocalAudioTest, VolumesAreReadAndWrittenFromAnyThread) {
  EXPECT_EQ(engine().getAudioCaptureVolume(), 100);
  EXPECT_EQ(engine().getAudioPlayoutVolume(), 100);
  std::thread writer([&] {
    for (int v = 0; v <= 150; ++v) {
      engine().setAudioCaptureVolume(v);
      engine().setAudioPlayoutVolume(v);
    }
  });
  // The reads overlap the writes, so a value may be the initial 100 or anything from 0 to 150.
  for (int i = 0; i < 150; ++i) {
    const int64_t capture = engine().getAudioCaptureVolume();
    EXPECT_TRUE(capture == 100 || (capture >= 0 && capture <= 150));
  }
  writer.join();
  EXPECT_EQ(engine().getAudioCaptureVolume(), 150);
  EXPECT_EQ(engine().getAudioPlayoutVolume(), 150);
  // No settling is needed: the voice volume is passed on by the writer thread itself, which has
  // been joined.
  EXPECT_EQ(rig_.Count("effects.setVoiceVolume:150"), 1u);
  engine().enableAudioEarMonitoring(true);
  EXPECT_EQ(rig_.Count("effects.enableVoiceEarMonitor:YES"), 1u);
}

TEST_F(QumoEngineLocalAudioTest, ServerExperimentalResultIsOnlyLogged) {
  LogCapture log;
  engine().onCallExperimentalAPI(-2, "no such api");
  // The logging is queued, so the line is certain to be there only after this.
  Settle(engine());
  EXPECT_TRUE(log.Contains("onCallExperimentalAPI errCode:-2, errMsg:no such api"));
  EXPECT_TRUE(delegate_->Calls().empty());
}

}  // namespace qumo_engine_local_audio_test
}  // namespace zomirel::api

/*
 * Runs the audio-device watcher against a fake clock and made-up device levels, then checks the
 * delegate calls and the recorded mute events. A test sets the levels, moves the clock by whole
 * polling intervals and calls Poll(), which lets the engine queue and then the main queue catch
 * up. Further tests cover the order of network calls when an engine is destroyed inside or outside
 * a room, and the rounding of volumes.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_audio_devices_test {

// Keeps the two mute events as "id:muted", so "3005:1" means the speaker was muted and "3006:1"
// the microphone.
class MuteEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (msg.eventId() == 3005 || msg.eventId() == 3006) {
      seen_.push_back(std::to_string(msg.eventId()) + ":" + std::to_string(msg.param1()));
    }
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Hears only the speaker.
class SpeakerOnly : public QumoImplementing<SpeakerOnly, QumoCloudDelegate> {
 public:
  void onAudioDevicePlayoutVolumeChanged(int64_t volume, bool muted) override {
    seen.push_back(std::to_string(volume) + (muted ? " muted" : ""));
  }
  std::vector<std::string> seen;
};

// Hears both devices.
class BothDevices : public QumoImplementing<BothDevices, QumoCloudDelegate> {
 public:
  void onAudioDeviceCaptureVolumeChanged(int64_t volume, bool muted) override {
    seen.push_back("mic " + std::to_string(volume) + (muted ? " muted" : ""));
  }
  void onAudioDevicePlayoutVolumeChanged(int64_t volume, bool muted) override {
    seen.push_back("speaker " + std::to_string(volume) + (muted ? " muted" : ""));
  }
  std::vector<std::string> seen;
};

class QumoEngineAudioDevicesTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServices(calls_));
    ASSERT_NE(engine_, nullptr);
    // The watcher reads the levels on the engine queue while the test thread changes them, hence
    // the lock. The lambda holds a bare pointer to the fixture, so polling must end before the
    // fixture goes.
    engine_->setAudioDeviceLevelSource([this] {
      std::lock_guard<std::mutex> lock(levels_mutex_);
      return levels_;
    });
    ZoCEventRecorder::GetInstance().AddEventListener(QumoEngine::kLocalUserId, events_);
  }
  void TearDown() override {
    // The levels and their mutex are declared after the engine and so are destroyed before it.
    // Stopping the timer here, and waiting for that, keeps a late poll from reading them.
    engine_->queue()->Sync([this] { engine_->stopAudioDeviceStatusCheckTimer(); });
    ZoCEventRecorder::GetInstance().RemoveEventListener(QumoEngine::kLocalUserId, events_);
  }
  // Changes only what the next poll will read; nothing is reported until the clock reaches that
  // poll.
  void Set(float mic, bool micMuted, float speaker, bool speakerMuted) {
    std::lock_guard<std::mutex> lock(levels_mutex_);
    levels_ = {mic, micMuted, speaker, speakerMuted};
  }
  void Start() {
    // The timer is started on the engine queue, where its ticks run as well. The first one is due
    // at once, so the clock need not move.
    engine_->queue()->Sync([this] { engine_->startAudioDeviceStatusCheckTimer(); });
    Poll();
  }
  // Runs the polls the clock made due and their delegate calls. Twice: a
  // call that starts the watcher from the engine queue posts its first poll
  // there again.
  void Poll() {
    for (int round = 0; round < 2; ++round) {
      // An empty task that is waited for: once it returns, the work queued ahead of it has run.
      engine_->queue()->Sync([] {});
      platform::DispatchQueue::DrainMainQueue();
    }
  }

  test::FakeClock clock_;
  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<QumoEngine> engine_;
  std::mutex levels_mutex_;
  QumoEngine::AudioDeviceLevels levels_;
  std::shared_ptr<MuteEvents> events_ = std::make_shared<MuteEvents>();
};

TEST_F(QumoEngineAudioDevicesTest, VolumesRoundHalfUpAndADeviceAtZeroIsNotReported) {
  auto both = std::make_shared<BothDevices>();
  engine_->setDelegate(both);
  Set(49.5f, false, 0.0f, false);
  Start();
  // The speaker is missing because 0 and unmuted equals the state the watcher starts from.
  EXPECT_EQ(both->seen, (std::vector<std::string>{"mic 50"}));
  // The speaker stays at 0 but is now muted, and the mute alone is enough for a report.
  Set(49.4f, false, 0.0f, true);
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(both->seen, (std::vector<std::string>{"mic 50", "mic 49", "speaker 0 muted"}));
  EXPECT_EQ(events_->Seen(), (std::vector<std::string>{"3005:1"}));
  // Only the microphone's mute differs from the last poll, so the speaker adds neither a call nor
  // an event.
  Set(49.4f, true, 0.0f, true);
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(both->seen.back(), "mic 49 muted");
  EXPECT_EQ(events_->Seen(), (std::vector<std::string>{"3005:1", "3006:1"}));
}

TEST_F(QumoEngineAudioDevicesTest, MuteEventsWithADelegateThatLacksTheMicrophoneMethod) {
  auto speaker = std::make_shared<SpeakerOnly>();
  engine_->setDelegate(speaker);
  Set(40.0f, false, 70.0f, false);
  // Both starts run in one task, so the second finds the timer of the first and must leave it
  // alone.
  engine_->queue()->Sync([this] {
    engine_->startAudioDeviceStatusCheckTimer();
    engine_->startAudioDeviceStatusCheckTimer();
  });
  Poll();
  EXPECT_EQ(speaker->seen, (std::vector<std::string>{"70"}));
  // Both devices are muted in the same poll, so the missing 3006 below can be put down only to the
  // delegate's lack of the capture method.
  Set(40.0f, true, 70.0f, true);
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(events_->Seen(), (std::vector<std::string>{"3005:1"})) << "no 3006 without the capture method";
  EXPECT_EQ(speaker->seen, (std::vector<std::string>{"70", "70 muted"})) << "one poll per 500 ms, started twice";
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(speaker->seen.size(), 2u) << "nothing changed";
}

TEST_F(QumoEngineAudioDevicesTest, StoppingForgetsTheLastStateAndPollsNoMore) {
  auto speaker = std::make_shared<SpeakerOnly>();
  engine_->setDelegate(speaker);
  Set(0.0f, false, 60.0f, false);
  Start();
  ASSERT_EQ(speaker->seen.size(), 1u);
  engine_->queue()->Sync([this] { engine_->stopAudioDeviceStatusCheckTimer(); });
  Set(0.0f, false, 20.0f, false);
  // Four polling intervals pass, and a timer still running would report the 20.
  clock_.AdvanceMs(2000);
  Poll();
  EXPECT_EQ(speaker->seen.size(), 1u);
  // Back at the level reported before the stop, so the second "60" can come only from the
  // forgotten state, not from a change.
  Set(0.0f, false, 60.0f, false);
  Start();
  EXPECT_EQ(speaker->seen, (std::vector<std::string>{"60", "60"})) << "a new start reports the device again";
}

// The application never starts the watcher itself: asking for voice volumes
// does, and switching them off stops it.
TEST_F(QumoEngineAudioDevicesTest, AskingForVolumesRunsTheWatcherAndZeroStopsIt) {
  auto speaker = std::make_shared<SpeakerOnly>();
  engine_->setDelegate(speaker);
  Set(0.0f, false, 60.0f, false);
  // The device watcher keeps its own 500 ms interval, whatever value is passed here.
  engine_->enableAudioVolumeEvaluation(300);
  Poll();
  EXPECT_EQ(speaker->seen, (std::vector<std::string>{"60"}));
  Set(0.0f, false, 30.0f, false);
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(speaker->seen, (std::vector<std::string>{"60", "30"}));
  engine_->enableAudioVolumeEvaluation(0);
  // Lets the stop take effect before the level and the clock change; otherwise a last poll could
  // still report 80.
  Poll();
  Set(0.0f, false, 80.0f, false);
  clock_.AdvanceMs(2000);
  Poll();
  EXPECT_EQ(speaker->seen.size(), 2u);
}

// The room exit and the facade's end, in the order the facade saw them.
std::vector<std::string> FacadeEnd(const testkit::EngineInRoom& room) {
  std::vector<std::string> calls;
  // Other network calls are dropped, so the tests compare just the order of leaving and shutting
  // down.
  for (const auto& call : room.calls->StartingWith("net.")) {
    if (call == "net.ExitRoom" || call == "net.Uninit") calls.push_back(call);
  }
  return calls;
}

class QumoEngineTeardownTest : public test::TestWithHome {};

TEST_F(QumoEngineTeardownTest, InARoomTheExitGoesBeforeTheFacadeIsShutAndIdleItIsOnlyShut) {
  testkit::EngineInRoom inRoom;
  ASSERT_TRUE(inRoom.Enter());
  // The engine is destroyed while still in the room, so it has to leave by itself before it shuts
  // the network facade.
  inRoom.engine->destroyClean();
  testkit::Settle(*inRoom.engine);
  EXPECT_EQ(FacadeEnd(inRoom), (std::vector<std::string>{"net.ExitRoom", "net.Uninit"}));

  testkit::EngineInRoom idle;
  ASSERT_TRUE(idle.Enter());
  idle.engine->exitRoom();
  testkit::Settle(*idle.engine);
  // Wipes the record of the explicit exit, so an ExitRoom found later could come only from
  // destroyClean().
  idle.calls->Clear();
  idle.engine->destroyClean();
  testkit::Settle(*idle.engine);
  EXPECT_EQ(FacadeEnd(idle), std::vector<std::string>{"net.Uninit"});
}

TEST(QumoAudioDeviceLevelTest, VolumesRoundHalfUp) {
  // The last pair guards against rounding up too early: 0.49 plus a half is 0.99, which is still
  // cut to 0.
  const std::pair<float, int64_t> cases[] = {{49.5f, 50}, {49.4f, 49}, {0.0f, 0}, {100.0f, 100}, {0.49f, 0}};
  for (const auto& [volume, level] : cases) EXPECT_EQ(QumoEngine::DeviceVolumeLevel(volume), level) << volume;
}

}  // namespace qumo_engine_audio_devices_test
}  // namespace zomirel::api

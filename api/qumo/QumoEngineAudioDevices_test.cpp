#include <gtest/gtest.h>

#include <mutex>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"

namespace zomirel::api {
namespace qumo_engine_audio_devices_test {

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

TEST(QumoAudioDeviceLevelTest, VolumesRoundHalfUp) {
  const std::pair<float, int64_t> cases[] = {{49.5f, 50}, {49.4f, 49}, {0.0f, 0}, {100.0f, 100}, {0.49f, 0}};
  for (const auto& [volume, level] : cases) EXPECT_EQ(QumoEngine::DeviceVolumeLevel(volume), level) << volume;
}

// The engine over the process audio engine on the standard virtual devices.
class QumoEngineAudioDevicesTest : public audio::device_testing::VirtualHardwareTest {
 protected:
  void SetUp() override {
    platform::DispatchQueue::DrainMainQueue();
    auto services = testkit::RecordingServices(calls_);
    services.audio_engine = [] { return audio::AudioEngine::GetInstance(); };
    engine_ = QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
    audio_ = engine_->audioEngine();
    ZoCEventRecorder::GetInstance().AddEventListener(QumoEngine::kLocalUserId, mute_events_);
  }
  void TearDown() override {
    engine_->queue()->Sync([this] { engine_->stopAudioDeviceStatusCheckTimer(); });
    audio_->SetCapDeviceMute(false);
    audio_->SetPlayDeviceMute(false);
    ZoCEventRecorder::GetInstance().RemoveEventListener(QumoEngine::kLocalUserId, mute_events_);
  }
  void Poll() {
    engine_->queue()->Sync([] {});
    platform::DispatchQueue::DrainMainQueue();
  }

  test::FakeClock clock_;
  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<QumoEngine> engine_;
  std::shared_ptr<audio::AudioEngine> audio_;
  std::shared_ptr<MuteEvents> mute_events_ = std::make_shared<MuteEvents>();
};

TEST_F(QumoEngineAudioDevicesTest, MuteEventsAndTheSpeakerDelegate) {
  auto speaker = std::make_shared<SpeakerOnly>();
  engine_->setDelegate(speaker);
  audio_->SetPlayDeviceVolume(40);
  audio_->SetPlayDeviceMute(false);
  audio_->SetCapDeviceMute(false);
  engine_->queue()->Sync([this] {
    engine_->startAudioDeviceStatusCheckTimer();
    engine_->startAudioDeviceStatusCheckTimer();
  });
  Poll();
  ASSERT_EQ(speaker->seen.size(), 1u) << "the first poll reports a speaker that is not at 0";
  EXPECT_EQ(speaker->seen[0].find(" muted"), std::string::npos);

  audio_->SetCapDeviceMute(true);
  audio_->SetPlayDeviceMute(true);
  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(mute_events_->Seen(), (std::vector<std::string>{"3005:1"}))
      << "no 3006 without the capture method; 3005 in any case";
  ASSERT_EQ(speaker->seen.size(), 2u) << "one poll per 500 ms, however often started";
  EXPECT_NE(speaker->seen[1].find(" muted"), std::string::npos);

  clock_.AdvanceMs(500);
  Poll();
  EXPECT_EQ(speaker->seen.size(), 2u) << "nothing changed";
}

TEST_F(QumoEngineAudioDevicesTest, StoppingForgetsTheLastStateAndPollsNoMore) {
  auto speaker = std::make_shared<SpeakerOnly>();
  engine_->setDelegate(speaker);
  audio_->SetPlayDeviceVolume(60);
  engine_->queue()->Sync([this] { engine_->startAudioDeviceStatusCheckTimer(); });
  Poll();
  ASSERT_EQ(speaker->seen.size(), 1u);
  engine_->queue()->Sync([this] { engine_->stopAudioDeviceStatusCheckTimer(); });
  audio_->SetPlayDeviceVolume(20);
  clock_.AdvanceMs(2000);
  Poll();
  EXPECT_EQ(speaker->seen.size(), 1u);
  engine_->queue()->Sync([this] { engine_->startAudioDeviceStatusCheckTimer(); });
  Poll();
  EXPECT_EQ(speaker->seen.size(), 2u) << "a new start reports the device again";
}

}  // namespace qumo_engine_audio_devices_test
}  // namespace zomirel::api

/*
 * Drives the engine's effect and background music calls against a real music manager whose players
 * run on a fake clock, then checks what the delegate was told, what was logged and which players
 * still exist. Work hops between queues, so a test has to call Settle after an engine call before
 * it looks at the outcome. Run moves one player forward and settles by itself. Players are looked
 * up by the mapped 64-bit id, while the delegate is expected to see the caller's 32-bit one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/PlayerRun.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_audio_effects_test {

using testkit::CallLog;

// Each report becomes one text such as "onAudioEffectFinished:5:-4001", so comparing the whole
// list checks the id, the code and the number of reports together.
class EffectDelegate : public QumoImplementing<EffectDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onAudioEffectFinished(int32_t effectId, int32_t code) override {
    Add("onAudioEffectFinished:" + std::to_string(effectId) + ":" + std::to_string(code));
  }
};

// An engine whose audio effect manager plays through a music manager of
// the test's own, on a fake clock.
class QumoEngineAudioEffectsTest : public test::TestWithHome {
 protected:
  QumoEngineAudioEffectsTest() {
    // Blocks that an earlier test left on the main queue run now, before there is an engine whose
    // reports they could mix with.
    platform::DispatchQueue::DrainMainQueue();
    // The services are given music_, so the players the engine starts can be looked up from the
    // test.
    engine_ = QumoEngine::Create(testkit::RecordingServicesWithMusic(calls_, music_));
    engine_->setDelegate(delegate_);
    Settle();
  }
  ~QumoEngineAudioEffectsTest() override {
    // The teardown test resets engine_ itself, which leaves nothing to exit here.
    if (!engine_) return;
    engine_->exitRoom();
    Settle();
  }
  // Reports travel player -> engine queue -> delegate queue (the effect's
  // block) -> delegate queue again (the engine's callback).
  void Settle() {
    for (int i = 0; i < 3; ++i) testkit::Settle(*engine_);
  }
  std::string Wav(const std::string& name, int32_t ms) {
    const std::string path = home_.root() + "/" + name;
    EXPECT_TRUE(audio::testing::WriteToneWav(path, 48000, 2, ms));
    return path;
  }
  // The file exists and is named like a wave file but holds text, so a failure comes from its
  // contents and not from a missing path.
  std::string Unreadable() {
    const std::string path = home_.root() + "/notes.wav";
    EXPECT_TRUE(audio::testing::WriteTextAsMusic(path));
    return path;
  }
  // `ms` of the player of `id`, whose tracks are read every 20 ms as the
  // audio engine's mixes would.
  void Run(int64_t id, int ms) {
    // A failed ASSERT leaves this helper and not the test that called it, so the test's later
    // expectations still run.
    auto player = music_->GetBGMPlayer(id);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(audio::testing::RunPlayer(clock_, *player, ms));
    Settle();
  }
  static std::shared_ptr<QumoAudioEffectParam> Effect(int32_t id, std::optional<std::string> path) {
    return std::make_shared<QumoAudioEffectParam>(id, std::move(path));
  }
  // The player is used without a null test: the id must already have one, which is why tests
  // settle after starting music or setting a volume.
  int32_t PlayoutVolume(int64_t id) { return music_->GetBGMPlayer(id)->GetPlayoutTrack()->GetVolume(); }
  int32_t PublishVolume(int64_t id) { return music_->GetBGMPlayer(id)->GetPublishTrack()->GetVolume(); }

  // Members are destroyed in reverse order, so the engine goes before the delegate, the music
  // manager and the clock declared above it. Their initialisers have also run by the time the
  // constructor body builds the engine.
  test::FakeClock clock_;
  std::shared_ptr<audio::AudioBGMManager> music_ = audio::AudioBGMManager::Create();
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<EffectDelegate> delegate_ = std::make_shared<EffectDelegate>();
  std::shared_ptr<QumoEngine> engine_;
};

TEST(QumoEngineEffectIdsTest, EffectIdsKeepTheLowBitsUnderTheirOwnRange) {
  struct Case {
    int64_t effect;
    int64_t id;
  };
  // The -1 would show a sign that spread into the upper half, and 0x100000005 shows that bit 32 is
  // dropped and not merged with the base.
  for (const Case& c : {Case{7, 0x200000007}, Case{-1, 0x2FFFFFFFF}, Case{0, 0x200000000},
                        Case{0x100000005, 0x200000005}}) {
    EXPECT_EQ(QumoEngine::newEffectIDFrom(c.effect), c.id) << c.effect;
  }
  // The music's id lies below the effects' range and has zero low bits, so no effect id can map
  // onto it.
  EXPECT_EQ(QumoEngine::legacyBGMID(), 0x100000000);
}

TEST_F(QumoEngineAudioEffectsTest, EffectThatCannotBeOpenedFinishesWithItsStartCode) {
  test::LogCapture log;
  auto effect = Effect(5, Unreadable());
  effect->volume = 40;
  engine_->playAudioEffect(effect);
  Settle();
  // Effect 5 under the effect base, as newEffectIDFrom makes it.
  const int64_t id = 0x200000005;
  // The volume was set before the start, and the whole file is read.
  EXPECT_EQ(PlayoutVolume(id), 40);
  EXPECT_EQ(PublishVolume(id), 40);
  Run(id, 50);
  // Comparing the whole list also proves that the failed start is not followed by a second report
  // for the end.
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"onAudioEffectFinished:5:-4001"});
  EXPECT_TRUE(log.Contains("qumo_api effect = 5 play finish, code = -4001"));
}

TEST_F(QumoEngineAudioEffectsTest, EffectThatPlaysToItsEndFinishesOnceWithZero) {
  // A negative id checks the way there and back: -2 is played as 0x2FFFFFFFE, yet the delegate
  // must hear -2.
  engine_->playAudioEffect(Effect(-2, Wav("ding.wav", 200)));
  Settle();
  // Running 800 ms for a 200 ms file leaves ample time for the end to be reached and reported.
  Run(0x2FFFFFFFE, 800);
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"onAudioEffectFinished:-2:0"});
}

TEST_F(QumoEngineAudioEffectsTest, EffectThatFailsPartWayFinishesWithTheErrorCodeOnly) {
  engine_->playAudioEffect(Effect(6, Wav("long.wav", 2000)));
  Settle();
  // What the player reports for a file that breaks off: the error, then
  // its normal end.
  auto manager = engine_->getAudioEffectManager();
  // The test plays the part of the player and reports straight to the manager. The second call
  // must be ignored, or a 6:0 entry would follow the error in the list.
  manager->onBgmPlayEnd(0x200000006, -4003, "decode error");
  manager->onBgmPlayEnd(0x200000006, 0, "");
  Settle();
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"onAudioEffectFinished:6:-4003"});
}

TEST_F(QumoEngineAudioEffectsTest, StoppingAllEffectsLeavesTheBackgroundMusicPlaying) {
  // One file serves the music and both effects, so the ids alone tell the three players apart.
  const std::string path = Wav("long.wav", 2000);
  engine_->playBGM(path, nullptr, nullptr, nullptr);
  engine_->playAudioEffect(Effect(1, path));
  engine_->playAudioEffect(Effect(2, path));
  Settle();
  engine_->stopAudioEffect(2);
  Settle();
  EXPECT_FALSE(music_->IsBGMExist(0x200000002));
  EXPECT_TRUE(music_->IsBGMExist(0x200000001));
  // Only effect 1 is left for this call to stop. The background music has an id outside the effect
  // range and has to survive it.
  engine_->stopAllAudioEffects();
  Settle();
  EXPECT_FALSE(music_->IsBGMExist(0x200000001));
  EXPECT_TRUE(music_->IsBGMExist(QumoEngine::kLegacyBGMID));
  engine_->stopBGM();
  Settle();
  EXPECT_FALSE(music_->IsBGMExist(QumoEngine::kLegacyBGMID));
}

TEST_F(QumoEngineAudioEffectsTest, BackgroundMusicVolumesAndASecondPlayReplacingTheBlocks) {
  std::vector<std::string> seen;
  const std::string path = Wav("bgm.wav", 200);
  engine_->playBGM(path, [&seen](int64_t code) { seen.push_back("first begin:" + std::to_string(code)); },
                   nullptr, [&seen](int64_t code) { seen.push_back("first end:" + std::to_string(code)); });
  // Played again before anything settles, so the first blocks are replaced while their start may
  // still be on its way.
  engine_->playBGM(path, [&seen](int64_t code) { seen.push_back("begin:" + std::to_string(code)); }, nullptr,
                   [&seen](int64_t code) { seen.push_back("end:" + std::to_string(code)); });
  // The order matters: the first call sets both sides to 30 and the second lowers the local side
  // to 20, which shows that the published side is left alone.
  engine_->setBGMVolume(30);
  engine_->setBGMPlayoutVolume(20);
  Settle();
  EXPECT_EQ(PlayoutVolume(QumoEngine::kLegacyBGMID), 20);
  EXPECT_EQ(PublishVolume(QumoEngine::kLegacyBGMID), 30);
  engine_->setBGMPublishVolume(10);
  Settle();
  EXPECT_EQ(PublishVolume(QumoEngine::kLegacyBGMID), 10);
  Run(QumoEngine::kLegacyBGMID, 800);
  // The player was started twice under the one id; only the second blocks
  // are called.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "end:0");
  // rfind with position 0 matches only at the start of the text, so npos means that the entry does
  // not come from the first pair of blocks.
  for (const auto& s : seen) EXPECT_EQ(s.rfind("first", 0), std::string::npos) << s;
  EXPECT_EQ(engine_->setBGMPosition(100), 0);
}

TEST_F(QumoEngineAudioEffectsTest, DurationAndPositionWithoutMusic) {
  EXPECT_EQ(engine_->getBGMDuration(std::nullopt), -1);
  EXPECT_EQ(engine_->getBGMDuration(Unreadable()), -1);
  // The length is compared with a tolerance of 5 ms and not exactly.
  EXPECT_NEAR(engine_->getBGMDuration(Wav("one.wav", 1000)), 1000, 5);
  EXPECT_EQ(engine_->setBGMPosition(500), 0);
}

TEST_F(QumoEngineAudioEffectsTest, ApplicationGetsTheEngineManagerOnTheDelegateQueueOfItsCreation) {
  auto manager = engine_->getAudioEffectManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(engine_->getAudioEffectManager(), manager);
  EXPECT_EQ(manager->queue(), engine_->queue());
  EXPECT_EQ(manager->delegateQueue(), platform::DispatchQueue::MainQueue());
  // The manager keeps the delegate queue it was created with, so a later change on the engine must
  // not move its callbacks.
  engine_->setDelegateQueue(QumoCreateSerialQueue("later"));
  EXPECT_EQ(manager->delegateQueue(), platform::DispatchQueue::MainQueue());
  // The engine's teardown and room exit stop every music of the manager,
  // the application's too.
  manager->startPlayMusic(ZoAudioMusicParam(3, Wav("app.wav", 2000)), nullptr, nullptr, nullptr);
  Settle();
  // Id 3 is the application's own, outside the ranges of the effects and the background music. It
  // stops because stopAllEffects of the control object covers every id, unlike the engine's
  // stopAllAudioEffects.
  ASSERT_TRUE(music_->IsBGMExist(3));
  engine_->audioEffectManager()->stopAllEffects();
  Settle();
  EXPECT_FALSE(music_->IsBGMExist(3));
}

TEST_F(QumoEngineAudioEffectsTest, MusicStopsWhenTheEngineIsTornDown) {
  engine_->getAudioEffectManager()->startPlayMusic(ZoAudioMusicParam(3, Wav("app.wav", 2000)), nullptr, nullptr,
                                                   nullptr);
  Settle();
  ASSERT_TRUE(music_->IsBGMExist(3));
  // The queue is held separately because it is still needed after the engine has been released.
  const auto queue = engine_->queue();
  engine_->destroyClean();
  engine_.reset();
  // Sync on a serial queue returns after the blocks ahead of it have run. The first call waits for
  // the teardown's own blocks, the second for blocks those have queued in turn.
  queue->Sync([] {});
  queue->Sync([] {});
  EXPECT_FALSE(music_->IsBGMExist(3));
}

// No fixture and no recording services here: this checks that the services used outside the tests
// build a manager on the queue they are given.
TEST(QumoEngineAudioEffectServicesTest, TheRealServicesMakeTheEffectManager) {
  auto queue = QumoCreateSerialQueue("QumoEngineQueue");
  auto control = MakeEngineServices().make_audio_effect_manager(queue, nullptr);
  ASSERT_NE(control, nullptr);
  ASSERT_NE(control->manager(), nullptr);
  EXPECT_EQ(control->manager()->queue(), queue);
}

}  // namespace qumo_engine_audio_effects_test
}  // namespace zomirel::api

/*
 * Runs the manager with real players and generated WAV files against a fake engine and a recording
 * listener. Time moves only when a test steps the fake clock; each step also waits for the
 * players' loops and, every 20 ms, reads both tracks in place of the engine's mixes. Tests then
 * compare the fake engine's track sets, the recorded reports and the amounts read from the publish
 * tracks with what the calls should have caused.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::audio {
namespace audio_bgm_manager_test {

// The engine's two mixes, as sets of track ids, and every call made.
class FakeEngineTracks : public AudioBGMEngineTracks {
 public:
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackBase> track) override {
    // A track that has already expired is neither recorded nor counted.
    if (auto t = track.lock()) Record(&local_, t->audio_track_id(), true);
  }
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackBase> track) override {
    if (auto t = track.lock()) Record(&playout_, t->audio_track_id(), true);
  }
  void DelTrackerFromLocalStream(uint32_t id) override { Record(&local_, id, false); }
  void DelTrackerFromRemoteStream(uint32_t id) override { Record(&playout_, id, false); }

  std::set<uint32_t> local() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
  }
  std::set<uint32_t> playout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Record(std::set<uint32_t>* mix, uint32_t id, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts repeats that leave the set unchanged: a first StartPlay adds each track twice, once
    // on creation and once on starting, giving four calls but one entry per mix.
    ++calls_;
    if (add) {
      mix->insert(id);
    } else {
      mix->erase(id);
    }
  }
  mutable std::mutex mutex_;
  std::set<uint32_t> local_;
  std::set<uint32_t> playout_;
  int calls_ = 0;
};

struct Relayed {
  char kind;  // 's' start, 'p' progress, 'e' end
  int64_t id;
  // The result code for a start or an end, the current position in milliseconds for progress.
  int64_t value;
};

class ListenerRecorder : public AudioBGMNotifyCallback {
 public:
  void OnPlayStart(int64_t id, int32_t code, const std::string&) override { Add({'s', id, code}); }
  void OnPlayProgress(int64_t id, int64_t current_ms, int64_t) override { Add({'p', id, current_ms}); }
  void OnPlayEnd(int64_t id, int32_t code, const std::string&) override { Add({'e', id, code}); }
  std::vector<Relayed> Of(char kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Relayed> found;
    for (const Relayed& r : relayed_) {
      if (r.kind == kind) found.push_back(r);
    }
    return found;
  }

 private:
  void Add(const Relayed& r) {
    // Reports come in on a player's thread while the test reads from its own.
    std::lock_guard<std::mutex> lock(mutex_);
    relayed_.push_back(r);
  }
  mutable std::mutex mutex_;
  std::vector<Relayed> relayed_;
};

class ManagerTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The manager holds both only weakly; the fixture's members are what keeps them alive.
    manager_->SetEngineTracks(engine_);
    manager_->SetNotifyCallback(listener_);
  }

  std::string Wav(const std::string& name, int32_t ms) {
    const std::string path = home_.root() + "/" + name;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(testing::WriteToneWav(path, 48000, 2, ms));
    return path;
  }
  // One millisecond for every player of `ids`; every 20 ms the mixes read a
  // frame of each track.
  void Step(const std::vector<int64_t>& ids) {
    clock_.AdvanceMs(1);
    ++ms_;
    for (int64_t id : ids) {
      // Makes a player for an unknown id, so pass only ids the test means to exist.
      auto player = manager_->GetBGMPlayer(id);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::SyncLoop(*player->loop()));
      // Counted from the start of the test, not of each Run: 200 steps give 10 reads.
      if (ms_ % 20 == 0) {
        AudioFrame format;
        format.sample_rate = 48000;
        format.channels = 2;
        format.bits = 16;
        player->GetPlayoutTrack()->ReadData(format);
        // Only what the publish track returns is summed; the playout track is read as a mix would
        // read it and the result dropped.
        published_[id] += player->GetPublishTrack()->ReadData(format);
      }
    }
  }
  void Run(const std::vector<int64_t>& ids, int ms) {
    for (int i = 0; i < ms; ++i) Step(ids);
  }
  // Waits for the player's loop without moving the clock.
  void Sync(int64_t id) { ASSERT_TRUE(test::SyncLoop(*manager_->GetBGMPlayer(id)->loop())); }
  static AudioBGMParam Param(const std::string& path, bool publish = false) {
    AudioBGMParam param;
    param.path = path;
    param.publish = publish;
    return param;
  }

  // Declared before the manager and so destroyed after it: the manager's destructor ends its
  // players while the clock, engine and listener still exist.
  test::FakeClock clock_;
  std::shared_ptr<FakeEngineTracks> engine_ = std::make_shared<FakeEngineTracks>();
  std::shared_ptr<ListenerRecorder> listener_ = std::make_shared<ListenerRecorder>();
  std::shared_ptr<AudioBGMManager> manager_ = AudioBGMManager::Create();
  int64_t ms_ = 0;
  std::map<int64_t, int64_t> published_;
};

TEST_F(ManagerTest, StopPlayOfAnUnknownIdLogsAndCreatesNothing) {
  test::LogCapture log;
  manager_->StopPlay(5);
  EXPECT_TRUE(log.Has(4, "AudioEngine : AudioBGMManager StopPlay failed, can not find bgm id:5 "));
  EXPECT_FALSE(manager_->IsBGMExist(5));
  manager_->DestroyBGM(5);
  EXPECT_TRUE(log.Has(4, "AudioEngine : AudioBGMManager DestroyBGM failed, can not find bgm id:5 "));
  // Creating a player would have added two tracks, so zero calls shows that none was made, not
  // even briefly.
  EXPECT_EQ(engine_->calls(), 0);
}

TEST_F(ManagerTest, OtherCallsOnUnknownIdsMakeIdlePlayersInBothMixes) {
  // A query, a setter and a pause, three different kinds of call, each have to register their id.
  EXPECT_EQ(manager_->GetCurrentPositionInMs(1), 0);
  manager_->SetPlayoutVolume(2, 40);
  // Creation puts music 3 into both mixes and the pause takes it out again within this one call.
  manager_->PausePlay(3);
  for (int64_t id : {1, 2, 3}) EXPECT_TRUE(manager_->IsBGMExist(id));
  auto one = manager_->GetBGMPlayer(1);
  auto three = manager_->GetBGMPlayer(3);
  EXPECT_EQ(one->state(), AudioBGMPlayer::kIdle);
  EXPECT_TRUE(engine_->playout().count(one->GetPlayoutTrack()->audio_track_id()));
  EXPECT_TRUE(engine_->local().count(one->GetPublishTrack()->audio_track_id()));
  // Paused: out of both mixes until resumed.
  EXPECT_FALSE(engine_->playout().count(three->GetPlayoutTrack()->audio_track_id()));
  EXPECT_FALSE(engine_->local().count(three->GetPublishTrack()->audio_track_id()));
  manager_->ResumePlay(3);
  EXPECT_TRUE(engine_->playout().count(three->GetPlayoutTrack()->audio_track_id()));
  EXPECT_TRUE(engine_->local().count(three->GetPublishTrack()->audio_track_id()));
}

TEST_F(ManagerTest, AllMusicVolumeIsTheStartingVolumeOfLaterPlayers) {
  manager_->SetAllMusicVolume(60);
  // Makes music 1 with both volumes at 60, then lowers only the publish side, so its two tracks
  // differ below.
  manager_->SetPublishVolume(1, 30);
  // Used only to bring music 2 into being, which must start at 60 without a volume call of its
  // own.
  manager_->GetCurrentPositionInMs(2);
  auto one = manager_->GetBGMPlayer(1);
  auto two = manager_->GetBGMPlayer(2);
  EXPECT_EQ(one->GetPlayoutTrack()->GetVolume(), 60);
  EXPECT_EQ(one->GetPublishTrack()->GetVolume(), 30);
  EXPECT_EQ(two->GetPlayoutTrack()->GetVolume(), 60);
  EXPECT_EQ(two->GetPublishTrack()->GetVolume(), 60);
  // Reaches existing players too, and replaces the 30 set for music 1 alone.
  manager_->SetAllMusicVolume(90);
  EXPECT_EQ(one->GetPublishTrack()->GetVolume(), 90);
  EXPECT_EQ(two->GetPlayoutTrack()->GetVolume(), 90);
}

TEST_F(ManagerTest, LocalAudioFlagReachesPlayersNowAndLater) {
  const std::string path = Wav("one.wav", 1000);
  manager_->StartPlay(1, Param(path, true));
  Run({1}, 200);
  EXPECT_EQ(published_[1], 0) << "local audio has not started";
  manager_->SetLocalAudioStarted(true);
  Run({1}, 200);
  EXPECT_GT(published_[1], 0);
  manager_->SetLocalAudioStarted(false);
  // Music 2 is made while the flag is off and must take that state over from the manager.
  manager_->StartPlay(2, Param(path, true));
  // Lets music 1 deal with the changed flag before its leftover is measured.
  Sync(1);
  // What the publish track already holds still drains: the frames the
  // playout track lacked when publishing began, usually none. Nothing is
  // added to it.
  const int64_t held = manager_->GetBGMPlayer(1)->GetPublishTrack()->AvailableReadSize();
  // Starts the sums again, so that music 1's total below holds only what drained after the flag
  // went off.
  published_.clear();
  Run({1, 2}, 200);
  EXPECT_EQ(published_[1], held);
  EXPECT_EQ(published_[2], 0);
}

TEST_F(ManagerTest, OneIdOnePlayerRelayedUntilStopPlay) {
  const std::string path = Wav("half.wav", 500);
  ASSERT_TRUE(manager_->StartPlay(9, Param(path)));
  auto player = manager_->GetBGMPlayer(9);
  Run({9}, 300);
  // After 300 of 500 ms the first play cannot have ended, so this restarts a running player. Both
  // starts are reported, but only the second play reaches its end: two 's' and one 'e'.
  ASSERT_TRUE(manager_->StartPlay(9, Param(path)));
  EXPECT_EQ(manager_->GetBGMPlayer(9), player);
  Run({9}, 1500);
  ASSERT_EQ(listener_->Of('s').size(), 2u);
  EXPECT_EQ(listener_->Of('s')[0].id, 9);
  ASSERT_EQ(listener_->Of('e').size(), 1u);
  EXPECT_EQ(listener_->Of('e')[0].value, 0);
  EXPECT_FALSE(listener_->Of('p').empty());
  // The position stays at the file's full length after the end instead of going back to zero.
  EXPECT_EQ(manager_->GetCurrentPositionInMs(9), 500);
  // Ended but registered, still in both mixes.
  EXPECT_TRUE(manager_->IsBGMExist(9));
  const uint32_t playout_id = player->GetPlayoutTrack()->audio_track_id();
  EXPECT_TRUE(engine_->playout().count(playout_id));

  manager_->StopPlay(9);
  EXPECT_FALSE(manager_->IsBGMExist(9));
  EXPECT_TRUE(engine_->playout().empty());
  EXPECT_TRUE(engine_->local().empty());
  // The test's own pointer keeps the player object alive; its loop is gone because StopPlay tore
  // it down.
  EXPECT_EQ(player->loop(), nullptr);
}

TEST_F(ManagerTest, NotificationsWithoutAListenerAreDropped) {
  // Drops the only strong reference, so the manager's weak one expires as if the listener's owner
  // had gone away.
  listener_.reset();
  const std::string path = Wav("short.wav", 200);
  manager_->StartPlay(4, Param(path));
  Run({4}, 800);
  // Playback still reaches the end of the 200 ms file with nobody to report to.
  EXPECT_EQ(manager_->GetCurrentPositionInMs(4), 200);
  manager_->StopPlay(4);
}

TEST_F(ManagerTest, DurationByPathNeedsNoPlayer) {
  EXPECT_NEAR(AudioBGMManager::GetDurationInMs(Wav("two.wav", 2000)), 2000, 5);
  // Names the file written by the line above, this time as a URL, so this line depends on that
  // one.
  EXPECT_NEAR(AudioBGMManager::GetDurationInMs("file://" + home_.root() + "/two.wav"), 2000, 5);
  // A file that cannot be found gives -1, which keeps it apart from a length of zero.
  EXPECT_EQ(AudioBGMManager::GetDurationInMs(home_.root() + "/missing.wav"), -1);
  EXPECT_FALSE(manager_->IsBGMExist(0));
}

TEST(ManagerInstanceTest, OneManagerForTheProcess) {
  EXPECT_EQ(AudioBGMManager::GetInstance(), AudioBGMManager::GetInstance());
  // Two null pointers would also compare equal, so the check above needs this one beside it.
  EXPECT_NE(AudioBGMManager::GetInstance(), nullptr);
}

}  // namespace audio_bgm_manager_test
}  // namespace zomirel::audio

/*
 * Drives the effect manager on two serial queues, one for the engine's work and one for the
 * application's blocks, and checks which blocks run, where and with what codes. One group of tests
 * has a real music manager, whose players are moved by a fake clock; the routing group has none
 * and hands the reports to the effect manager directly. Starts and stops take effect on the
 * queues, so a test drains them with Settle() before it looks at the outcome. Players must exist
 * before Run() can move them, which makes the usual order start, Settle(), Run(), then compare.
 */
#include "qumo/ZoAudioEffectManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/audio_effect/QumoAudioEffectCallback.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/PlayerRun.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace zo_audio_effect_manager_test {

// What the music blocks saw, in order: "start:<id>:<code>",
// "progress:<id>", "end:<id>:<code>"; and whether each ran on `expected`.
class Blocks {
 public:
  // Without an expected queue the queue check is off and AllOnExpectedQueue() stays true.
  explicit Blocks(std::shared_ptr<platform::DispatchQueue> expected = nullptr) : expected_(std::move(expected)) {}
  // The returned block holds a plain `this`, so the Blocks object must outlive every block it
  // handed out. Tests with a local Blocks settle the queues before it leaves scope.
  ZoAudioMusicStartBlock Start(const std::string& tag) {
    return [this, tag](int64_t code) { Add("start:" + tag + ":" + std::to_string(code)); };
  }
  // The two numbers of a report are dropped; the tests look at whether reports came and under
  // which tag, not at positions.
  ZoAudioMusicProgressBlock Progress(const std::string& tag) {
    return [this, tag](int64_t, int64_t) { Add("progress:" + tag); };
  }
  ZoAudioMusicCompleteBlock Complete(const std::string& tag) {
    return [this, tag](int64_t code) { Add("end:" + tag + ":" + std::to_string(code)); };
  }
  // Returns a copy made under the lock, because blocks append from a queue's thread while the test
  // thread reads.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The calls other than progress reports.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    // Seen() takes the mutex and gives it back before the loop runs. Locking here as well would
    // hang, as std::mutex is not recursive.
    for (const auto& s : Seen()) {
      // rfind with position 0 can match at the very start only, which makes it a prefix test:
      // "progress:4" is left out, "start:4:0" is kept.
      if (s.rfind("progress:", 0) != 0) out.push_back(s);
    }
    return out;
  }
  // Also true when no block ran at all, so it proves something only beside a check of the events.
  bool AllOnExpectedQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !off_queue_;
  }

 private:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is never cleared: a single call on another queue fails the check for the rest of
    // this object's life.
    if (expected_ && !expected_->IsCurrent()) off_queue_ = true;
    seen_.push_back(std::move(text));
  }
  std::shared_ptr<platform::DispatchQueue> expected_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  bool off_queue_ = false;
};

// Notes every ear monitor switch together with the queue it arrived on, for example "YES@engine",
// so one comparison covers value, order and queue.
class EarMonitorDelegate : public QumoImplementing<EarMonitorDelegate, ZoAudioEffectManagerDelegate> {
 public:
  explicit EarMonitorDelegate(std::shared_ptr<platform::DispatchQueue> queue) : queue_(std::move(queue)) {}
  void onSwitchVoiceEarMonitor(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen.push_back(std::string(enable ? "YES" : "NO") + (queue_->IsCurrent() ? "@engine" : "@elsewhere"));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen;
  }

 private:
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::mutex mutex_;
  std::vector<std::string> seen;
};

class ZoAudioEffectManagerTest : public test::TestWithHome {
 protected:
  // The manager's work and the blocks it queued for the application.
  void Settle() {
    // On a serial queue Sync returns after the work queued ahead of it. The first call lets the
    // manager finish and post its blocks, the second lets those blocks run, and the third takes up
    // whatever went back to the engine queue meanwhile.
    queue_->Sync([] {});
    delegate_queue_->Sync([] {});
    queue_->Sync([] {});
  }
  std::string Path(const std::string& name) const { return home_.root() + "/" + name; }
  std::string Wav(const std::string& name, int32_t ms) {
    const std::string path = Path(name);
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_TRUE(audio::testing::WriteToneWav(path, 48000, 2, ms));
    return path;
  }
  // Text that no reader takes for audio.
  std::string Unreadable() {
    const std::string path = Path("notes.mp3");
    EXPECT_TRUE(audio::testing::WriteTextAsMusic(path));
    return path;
  }
  // `ms` milliseconds of the player of `id`; the mixes read a frame every
  // 20 ms, as the audio engine would.
  void Run(int64_t id, int ms) {
    // The player is looked up by the full 64-bit id, so the start must have been settled before
    // this call.
    auto player = music_->GetBGMPlayer(id);
    // A failing ASSERT leaves this function only; the calling test goes on with its own checks.
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(audio::testing::RunPlayer(clock_, *player, ms));
    // Delivers the reports the player made during the run, so callers can compare events right
    // away.
    Settle();
  }

  test::FakeClock clock_;
  // Members are initialised in the order of declaration, so the queues and the music manager have
  // to stay above the effect manager that is created from them.
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial("QumoEngineQueue");
  std::shared_ptr<platform::DispatchQueue> delegate_queue_ = platform::DispatchQueue::CreateSerial("delegate");
  std::shared_ptr<audio::AudioBGMManager> music_ = audio::AudioBGMManager::Create();
  Blocks blocks_{delegate_queue_};
  std::shared_ptr<ZoAudioEffectManager> manager_ =
      ZoAudioEffectManager::Create(queue_, delegate_queue_, music_, nullptr);
};

TEST_F(ZoAudioEffectManagerTest, PlaysWavAndMp3ToTheEndThroughTheBlocksOnTheDelegateQueue) {
  struct Case {
    const char* name;
    bool mp3;
  };
  for (const Case& c : {Case{"tone.wav", false}, Case{"tone.mp3", true}}) {
    SCOPED_TRACE(c.name);
    // A new recorder for each format keeps the events of the first round out of the second, which
    // uses the same id 4.
    Blocks blocks(delegate_queue_);
    // For the MP3 round this is just a path; the file itself is encoded in the next step.
    const std::string path = c.mp3 ? Path(c.name) : Wav(c.name, 300);
    if (c.mp3) {
      ASSERT_TRUE(audio::testing::EncodeToneFile(path, "mp3", "libmp3lame", 48000, 2, 300));
    }
    manager_->startPlayMusic(ZoAudioMusicParam(4, path), blocks.Start("4"), blocks.Progress("4"),
                             blocks.Complete("4"));
    Settle();
    // 1200 ms is four times the length of the tone, which leaves room for the end report to arrive
    // within the run.
    Run(4, 1200);
    EXPECT_EQ(blocks.Events(), (std::vector<std::string>{"start:4:0", "end:4:0"}));
    // Two entries are the start and the end, so more than two means that at least one progress
    // report came.
    EXPECT_GT(blocks.Seen().size(), 2u) << "progress reports";
    EXPECT_TRUE(blocks.AllOnExpectedQueue());
    // The end leaves the blocks registered; only a stop forgets them.
    EXPECT_EQ(manager_->musicIds(), std::vector<int64_t>{4});
    // Stopping and settling before the round closes also matters for the local recorder, which the
    // registered blocks point to.
    manager_->stopPlayMusic(4);
    Settle();
    EXPECT_TRUE(manager_->musicIds().empty());
    EXPECT_FALSE(music_->IsBGMExist(4));
  }
}

// The 32-bit id -3 widens with its sign to 0xFFFFFFFFFFFFFFFD, which is -3 as a 64-bit number too,
// so the lookups below use the same value. A failed start brings no end report, and both the
// player and the registered entry stay until a stop.
TEST_F(ZoAudioEffectManagerTest, UnreadableFileReachesTheStartBlockWithItsCodeUnderTheWidenedId) {
  manager_->startPlayMusic(ZoAudioMusicParam(-3, Unreadable()), blocks_.Start("-3"), nullptr, blocks_.Complete("-3"));
  Settle();
  Run(-3, 100);
  EXPECT_EQ(blocks_.Events(), std::vector<std::string>{"start:-3:-4001"});
  EXPECT_TRUE(music_->IsBGMExist(-3));
  EXPECT_EQ(manager_->musicIds(), std::vector<int64_t>{-3});
}

TEST_F(ZoAudioEffectManagerTest, DurationIsMinusOneWithoutAPathOrForAFileNoReaderOpens) {
  EXPECT_EQ(manager_->getMusicDurationInMS(std::nullopt), -1);
  EXPECT_EQ(manager_->getMusicDurationInMS(Unreadable()), -1);
  EXPECT_EQ(manager_->getMusicDurationInMS(Path("missing.wav")), -1);
  // The counter-check: a readable file of 2000 ms gives its length within 5 ms, so -1 is not
  // simply the answer for every path.
  EXPECT_NEAR(manager_->getMusicDurationInMS(Wav("two.wav", 2000)), 2000, 5);
}

TEST_F(ZoAudioEffectManagerTest, BulkEffectOperationsReachOnlyIdsWithTheSoundEffectBit) {
  // The file is never created. Volumes and the existence of players can be checked without playing
  // a sound.
  const std::string path = Path("missing.wav");
  // Public 1 and -1 (widened: all upper bits set), the engine's background
  // music, one of its sound effects and the speaker test.
  const std::vector<int64_t> plain = {1, 0x100000000};
  // The one bit these three share and the plain ids lack is 0x200000000: 0x300000000 is that bit
  // plus 0x100000000, and -1 has every bit set. An id with 0x100000000 alone is therefore no sound
  // effect.
  const std::vector<int64_t> effects = {-1, 0x200000007, 0x300000000};
  manager_->startPlayMusic(ZoAudioMusicParam(1, path), nullptr, nullptr, nullptr);
  manager_->startPlayMusic(ZoAudioMusicParam(-1, path), nullptr, nullptr, nullptr);
  // These ids do not fit the 32-bit ID of the parameters, so they are passed separately and the ID
  // inside the parameters is left at 0.
  for (int64_t id : {int64_t{0x100000000}, int64_t{0x200000007}, int64_t{0x300000000}}) {
    manager_->_startPlayMusic(id, ZoAudioMusicParam(0, path), nullptr, nullptr, nullptr);
  }
  manager_->setAllAudioEffectsVolume(30);
  Settle();
  for (int64_t id : effects) {
    SCOPED_TRACE(id);
    EXPECT_EQ(music_->GetBGMPlayer(id)->GetPlayoutTrack()->GetVolume(), 30);
    EXPECT_EQ(music_->GetBGMPlayer(id)->GetPublishTrack()->GetVolume(), 30);
  }
  // 100 is the volume of a music that nobody has changed, which shows that the bulk call passed
  // these by.
  for (int64_t id : plain) EXPECT_EQ(music_->GetBGMPlayer(id)->GetPlayoutTrack()->GetVolume(), 100);

  manager_->stopAllAudioEffects();
  Settle();
  for (int64_t id : effects) EXPECT_FALSE(music_->IsBGMExist(id)) << id;
  for (int64_t id : plain) EXPECT_TRUE(music_->IsBGMExist(id)) << id;

  // Unlike the call above, this one reaches the two plain ids as well.
  manager_->stopAll();
  Settle();
  for (int64_t id : plain) EXPECT_FALSE(music_->IsBGMExist(id)) << id;
  // Bulk stops keep every entry; a single stop of one asks the music
  // manager about an id it no longer knows, and forgets the entry.
  EXPECT_EQ(manager_->musicIds(), (std::vector<int64_t>{-1, 1, 0x100000000, 0x200000007, 0x300000000}));
  // Created after the bulk stops, so the message looked for below belongs to the single stop.
  test::LogCapture log;
  manager_->_stopPlayMusic(0x300000000);
  Settle();
  // 12884901888 is 0x300000000 in decimal, the id just stopped for the second time.
  EXPECT_TRUE(log.Contains("StopPlay failed, can not find bgm id:12884901888 "));
  EXPECT_EQ(manager_->musicIds(), (std::vector<int64_t>{-1, 1, 0x100000000, 0x200000007}));
}

TEST_F(ZoAudioEffectManagerTest, PauseAndResumeAllTakeEveryMusicOutOfTheMixesAndBack) {
  // The playout mix, as a set of track ids.
  class Tracks : public audio::AudioBGMEngineTracks {
   public:
    // The local stream is ignored, because the test counts the playout mix alone.
    void AddTrackerToLocalStream(std::weak_ptr<audio::AudioTrackBase>) override {}
    void AddTrackerToRemoteStream(std::weak_ptr<audio::AudioTrackBase> track) override {
      std::lock_guard<std::mutex> lock(mutex_);
      // The track comes as a weak pointer; one that has already gone is skipped, and a living one
      // is held just long enough to read its id.
      if (auto t = track.lock()) playout_.insert(t->audio_track_id());
    }
    void DelTrackerFromLocalStream(uint32_t) override {}
    void DelTrackerFromRemoteStream(uint32_t id) override {
      std::lock_guard<std::mutex> lock(mutex_);
      playout_.erase(id);
    }
    size_t Playing() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return playout_.size();
    }

   private:
    mutable std::mutex mutex_;
    // A set, so adding a track twice counts once and removing an unknown id changes nothing.
    std::set<uint32_t> playout_;
  };
  auto tracks = std::make_shared<Tracks>();
  // Set before the first start, so that both tracks are seen as they join the mix.
  music_->SetEngineTracks(tracks);
  manager_->startPlayMusic(ZoAudioMusicParam(1, Wav("a.wav", 500)), nullptr, nullptr, nullptr);
  // This id carries the sound effect bit and the other does not, so the counts of 0 and 2 show
  // that pausing and resuming take in both kinds.
  manager_->_startPlayMusic(0x200000001, ZoAudioMusicParam(1, Wav("b.wav", 500)), nullptr, nullptr, nullptr);
  Settle();
  EXPECT_EQ(tracks->Playing(), 2u);
  manager_->pauseAll();
  Settle();
  EXPECT_EQ(tracks->Playing(), 0u);
  manager_->resumeAll();
  Settle();
  EXPECT_EQ(tracks->Playing(), 2u);
  manager_->stopAll();
  Settle();
}

// The routing of reports to blocks, without players: a manager over no
// music manager keeps the blocks and nothing else.
class ZoAudioEffectManagerRoutingTest : public ZoAudioEffectManagerTest {
 protected:
  // The inherited manager is built too, but these tests use this one, which has no player behind
  // it that could add reports of its own.
  std::shared_ptr<ZoAudioEffectManager> routing_ =
      ZoAudioEffectManager::Create(queue_, delegate_queue_, nullptr, nullptr);
};

// There is no stop between the two starts. The tags differ while the id is the same, so the events
// tell which registration was used; the replaced complete block is not called either.
TEST_F(ZoAudioEffectManagerRoutingTest, SecondStartOfAnIdReplacesItsBlocks) {
  routing_->startPlayMusic(ZoAudioMusicParam(7, "/a.wav"), blocks_.Start("first"), nullptr,
                           blocks_.Complete("first"));
  routing_->startPlayMusic(ZoAudioMusicParam(7, "/a.wav"), blocks_.Start("second"), nullptr,
                           blocks_.Complete("second"));
  routing_->onBgmPlayStart(7, 0, "");
  routing_->onBgmPlayEnd(7, 0, "");
  Settle();
  EXPECT_EQ(blocks_.Events(), (std::vector<std::string>{"start:second:0", "end:second:0"}));
}

TEST_F(ZoAudioEffectManagerRoutingTest, EndCodeReachesTheCompleteBlockAndTheNormalEndAfterAnErrorIsDropped) {
  struct Case {
    std::vector<int64_t> ends;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{0}, {"end:9:0"}},
      {{-4003}, {"end:9:-4003"}},
      // A decode error part-way is followed by the player's normal end.
      {{-4003, 0}, {"end:9:-4003"}},
  };
  for (const Case& c : cases) {
    Blocks blocks(delegate_queue_);
    // Each case starts id 9 again with blocks of its own recorder, so what an earlier case saw
    // does not count here.
    routing_->startPlayMusic(ZoAudioMusicParam(9, "/a.wav"), nullptr, nullptr, blocks.Complete("9"));
    for (int64_t code : c.ends) routing_->onBgmPlayEnd(9, code, code == 0 ? "" : "decode error");
    // Has to happen inside the loop: the queued blocks write to a recorder that is destroyed at
    // the end of this round.
    Settle();
    EXPECT_EQ(blocks.Events(), c.seen);
  }
}

TEST_F(ZoAudioEffectManagerRoutingTest, ReportsForUnknownIdsAreLoggedAndDropped) {
  test::LogCapture log;
  // Id 1 is registered with all three blocks, so an empty record shows that reports for id 2 do
  // not stray to another music.
  routing_->startPlayMusic(ZoAudioMusicParam(1, "/a.wav"), blocks_.Start("1"), blocks_.Progress("1"),
                           blocks_.Complete("1"));
  routing_->onBgmPlayStart(2, -1, "nope");
  routing_->onBgmPlayProgress(2, 10, 20);
  routing_->onBgmPlayEnd(2, 0, "");
  Settle();
  EXPECT_TRUE(blocks_.Seen().empty());
  // The log lines carry the manager's address, which tells this manager's lines from those of the
  // fixture's other one.
  const std::string prefix = "AudioEffectManager[" + test::PointerText(routing_.get()) + "], ";
  EXPECT_TRUE(log.Has(2, prefix + "onBgmPlayStart: 2, code: -1, reason: nope"));
  EXPECT_TRUE(log.Has(2, prefix + "onBgmPlayEnd: 2, code: 0, reason: "));
  // The tail is the text of description(), here with the defaults left by the two-argument
  // constructor: no loops, published, no cache.
  EXPECT_TRUE(log.Has(2, prefix + "startPlayMusic:1 params:ZoAudioMusicParam ID: 1, path: /a.wav, loopCount: 0, "
                                  "publish: 1, enableCache: 0"));
}

TEST_F(ZoAudioEffectManagerRoutingTest, WithoutADelegateQueueBlocksRunOnTheEngineQueue) {
  auto manager = ZoAudioEffectManager::Create(queue_, nullptr, nullptr, nullptr);
  // Expects the engine queue, where the other recorders expect the delegate queue.
  Blocks blocks(queue_);
  manager->startPlayMusic(ZoAudioMusicParam(1, std::nullopt), blocks.Start("1"), nullptr, nullptr);
  manager->onBgmPlayStart(1, 0, "");
  Settle();
  EXPECT_EQ(blocks.Events(), std::vector<std::string>{"start:1:0"});
  EXPECT_TRUE(blocks.AllOnExpectedQueue());
}

TEST_F(ZoAudioEffectManagerRoutingTest, AdapterDropsReportsOnceTheManagerIsGone) {
  auto manager = ZoAudioEffectManager::Create(queue_, delegate_queue_, nullptr, nullptr);
  manager->startPlayMusic(ZoAudioMusicParam(1, "/a.wav"), blocks_.Start("1"), nullptr, nullptr);
  Settle();
  QumoAudioEffectCallback adapter{std::weak_ptr<QumoAudioEffectDelegate>(manager)};
  // The first report proves that the adapter does deliver while the manager lives; without it the
  // silence after the reset would prove nothing.
  adapter.OnPlayStart(1, 0, "");
  Settle();
  EXPECT_EQ(blocks_.Events(), std::vector<std::string>{"start:1:0"});
  // The adapter holds a weak pointer, so it does not keep the manager alive past this reset.
  manager.reset();
  adapter.OnPlayStart(1, 0, "");
  Settle();
  EXPECT_EQ(blocks_.Events(), std::vector<std::string>{"start:1:0"});
}

TEST_F(ZoAudioEffectManagerTest, LastManagerToStartAMusicHearsTheReports) {
  Blocks other_blocks(delegate_queue_);
  // Both managers share one music manager, which passes its reports to one of them at a time.
  auto other = ZoAudioEffectManager::Create(queue_, delegate_queue_, music_, nullptr);
  const std::string path = Unreadable();
  // `other` registered last at creation, but this one starts after it.
  manager_->startPlayMusic(ZoAudioMusicParam(1, path), blocks_.Start("mine"), nullptr, nullptr);
  Settle();
  Run(1, 50);
  EXPECT_EQ(blocks_.Events(), std::vector<std::string>{"start:mine:-4001"});
  other->startPlayMusic(ZoAudioMusicParam(2, path), other_blocks.Start("other"), nullptr, nullptr);
  Settle();
  Run(2, 50);
  EXPECT_EQ(other_blocks.Events(), std::vector<std::string>{"start:other:-4001"});
  // Reports of the first music now go to `other`, which has no blocks for it.
  music_->OnPlayStart(1, 0, "");
  Settle();
  // The record is unchanged although this manager still has a start block for id 1: a registered
  // block is not enough, the manager must also be the current receiver.
  EXPECT_EQ(blocks_.Events(), std::vector<std::string>{"start:mine:-4001"});
  // Starting again takes the reports back.
  manager_->startPlayMusic(ZoAudioMusicParam(1, path), blocks_.Start("again"), nullptr, nullptr);
  Settle();
  Run(1, 50);
  // The recorder adds up over the whole test, so the first event is still there; the new one
  // carries the new tag because the second start replaced the block.
  EXPECT_EQ(blocks_.Events(), (std::vector<std::string>{"start:mine:-4001", "start:again:-4001"}));
}

TEST_F(ZoAudioEffectManagerTest, VoiceSettingsReachTheAudioEngineAndEarMonitorTellsTheDelegate) {
  auto engine = audio::AudioEngine::Create();
  // The one test that passes an audio engine, since the voice settings act on it and not on the
  // music manager.
  auto manager = ZoAudioEffectManager::Create(queue_, delegate_queue_, music_, engine);
  auto delegate = std::make_shared<EarMonitorDelegate>(queue_);
  manager->setDelegate(delegate);
  manager->setVoiceVolume(40);
  manager->enableVoiceEarMonitor(true);
  manager->enableVoiceEarMonitor(false);
  Settle();
  EXPECT_EQ(engine->GetSoftwareCaptureVolume(), 40);
  // The switches are reported on the engine queue even though a delegate queue was given; that
  // queue serves the music blocks.
  EXPECT_EQ(delegate->Seen(), (std::vector<std::string>{"YES@engine", "NO@engine"}));
}

}  // namespace zo_audio_effect_manager_test
}  // namespace zomirel::api

/*
 * Plays generated tone files, and one stream from a loopback HTTPS server, through AudioBGMPlayer
 * on a fake clock, and checks what is heard and what is reported. Time moves when Step runs: it
 * advances the clock, waits for the player's loop and, on 20 ms marks, lets Drain read both tracks
 * into byte counts and sample lists. Heard time is therefore measured in bytes, while callbacks
 * land in a NoteRecorder stamped with the fake time. RunToEnd looks at the last end note it finds,
 * so a test that plays to the end more than once has to put in a fresh recorder and zero the
 * counts it compares.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReaderFFmpeg.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::audio {
namespace audio_bgm_player_test {

using device_testing::AudioEventRecorder;

// One shape holds the three callbacks, so a single list keeps their order of arrival. Start and
// end notes carry their code in `a` and leave `b` at 0; a progress note leaves `reason` empty.
struct Note {
  enum Kind { kStart, kProgress, kEnd } kind;
  int64_t id;
  int64_t a;  // code, or the position
  int64_t b;  // the duration of a progress note
  std::string reason;
  int64_t at_ms;
};

// The mutex lets the player's callbacks and the test's reads come from different threads, and both
// getters return copies so that nothing points into `notes_` after the lock is gone. The clock is
// not owned and must outlive the recorder.
class NoteRecorder : public AudioBGMNotifyCallback {
 public:
  explicit NoteRecorder(const test::FakeClock* clock) : clock_(clock) {}
  void OnPlayStart(int64_t id, int32_t code, const std::string& reason) override {
    Add({Note::kStart, id, code, 0, reason, clock_->MonotonicMs()});
  }
  void OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) override {
    Add({Note::kProgress, id, current_ms, total_ms, "", clock_->MonotonicMs()});
  }
  void OnPlayEnd(int64_t id, int32_t code, const std::string& reason) override {
    Add({Note::kEnd, id, code, 0, reason, clock_->MonotonicMs()});
  }
  std::vector<Note> Of(Note::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Note> found;
    for (const Note& n : notes_) {
      if (n.kind == kind) found.push_back(n);
    }
    return found;
  }
  std::vector<Note> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }

 private:
  void Add(const Note& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(note);
  }
  const test::FakeClock* clock_;
  mutable std::mutex mutex_;
  std::vector<Note> notes_;
};

// Given to SetNotifyCallback and expected back as the id of the notes.
constexpr int64_t kId = 7;
// 48000 Hz * 2 channels * 2 bytes / 1000 = 192. The tolerance of 3840 used throughout is 20 * 192,
// one 20 ms frame of Drain.
constexpr int64_t kBytesPerMs = 192;

// A player on a fake clock, stepped one millisecond at a time, whose two
// tracks are read like the mixes read them: a 20 ms frame every 20 ms.
class PlayerTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // Registered before the player exists and removed after Uninitialize, so events raised while
    // it starts or shuts down reach the recorder too.
    AudioEventDispatcher::GetInstance()->AddCallback(events_);
    player_ = AudioBGMPlayer::Create();
    player_->Initialize();
    player_->SetNotifyCallback(kId, notes_);
    Sync();
  }
  void TearDown() override {
    player_->Uninitialize();
    AudioEventDispatcher::GetInstance()->RemoveCallback(events_);
  }

  std::string Path(const std::string& name) const { return home_.root() + "/" + name; }
  // Writes the tone below the test's home and returns its path; a failed write is recorded as a
  // test failure, but the path still comes back. Long files are asked for at 8000 Hz mono, which
  // takes a twelfth of the samples of 48000 Hz stereo.
  std::string Wav(const std::string& name, int32_t ms, int32_t rate = 48000, int32_t channels = 2) {
    const std::string path = Path(name);
    EXPECT_TRUE(testing::WriteToneWav(path, rate, channels, ms));
    return path;
  }
  // `loops` counts the repeats after the first pass: 0 plays once, 2 plays three times.
  static AudioBGMParam Param(const std::string& path, int32_t loops = 0, bool publish = false, bool short_file = false) {
    AudioBGMParam param;
    param.path = path;
    param.loop_count = loops;
    param.publish = publish;
    param.is_short_file = short_file;
    return param;
  }

  // Three rounds rather than one, so that work which queues further work on the loop can settle as
  // well. The player must be initialized, because loop() is null after Uninitialize. A failed
  // assertion here leaves Sync but not the test that called it.
  void Sync() {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::SyncLoop(*player_->loop()));
  }
  // Streamed files run on 10 ms timers: `step_ms_` 10 keeps long tests short.
  void Step() {
    // The clock moves first, so timers that fall due run during Sync, and the tracks are read
    // after that. Reading before the loop has settled would make the byte counts depend on thread
    // timing.
    clock_.AdvanceMs(step_ms_);
    Sync();
    ms_ += step_ms_;
    // `step_ms_` has to divide 20: steps of 1 or 10 hit each 20 ms mark, while steps of 15 would
    // hit just every third one (60, 120). `ms_` is not reset between plays, so the rhythm carries
    // on across them.
    if (ms_ % 20 == 0) Drain();
  }
  // Both tracks are read in the same call, which keeps their byte counts comparable. The tracks
  // are fetched afresh because the getters can return null. `data_size` is in bytes, hence the
  // division by 2 to get the end of the 16-bit samples.
  void Drain() {
    AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits = 16;
    format.frame_size_ms = 20;
    if (auto track = player_->GetPlayoutTrack()) {
      playout_bytes_ += track->ReadData(format, [this](AudioFrame* frame) {
        const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
        playout_pcm_.insert(playout_pcm_.end(), s, s + frame->data_size / 2);
      });
    }
    if (auto track = player_->GetPublishTrack()) {
      publish_bytes_ += track->ReadData(format, [this](AudioFrame* frame) {
        const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
        publish_pcm_.insert(publish_pcm_.end(), s, s + frame->data_size / 2);
      });
    }
  }
  // Steps until `done` holds; false after `limit_ms`.
  bool RunUntil(const std::function<bool()>& done, int limit_ms) {
    // The condition is tested before each step and once more after the last one, so a condition
    // that already holds costs no fake time, and one met by the final step still counts.
    for (int i = 0; i < limit_ms; i += step_ms_) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  bool RunToEnd(int limit_ms) {
    // Waits for an end with code 0. A decode error sends an end with a negative code first, and
    // the run goes on past it to the normal end.
    return RunUntil([this] { return !notes_->Of(Note::kEnd).empty() && notes_->Of(Note::kEnd).back().a == 0; },
                    limit_ms);
  }
  void Run(int ms) {
    for (int i = 0; i < ms; i += step_ms_) Step();
  }
  // Fake milliseconds between neighbouring progress notes. Notes whose position equals the
  // duration are left out, since they mark a wrap or the end of the file and come when that
  // happens, not on the regular beat.
  std::vector<int64_t> ProgressGaps() const {
    std::vector<int64_t> gaps;
    const auto progress = notes_->Of(Note::kProgress);
    for (size_t i = 1; i < progress.size(); ++i) {
      if (progress[i].a != progress[i].b) gaps.push_back(progress[i].at_ms - progress[i - 1].at_ms);
    }
    return gaps;
  }

  // Declared before `notes_`, whose initializer takes its address; members are built in this order
  // and destroyed in reverse, so the clock outlives the fixture's hold on the recorder.
  test::FakeClock clock_;
  std::shared_ptr<AudioEventRecorder> events_ = std::make_shared<AudioEventRecorder>();
  std::shared_ptr<NoteRecorder> notes_ = std::make_shared<NoteRecorder>(&clock_);
  std::shared_ptr<AudioBGMPlayer> player_;
  int64_t ms_ = 0;
  int step_ms_ = 1;
  // These sums and the sample lists below grow across plays until a test resets them.
  int64_t playout_bytes_ = 0;
  int64_t publish_bytes_ = 0;
  std::vector<int16_t> playout_pcm_;
  std::vector<int16_t> publish_pcm_;
};

TEST_F(PlayerTest, PlaysAFileIntoThePlayoutTrackAndEndsOnlyOnceItDrained) {
  const std::string path = Wav("three.wav", 3000);
  player_->StartPlay(Param(path));
  ASSERT_TRUE(RunToEnd(5000));

  const auto all = notes_->All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().kind, Note::kStart);
  EXPECT_EQ(all.front().id, kId);
  EXPECT_EQ(all.front().a, 0);
  EXPECT_EQ(all.front().reason, "");
  // Param did not declare the file short: the flag tells how the player holds the file, not what
  // the caller asked for.
  EXPECT_TRUE(player_->is_short_file());

  // Held whole (3 s fit the cache): progress every 20 ms.
  const auto gaps = ProgressGaps();
  // 3000 ms at one note per 20 ms makes about 150, so 100 gaps prove a steady beat over most of
  // the file.
  ASSERT_GT(gaps.size(), 100u);
  for (int64_t gap : gaps) EXPECT_EQ(gap, 20);

  const auto ends = notes_->Of(Note::kEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "");
  const auto progress = notes_->Of(Note::kProgress);
  EXPECT_EQ(progress.back().a, 3000);
  EXPECT_EQ(progress.back().b, 3000);
  EXPECT_EQ(player_->GetCurrentPositionInMs(), 3000);
  // Everything was heard before the end was told.
  EXPECT_NEAR(playout_bytes_, 3000 * kBytesPerMs, 3840);
  // Less than one 20 ms frame may be left unread when the end is reported.
  EXPECT_LT(player_->GetPlayoutTrack()->AvailableReadSize(), 3840u);
  EXPECT_EQ(publish_bytes_, 0);
  EXPECT_EQ(player_->state(), AudioBGMPlayer::kStopped);

  const auto started = events_->WithCode(AudioBGMPlayer::kEventStartMix);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, 0);
  EXPECT_EQ(started[0].message,
            "audio|Event|local|AudioBGM: start mix bgm to play [sample_rate:48000 channels:2 bits:16]");
}

TEST_F(PlayerTest, CachesWhatFitsAndStreamsTheRest) {
  const struct {
    int32_t ms;
    bool declared_short;
    bool cached;
    int64_t progress_gap;
  } cases[] = {
      {25000, false, false, 200},
      // Declared short: the cache grows to hold it whole.
      {25000, true, true, 20},
      // Declared short but over a minute: it streams instead of asking for the memory.
      {61000, true, false, 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    SCOPED_TRACE(c.declared_short);
    // A new name for each case, because a cached path that is played again is not reopened.
    player_->StartPlay(Param(Wav("long" + std::to_string(n++) + ".wav", c.ms, 8000, 1), 0, false, c.declared_short));
    Run(1000);
    EXPECT_EQ(player_->is_short_file(), c.cached);
    // Half of the 1000 ms run, which leaves room for the start of playback.
    EXPECT_GE(playout_bytes_, 500 * kBytesPerMs);
    const auto gaps = ProgressGaps();
    // A beat of 200 ms gives about five notes in the 1000 ms run and so four gaps; a much shorter
    // run would not reach this count.
    ASSERT_GT(gaps.size(), 3u);
    for (int64_t gap : gaps) EXPECT_EQ(gap, c.progress_gap);
    // Stop and Sync come before the recorder is exchanged, so notes of the finished case do not
    // turn up among the gaps of the next.
    player_->Stop();
    Sync();
    notes_ = std::make_shared<NoteRecorder>(&clock_);
    player_->SetNotifyCallback(kId, notes_);
    playout_bytes_ = 0;
  }
  const auto stopped = events_->WithCode(AudioBGMPlayer::kEventStopMix);
  ASSERT_EQ(stopped.size(), 3u);
  // The event names the 48000 Hz stereo output, although the file is 8000 Hz mono.
  EXPECT_EQ(stopped[0].message,
            "audio|Event|local|AudioBGM: stop mix bgm to play [sample_rate:48000 channels:2 bits:16]");
}

TEST_F(PlayerTest, LoopCountTwoPlaysThreePassesWithOneEnd) {
  player_->StartPlay(Param(Wav("one.wav", 1000), 2));
  ASSERT_TRUE(RunToEnd(5000));
  int wraps = 0;
  // A note at position 1000 is written at the end of each pass: two wraps plus the last pass make
  // 3.
  for (const Note& note : notes_->Of(Note::kProgress)) wraps += note.a == 1000 ? 1 : 0;
  // Two wraps and the final report.
  EXPECT_EQ(wraps, 3);
  EXPECT_EQ(notes_->Of(Note::kEnd).size(), 1u);
  EXPECT_NEAR(playout_bytes_, 3 * 1000 * kBytesPerMs, 3 * 3840);
}

TEST_F(PlayerTest, StreamedFileLoopsFromTheRangeStartByReopeningNothing) {
  test::LogCapture log;
  step_ms_ = 10;
  // An end of 0 means the end of the file, so a pass runs from 1000 to 21000 ms, 20000 ms long.
  // With one repeat that is 40000 ms heard, within the limit of 50000 given to RunToEnd.
  player_->SetPlayTimeRange(1000, 0);
  player_->StartPlay(Param(Wav("long.wav", 21000, 8000, 1), 1));
  ASSERT_TRUE(RunToEnd(50000));
  EXPECT_FALSE(player_->is_short_file());
  int wraps = 0;
  for (const Note& note : notes_->Of(Note::kProgress)) wraps += note.a == 21000 ? 1 : 0;
  EXPECT_EQ(wraps, 2);
  EXPECT_EQ(notes_->Of(Note::kEnd).size(), 1u);
  EXPECT_NEAR(playout_bytes_, 2 * 20000 * kBytesPerMs, 2 * 3840);
  // One open for two passes: the loop goes back to 1000 ms inside the file that is already open.
  EXPECT_EQ(log.Matching("StartInternal url = ").size(), 1u);
}

TEST_F(PlayerTest, SeekToTimeIsHeldWithinTheFile) {
  const std::string path = Wav("three.wav", 3000);
  const struct {
    // The -5 turns into a huge unsigned value, yet it must land at 0 and not at the end of the
    // file, so the player has to read the argument as signed.
    uint64_t asked;
    int64_t lands;
  } cases[] = {{1500, 1500}, {static_cast<uint64_t>(-5), 0}, {10000, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    test::LogCapture log;
    // A fresh recorder, or the end note of the previous case would satisfy RunToEnd at once.
    notes_ = std::make_shared<NoteRecorder>(&clock_);
    player_->SetNotifyCallback(kId, notes_);
    player_->StartPlay(Param(path));
    Run(500);
    // Zeroed just before the seek, so the 500 ms played so far do not count. A seek to 1500 then
    // leaves 1500 ms, 288000 bytes, give or take 11520.
    playout_bytes_ = 0;
    player_->SeekToTime(c.asked);
    ASSERT_TRUE(RunToEnd(5000));
    EXPECT_TRUE(log.Has(2, "AudioEngine : AudioBGMPlayer ffmpeg Seek time=" + std::to_string(c.lands)));
    // What was already in the playout track when the seek came is dropped.
    EXPECT_NEAR(playout_bytes_, (3000 - c.lands) * kBytesPerMs, 3 * 3840);
  }
  // The reported position: no seek at all.
  test::LogCapture log;
  // The last case ended at 3000 ms, so this asks for the position the player already reports.
  player_->SeekToTime(static_cast<uint64_t>(player_->GetCurrentPositionInMs()));
  Sync();
  EXPECT_TRUE(log.Matching("ffmpeg Seek time=").empty());
}

TEST_F(PlayerTest, PauseHoldsThePlaceAndResumeGoesOn) {
  player_->StartPlay(Param(Wav("one.wav", 1000)));
  Run(300);
  player_->Pause();
  Run(1000);
  // Taken after a second of pause, when whatever was still buffered has drained. The second after
  // it must add nothing.
  const int64_t while_paused = playout_bytes_;
  Run(1000);
  EXPECT_EQ(playout_bytes_, while_paused);
  EXPECT_TRUE(notes_->Of(Note::kEnd).empty());
  player_->Resume();
  ASSERT_TRUE(RunToEnd(3000));
  // The total over both halves is the length of the file, which shows that the pause neither lost
  // nor repeated audio.
  EXPECT_NEAR(playout_bytes_, 1000 * kBytesPerMs, 3840);
}

TEST_F(PlayerTest, PlayTimeRangeIsClamped) {
  const std::string path = Wav("three.wav", 3000);
  const struct {
    int64_t start;
    int64_t end;
    int64_t heard_ms;
    int64_t tolerance_ms;
  } cases[] = {
      {1000, 2000, 1000, 40},
      {0, 0, 3000, 20},
      {2000, -5, 1000, 20},
      // Past the end: nothing to play.
      {5000, 0, 0, 20},
      // An end before the start: no more than the first decoded chunk.
      {2000, 1000, 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto player = AudioBGMPlayer::Create();
    // The helpers work on `player_`, so a new player takes its place for the case and the
    // fixture's own is put back for TearDown. A new one per case also keeps a range from carrying
    // over to the next.
    std::swap(player, player_);
    player_->Initialize();
    player_->SetNotifyCallback(kId, notes_ = std::make_shared<NoteRecorder>(&clock_));
    playout_bytes_ = 0;
    player_->SetPlayTimeRange(c.start, c.end);
    player_->StartPlay(Param(path));
    ASSERT_TRUE(RunToEnd(5000));
    EXPECT_NEAR(playout_bytes_, c.heard_ms * kBytesPerMs, c.tolerance_ms * kBytesPerMs);
    player_->Uninitialize();
    std::swap(player, player_);
  }
}

TEST_F(PlayerTest, SameCachedPathReplaysWithoutReopening) {
  test::LogCapture log;
  const std::string first = Wav("first.wav", 1000);
  player_->StartPlay(Param(first));
  ASSERT_TRUE(RunToEnd(3000));
  playout_bytes_ = 0;
  player_->StartPlay(Param(first));
  // The recorder is changed after the replay has started and the loop has settled, so RunToEnd
  // waits for the end of the second play and does not find that of the first.
  Sync();
  notes_ = std::make_shared<NoteRecorder>(&clock_);
  player_->SetNotifyCallback(kId, notes_);
  ASSERT_TRUE(RunToEnd(3000));
  EXPECT_NEAR(playout_bytes_, 1000 * kBytesPerMs, 3840);
  EXPECT_EQ(log.Matching("StartInternal url = ").size(), 1u);

  // A different path has to open the reader again, which brings the count to 2.
  player_->StartPlay(Param(Wav("second.wav", 500)));
  Sync();
  EXPECT_EQ(log.Matching("StartInternal url = ").size(), 2u);
}

TEST_F(PlayerTest, ByteSeekOnlyForCachedFiles) {
  test::LogCapture log;
  player_->StartPlay(Param(Wav("long.wav", 25000, 8000, 1)));
  Run(100);
  player_->SeekPosition(1000);
  Sync();
  // A streamed file ignores the byte seek and logs it.
  EXPECT_TRUE(log.Has(4, "AudioEngine : AudioBGMPlayer SeekPosition only available when is_short_file_ is true"));

  player_->StartPlay(Param(Wav("three.wav", 3000)));
  Run(500);
  playout_bytes_ = 0;
  // The offset counts bytes of decoded 48000 Hz stereo PCM, not bytes of the file: 2000 * 192 =
  // 384000 is the 2000 ms mark and leaves 1000 ms to play.
  player_->SeekPosition(2000 * kBytesPerMs);
  ASSERT_TRUE(RunToEnd(3000));
  // The 400 ms already in the playout track were dropped by the seek.
  EXPECT_NEAR(playout_bytes_, 1000 * kBytesPerMs, 2 * 3840);
}

TEST_F(PlayerTest, SpeedIsHeldWithinHalfAndDouble) {
  const std::string path = Wav("two.wav", 2000);
  const struct {
    float asked;
    int64_t heard_ms;
  } cases[] = {{3.0f, 1000}, {0.1f, 4000}, {1.0f, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto player = AudioBGMPlayer::Create();
    std::swap(player, player_);
    player_->Initialize();
    player_->SetNotifyCallback(kId, notes_ = std::make_shared<NoteRecorder>(&clock_));
    playout_bytes_ = 0;
    player_->SetSpeedRate(0, c.asked);
    player_->StartPlay(Param(path));
    ASSERT_TRUE(RunToEnd(8000));
    EXPECT_NEAR(playout_bytes_, c.heard_ms * kBytesPerMs, c.heard_ms * kBytesPerMs / 10);
    player_->Uninitialize();
    std::swap(player, player_);
  }
}

TEST_F(PlayerTest, PitchIsHeldWithinOneEitherWay) {
  const std::string path = Wav("half.wav", 500);
  std::vector<std::vector<int16_t>> heard;
  for (float pitch : {2.0f, 1.0f, 0.0f}) {
    auto player = AudioBGMPlayer::Create();
    std::swap(player, player_);
    player_->Initialize();
    player_->SetNotifyCallback(kId, notes_ = std::make_shared<NoteRecorder>(&clock_));
    playout_pcm_.clear();
    player_->SetPitch(pitch);
    player_->StartPlay(Param(path));
    ASSERT_TRUE(RunToEnd(3000));
    heard.push_back(playout_pcm_);
    player_->Uninitialize();
    std::swap(player, player_);
  }
  // Sample for sample the same, since 2.0 is held at 1.0. The second check shows that pitch
  // changes the sound at all, without which the first would prove little.
  EXPECT_EQ(heard[0], heard[1]);
  EXPECT_NE(heard[1], heard[2]);
}

TEST_F(PlayerTest, PlayoutOnlySpeedLeavesThePublishedMusicAtNormalSpeedAfterItsSilence) {
  player_->SetLocalAudioStarted(true);
  // With 1 as first argument the speed applies to playout: 2000 ms are heard in 1000, while the
  // published music keeps its length.
  player_->SetSpeedRate(1, 2.0f);
  player_->SetPublishMuteDuration(100);
  player_->StartPlay(Param(Wav("two.wav", 2000), 0, true));
  ASSERT_TRUE(RunToEnd(6000));
  EXPECT_NEAR(playout_bytes_, 1000 * kBytesPerMs, 100 * kBytesPerMs);
  // Playout finishes in about half the time, so much of the published music is still waiting in
  // its track and has to be added to what was read. Together they make 100 ms of silence plus 2000
  // ms of tone.
  const int64_t published = publish_bytes_ + player_->GetPublishTrack()->AvailableReadSize();
  EXPECT_NEAR(published, 2100 * kBytesPerMs, 2 * 3840);
  // 48 samples * 2 channels = 96 per ms. The loops below index up to 200 ms, so that much must
  // have been read.
  ASSERT_GT(publish_pcm_.size(), 200u * 96);
  // 100 ms of silence, then the tone.
  for (size_t i = 0; i < 100u * 96; ++i) ASSERT_EQ(publish_pcm_[i], 0) << i;
  int32_t peak = 0;
  for (size_t i = 100u * 96; i < 200u * 96; ++i) peak = std::max(peak, std::abs(int32_t{publish_pcm_[i]}));
  // A silence that lasted too long would leave this stretch at zero.
  EXPECT_GT(peak, 10000);
}

TEST_F(PlayerTest, PublishTrackOnlyWhilePublishingAndLocalAudioRuns) {
  const std::string path = Wav("one.wav", 1000);
  const struct {
    bool publish;
    bool local_started;
    bool published;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.publish) + std::to_string(c.local_started));
    publish_bytes_ = 0;
    playout_bytes_ = 0;
    player_->SetLocalAudioStarted(c.local_started);
    player_->StartPlay(Param(path, 0, c.publish));
    Run(600);
    // Music is heard locally in all four cases, whether or not it is published.
    EXPECT_GT(playout_bytes_, 400 * kBytesPerMs);
    if (c.published) {
      EXPECT_NEAR(publish_bytes_, playout_bytes_, 3840);
    } else {
      EXPECT_EQ(publish_bytes_, 0);
    }
    player_->Stop();
    Sync();
  }
}

TEST_F(PlayerTest, OpenFailureIsReportedAsAStartError) {
  const std::string text = Path("notes.txt");
  ASSERT_TRUE(test::WriteFile(text, std::string(2048, 't')));
  // The file inside the "concat:" path exists, so what makes it fail is that the reader takes
  // neither that form nor ftp. The text file is readable and fails later, when no audio format is
  // recognized.
  for (const std::string& path : {Path("missing.mp3"), text, "concat:" + Wav("a.wav", 200) + "|" + Path("a.wav"),
                                  std::string("ftp://127.0.0.1/a.mp3")}) {
    SCOPED_TRACE(path);
    events_->Clear();
    notes_ = std::make_shared<NoteRecorder>(&clock_);
    player_->SetNotifyCallback(kId, notes_);
    player_->StartPlay(Param(path));
    Run(300);
    const auto all = notes_->All();
    // A failed open gives one start note with the error and no end note.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, Note::kStart);
    EXPECT_EQ(all[0].a, -4001);
    EXPECT_EQ(all[0].reason, "audio_reader open failed!");
    const auto errors = events_->WithCode(AudioBGMPlayer::kEventPlayError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "audio|Event|local|AudioBGM: play error [msg:StartInternal failed reason:audio_reader open failed! "
              "err:-4001]");
    EXPECT_TRUE(events_->WithCode(AudioBGMPlayer::kEventStartMix).empty());
    // The state stays kPlaying after a failed open, and the next StartPlay works without a Stop in
    // between.
    EXPECT_EQ(player_->state(), AudioBGMPlayer::kPlaying);
    EXPECT_EQ(playout_bytes_, 0);
  }
}

TEST_F(PlayerTest, DecodeErrorMidFileEndsWithItsCodeThenTheNormalEnd) {
  const std::string path = Path("broken.m4a");
  ASSERT_TRUE(testing::EncodeToneFile(path, "mp4", "aac", 48000, 2, 2000));
  std::string data = test::ReadFile(path);
  const size_t mdat = data.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Damage the coded audio from a little way in, leaving the index intact.
  for (size_t i = mdat + 8000; i < mdat + 30000 && i < data.size(); ++i) data[i] = static_cast<char>(0xFF);
  ASSERT_TRUE(test::WriteFile(path, data));
  player_->StartPlay(Param(path));
  ASSERT_TRUE(RunToEnd(4000));
  const auto ends = notes_->Of(Note::kEnd);
  // The error comes first with its negative code, then the end with code 0 that RunToEnd waits
  // for.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_LT(ends[0].a, 0);
  EXPECT_FALSE(ends[0].reason.empty());
  EXPECT_EQ(ends[1].a, 0);
  const auto errors = events_->WithCode(AudioBGMPlayer::kEventPlayError);
  // The reader repeats its error on a further Decode; the player must still raise a single event.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("[msg:decode error code reason:"), std::string::npos);
}

TEST_F(PlayerTest, PlaysMusicFromALoopbackHttpsServer) {
  ASSERT_TRUE(testing::EncodeToneFile(Path("tone.mp3"), "mp3", "libmp3lame", 48000, 2, 1000));
  const std::string mp3 = test::ReadFile(Path("tone.mp3"));
  test::FakeHttpsServer server;
  server.Route("/tone.mp3", [mp3](const test::FakeHttpsRequest&) {
    test::FakeHttpsResponse response;
    response.body = mp3;
    return response;
  });
  ASSERT_TRUE(server.Start(home_.root()));
  // The reader verifies the server's certificate, so the server's CA has to be in place before
  // StartPlay opens the URL.
  AudioFileReaderFFmpeg::SetTrustedCaFile(server.ca_file());
  player_->StartPlay(Param(server.Url("/tone.mp3")));
  const bool ended = RunToEnd(3000);
  // The setting is shared by the whole process. It is reset before the assertion, which would
  // leave the test on failure.
  AudioFileReaderFFmpeg::SetTrustedCaFile("");
  ASSERT_TRUE(ended);
  EXPECT_EQ(notes_->Of(Note::kStart).front().a, 0);
  // MP3 is coded in frames of 1152 samples, 24 ms at 48000 Hz, so the decoded length need not be
  // exactly 1000 ms.
  EXPECT_NEAR(playout_bytes_, 1000 * kBytesPerMs, 60 * kBytesPerMs);
  server.Stop();
}

TEST(PlayerLifecycleTest, CallsBeforeInitializeOrAfterTeardownDoNothing) {
  test::LogCapture log;
  auto player = AudioBGMPlayer::Create();
  player->StartPlay(AudioBGMParam{});
  EXPECT_TRUE(log.Has(4, "AudioEngine : AudioBGMPlayer Not Initialize!!"));
  player->Initialize();
  ASSERT_TRUE(test::SyncLoop(*player->loop()));
  // Held past Uninitialize, so the old track can still be asked for its volume below.
  auto playout = player->GetPlayoutTrack();
  ASSERT_NE(playout, nullptr);
  player->Uninitialize();
  EXPECT_EQ(player->loop(), nullptr);
  EXPECT_EQ(player->GetPlayoutTrack(), nullptr);
  // Volumes after the teardown find no track and touch nothing.
  player->SetPlayoutVolume(50);
  EXPECT_EQ(playout->GetVolume(), 100);
}

}  // namespace audio_bgm_player_test
}  // namespace zomirel::audio

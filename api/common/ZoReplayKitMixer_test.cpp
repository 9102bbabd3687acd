/*
 * Checks the block queue alone, then the mixer that is built on it. Inputs are made by Pcm, mostly
 * one constant value over exactly one 2048-byte block, so that a wrong mix, a lost block or a
 * wrong stamp shows in the samples or the time of the output. Times are written as byte offsets,
 * through At for the queue and Start for the mixer, whose time line begins at 10 s in the fixture.
 * The fake clock drives both the silence timer and the arrival gaps, so no test waits for real
 * time. The arrival tick is shared by the mixers, hence the reset before and after each fixture
 * test.
 */
#include "api/common/ZoReplayKitMixer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"

namespace zomirel::api {
namespace zo_replay_kit_mixer_test {

using platform::MediaTime;

// 16-bit PCM bytes as a sample buffer; `bigEndian` flags the format only.
std::shared_ptr<platform::SampleBuffer> Pcm(const std::vector<int16_t>& samples, MediaTime pts, uint32_t channels = 1,
                                            double rate = 44100, bool bigEndian = false) {
  platform::AudioStreamBasicDescription asbd = ZoReplayKitMixer::OutputDescription();
  asbd.sample_rate = rate;
  asbd.channels_per_frame = channels;
  // Packed 16-bit samples: a stereo frame takes 4 bytes and a mono frame 2.
  asbd.bytes_per_frame = asbd.bytes_per_packet = 2 * channels;
  if (bigEndian) asbd.format_flags |= platform::kAudioFormatFlagIsBigEndian;
  platform::SampleTimingInfo timing;
  timing.presentation_time = pts;
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return platform::SampleBuffer::CreateWithBlockBuffer(platform::BlockBuffer::CreateOwning(std::move(bytes)),
                                                       platform::FormatDescription::CreateForAudio(asbd), timing);
}

std::vector<int16_t> Filled(size_t count, int16_t value) { return std::vector<int16_t>(count, value); }

std::vector<int16_t> Samples(const platform::SampleBuffer& sample) {
  const auto& block = sample.GetDataBuffer();
  std::vector<int16_t> out(block->DataLength() / 2);
  std::memcpy(out.data(), block->Data(), out.size() * 2);
  return out;
}

// Mono 16-bit audio at 44100 Hz is 88200 bytes a second, so with that time scale a byte offset is
// itself a time: At(2048) is 1024 samples, about 23.2 ms.
MediaTime At(int64_t bytes) { return MediaTime::Make(bytes, 88200); }

TEST(ZoAudioBufferQueueTest, KeepsTheFirstChannelOfStereoAndSwapsBigEndian) {
  ZoAudioBufferQueue queue(ZoReplayKitMixer::OutputDescription());
  std::vector<int16_t> stereo;
  // The left channel counts up and the right stays at -1, so a sample taken from the wrong channel
  // breaks the comparison below.
  for (int i = 0; i < 1024; ++i) {
    stereo.push_back(static_cast<int16_t>(i));
    stereo.push_back(-1);
  }
  queue.push(Pcm(stereo, At(0), 2));
  ASSERT_EQ(queue.count(), 1u) << "4096 stereo bytes are 2048 mono bytes: one block";
  EXPECT_EQ(queue.pendingBytes(), 0u);
  auto block = queue.pop();
  ASSERT_EQ(block->byteSize(), 2048u);
  const auto* left = reinterpret_cast<const int16_t*>(block->data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(left[i], i) << "sample " << i;

  // The samples are stored in host order and only labelled big-endian, so the queue's swap turns
  // 0x0102 into 0x0201.
  queue.push(Pcm(Filled(1024, 0x0102), At(0), 1, 44100, true));
  ASSERT_EQ(queue.count(), 1u);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(queue.pop()->data())[0], 0x0201);

  queue.push(Pcm(Filled(1024, 7), At(0), 1, 48000));
  EXPECT_EQ(queue.count(), 0u) << "another sample rate is skipped";
  EXPECT_EQ(queue.pendingBytes(), 0u);
}

TEST(ZoAudioBufferQueueTest, ABlockSpanningChunksTakesTheLastChunksTime) {
  ZoAudioBufferQueue queue(ZoReplayKitMixer::OutputDescription());
  // Three chunks of 1000 bytes each: the block needs 2048, so it takes 48 bytes of the third chunk
  // and gets that chunk's time. The other 952 bytes stay pending, and their time moves on from
  // 2000 to 2048.
  for (int64_t start : {0, 1000, 2000}) queue.push(Pcm(Filled(500, 1), At(start)));
  ASSERT_EQ(queue.count(), 1u);
  EXPECT_EQ(CompareMediaTime(queue.pop()->time(), At(2000)), 0);
  ASSERT_EQ(queue.pendingBytes(), 952u);
  ASSERT_EQ(queue.timeRanges().size(), 1u);
  EXPECT_EQ(queue.timeRanges().front().length, 952u);
  EXPECT_EQ(CompareMediaTime(queue.timeRanges().front().time, At(2048)), 0) << "advanced by 48/88200 s";

  // A block inside one chunk: the chunk's time advanced by what was taken.
  queue.clear();
  // 2148 samples are 4296 bytes: two whole blocks, with 200 bytes left over.
  queue.push(Pcm(Filled(2048 + 100, 1), MediaTime::Make(5, 1)));
  ASSERT_EQ(queue.count(), 2u);
  EXPECT_EQ(CompareMediaTime(queue.pop()->time(), MediaTime::Make(5, 1)), 0);
  EXPECT_EQ(CompareMediaTime(queue.pop()->time(), AddMediaTime(MediaTime::Make(5, 1), 2048, 88200)), 0);
}

class ReplayKitMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZoReplayKitMixer::ResetArrivalTickForTesting();
    mixer_->setStartTime(MediaTime::Make(10, 1));
  }
  void TearDown() override { ZoReplayKitMixer::ResetArrivalTickForTesting(); }
  // 1024 samples fill one block exactly, so a call leaves no partial block behind to blur the next
  // check.
  std::shared_ptr<platform::SampleBuffer> Mix(int16_t value, MediaTime pts, uint64_t type) {
    return mixer_->newSampleByMix(Pcm(Filled(1024, value), pts), type);
  }
  MediaTime Start(int64_t bytes) { return AddMediaTime(MediaTime::Make(10, 1), bytes, 88200); }

  // Declared before the mixer, so the fake clock is there before the mixer is created and outlives
  // it.
  test::FakeClock clock_;
  std::shared_ptr<ZoReplayKitMixer> mixer_ = ZoReplayKitMixer::Create();
};

TEST_F(ReplayKitMixerTest, NothingBeforeTheStartTimeAndOnlyTheFirstStartCounts) {
  auto fresh = ZoReplayKitMixer::Create();
  EXPECT_EQ(fresh->newSampleByMix(Pcm(Filled(1024, 1), At(0)), 1), nullptr);
  fresh->setStartTime(MediaTime::Make(3, 1));
  fresh->setStartTime(MediaTime::Make(9, 1));
  EXPECT_EQ(CompareMediaTime(fresh->startTime(), MediaTime::Make(3, 1)), 0);
}

TEST_F(ReplayKitMixerTest, MicrophonePlusHalfTheApplicationOnAContinuousTimeLine) {
  // One input alone goes out unchanged.
  auto out = Mix(1000, Start(0), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Samples(*out), Filled(1024, 1000));
  EXPECT_EQ(CompareMediaTime(out->GetPresentationTimeStamp(), Start(0)), 0);
  const auto* desc = out->GetFormatDescription()->GetStreamBasicDescription();
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->sample_rate, 44100);
  EXPECT_EQ(desc->channels_per_frame, 1u);
  EXPECT_EQ(CompareMediaTime(out->GetDuration(), MediaTime::Make(1, 44100)), 0);

  // Both inputs: the microphone block with half the application block added.
  EXPECT_EQ(Mix(1000, Start(0), ZoReplayKitMixer::kTypeApplication), nullptr) << "waits for the microphone";
  // The microphone's 100 plus half of the waiting application block's 1000 gives 600.
  out = Mix(100, Start(2048), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Samples(*out), Filled(1024, 600));
  EXPECT_EQ(CompareMediaTime(out->GetPresentationTimeStamp(), Start(2048)), 0)
      << "each output starts where the last one ended";
  EXPECT_EQ(CompareMediaTime(mixer_->lastSendTime(), Start(4096)), 0);
}

TEST_F(ReplayKitMixerTest, ApplicationBlocksBeforeTheStartTimeAreDropped) {
  // 4096 bytes make two blocks, the first stamped one block before the start and the second
  // exactly at it. Only the second is left to go out.
  auto out = mixer_->newSampleByMix(Pcm(Filled(2048, 5), AddMediaTime(Start(0), -2048, 88200)),
                                    ZoReplayKitMixer::kTypeApplication);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetDataBuffer()->DataLength(), 2048u) << "the block stamped before the start went";
}

TEST_F(ReplayKitMixerTest, AfterApplicationAudioTheMicrophoneWaitsForFiftyBlocks) {
  // With no microphone heard yet, application audio goes out at once. It also marks the
  // application as seen, which is what makes the microphone wait from here on.
  ASSERT_NE(Mix(1, Start(0), ZoReplayKitMixer::kTypeApplication), nullptr);
  for (int i = 0; i < 49; ++i) {
    ASSERT_EQ(Mix(2, Start(2048 * (i + 1)), 1), nullptr) << "microphone block " << i;
  }
  auto out = Mix(2, Start(2048 * 50), 1);
  ASSERT_NE(out, nullptr) << "the fiftieth block lets the microphone out alone";
  // The held blocks leave together in one buffer rather than one for each call.
  EXPECT_EQ(out->GetDataBuffer()->DataLength(), 2048u * 50);
}

TEST_F(ReplayKitMixerTest, ApplicationTimeGoingBackEmptiesItsQueueAndDropsTheBuffer) {
  ASSERT_NE(Mix(1, Start(0), 1), nullptr);
  // The microphone was seen: application blocks wait for it.
  EXPECT_EQ(Mix(1000, Start(4096), ZoReplayKitMixer::kTypeApplication), nullptr);
  EXPECT_EQ(Mix(1000, Start(2048), ZoReplayKitMixer::kTypeApplication), nullptr) << "time went back";
  // Had the application block survived, the samples would be 100 + 500 = 600 instead of 100.
  auto out = Mix(100, Start(2048), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Samples(*out), Filled(1024, 100)) << "the queued application block went with the restart";
}

TEST_F(ReplayKitMixerTest, MixingClampsAndTruncates) {
  // 30000 + 5000 would be 35000 and is clamped to 32767. Half of 3 is 1.5, so 100 becomes 101.5
  // and is cut to 101, while -101.5 is cut to -101: truncation goes toward zero, not down.
  struct Case {
    int16_t destination, source, expected;
  } cases[] = {{30000, 10000, 32767}, {-30000, -10000, -32768}, {100, 3, 101}, {-100, -3, -101}, {0, 0, 0}};
  for (const Case& c : cases) {
    int16_t d[2] = {c.destination, c.destination};
    const int16_t s[2] = {c.source, c.source};
    ZoReplayKitMixer::mixAudioInternal(d, s, 4);
    EXPECT_EQ(d[0], c.expected) << c.destination << " + " << c.source << " / 2";
    EXPECT_EQ(d[1], c.expected);
  }
  int16_t untouched = 5;
  const int16_t source = 100;
  // The length is in bytes, and a single byte holds no whole 16-bit sample.
  ZoReplayKitMixer::mixAudioInternal(&untouched, &source, 1);
  EXPECT_EQ(untouched, 5) << "below one sample";
}

TEST_F(ReplayKitMixerTest, SilenceWhilePausedAndTheGapFilledAfterResume) {
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::SampleBuffer>> silence;
  // The block runs on the timer's queue, so the vector is guarded by a mutex. It refers to locals
  // of this test, so the pause has to end before they go.
  mixer_->pause([&](const std::shared_ptr<platform::SampleBuffer>& s) {
    std::lock_guard<std::mutex> lock(mutex);
    silence.push_back(s);
  });
  auto global = platform::DispatchQueue::GetGlobalQueue(0);
  // Waits out the tick that the pause fires at once, before the clock is moved.
  global->Sync([] {});
  for (int i = 0; i < 43; ++i) {
    // One interval at a time, with the queue drained after each step, so that a tick has run
    // before the next falls due.
    clock_.SetMonotonicNanos(clock_.MonotonicNanos() + ZoReplayKitMixer::kSilenceIntervalNs);
    global->Sync([] {});
  }
  EXPECT_TRUE(mixer_->isPaused());
  EXPECT_EQ(Mix(1, Start(0), 1), nullptr) << "input is not taken while paused";
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(silence.size(), 44u) << "one at once, then one every 1024/44100 s";
    for (size_t i = 0; i < silence.size(); ++i) {
      EXPECT_EQ(Samples(*silence[i]), Filled(1024, 0));
      EXPECT_EQ(CompareMediaTime(silence[i]->GetPresentationTimeStamp(), Start(2048 * static_cast<int64_t>(i))), 0);
    }
  }
  mixer_->resume();
  // Lets a tick that is already under way finish, so the send time read next is final.
  global->Sync([] {});
  const MediaTime sent = mixer_->lastSendTime();
  clock_.SetMonotonicNanos(clock_.MonotonicNanos() + ZoReplayKitMixer::kSilenceIntervalNs);
  global->Sync([] {});
  EXPECT_EQ(CompareMediaTime(mixer_->lastSendTime(), sent), 0) << "no tick after resume";

  // The first block after resume is stamped 1 s after the send time.
  auto out = mixer_->newSampleByMix(Pcm(Filled(1024, 9), AddMediaTime(sent, 1, 1)), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CompareMediaTime(out->GetPresentationTimeStamp(), sent), 0);
  const auto samples = Samples(*out);
  // A gap of 1 s is 88200 bytes, in which 43 whole blocks (88064 bytes) fit. The remaining 136
  // bytes are not filled.
  ASSERT_EQ(samples.size() * 2, 88064u + 2048u) << "43 blocks of silence before its own samples";
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 44032), Filled(44032, 0));
  EXPECT_EQ(std::vector<int16_t>(samples.begin() + 44032, samples.end()), Filled(1024, 9));
  // Only the first buffer after the pause fills a gap.
  out = mixer_->newSampleByMix(Pcm(Filled(1024, 9), AddMediaTime(sent, 5, 1)), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetDataBuffer()->DataLength(), 2048u);
}

TEST_F(ReplayKitMixerTest, DeltaTimeTracksArrivalGapsAndReadsZeroWhenLarge) {
  // The setter stores what it is given and the limit is applied on reading. It excludes 3000
  // itself and looks at the size only, so a small negative value comes back as it is.
  struct Case {
    int64_t stored, read;
  } cases[] = {{3500, 0}, {-3500, 0}, {3000, 0}, {2999, 2999}, {-250, -250}};
  for (const Case& c : cases) {
    mixer_->setDeltaTime(c.stored);
    EXPECT_EQ(mixer_->deltaTime(), c.read) << c.stored;
  }
  mixer_->setDeltaTime(0);
  Mix(1, Start(0), ZoReplayKitMixer::kTypeApplication);
  clock_.AdvanceMs(300);
  Mix(1, Start(2048), ZoReplayKitMixer::kTypeApplication);
  EXPECT_EQ(mixer_->deltaTime(), 300);
  // 320 differs from the stored 300 by only 20 ms, so the stored value does not follow it.
  clock_.AdvanceMs(320);
  Mix(1, Start(4096), ZoReplayKitMixer::kTypeApplication);
  EXPECT_EQ(mixer_->deltaTime(), 300) << "within 50 ms of the last: kept";
  clock_.AdvanceMs(1000);
  Mix(1, Start(6144), ZoReplayKitMixer::kTypeApplication);
  EXPECT_EQ(mixer_->deltaTime(), 300) << "gaps of 1 s and more are not measured";
}

}  // namespace zo_replay_kit_mixer_test
}  // namespace zomirel::api

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/LiveAudioJitterBuffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <random>
#include <algorithm>
#include <atomic>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace live_audio_jitter_buffer_test {

using Bytes = std::vector<uint8_t>;

// The media pipeline's adapter turns the buffer's notices into numbered
// events: first frame 2026, loading began 2024, loading ended 2025.
class PipelineAdapterFake : public QumoRemoteAudioEventCallback {
 public:
  void OnFirstAudioFrame(const std::string& user_id) override { Add(2026, user_id); }
  void OnLoadingBegin(const std::string& user_id) override { Add(2024, user_id); }
  void OnLoadingEnd(const std::string& user_id) override { Add(2025, user_id); }
  void OnNackList(const std::string&, const std::vector<uint16_t>&) override { ++nack_lists; }
  void Add(int code, const std::string& user_id) {
    codes.push_back(code);
    users.push_back(user_id);
  }
  std::vector<int> codes;
  std::vector<std::string> users;
  int nack_lists = 0;
};

class StatisticsFake : public RemoteAudioStatistics {
 public:
  void GetLossRates(int32_t* loss, int32_t* residual, uint32_t* dropped) override {
    *loss = 0;
    *residual = 0;
    *dropped = 0;
  }
  void SetBlockThreshold(int32_t ms) override { block_threshold = ms; }
  void AddValue10205(int32_t n) override { dropped += n; }
  void AddCounter10300() override { ++speed_ups; }
  void AddCounter10301() override { ++underruns; }
  void MarkBlockBegin(uint64_t) override { ++block_begins; }
  void MarkBlockEnd(uint64_t) override { ++block_ends; }
  void AddReceivedPacket(const AudioFrame&) override { ++received; }
  void SetSampleRate(int32_t rate) override { sample_rate = rate; }
  void SetValue10109(int32_t target) override { targets.push_back(target); }
  int32_t block_threshold = -1;
  int32_t dropped = 0;
  int32_t speed_ups = 0;
  int32_t underruns = 0;
  int32_t block_begins = 0;
  int32_t block_ends = 0;
  int32_t received = 0;
  int32_t sample_rate = 0;
  std::vector<int32_t> targets;
};

class DataCallbackFake : public QumoRemoteAudioStreamDataCallback {
 public:
  void OnRemoteAudioStreamData(AudioFrame& frame, const std::string& user_id) override {
    ++calls;
    last_bytes = frame.data_size;
    last_user = user_id;
  }
  int calls = 0;
  int32_t last_bytes = 0;
  std::string last_user;
};

// 20 ms Opus packets of a 48 kHz stereo tone, encoded once for all tests.
const std::vector<Bytes>& OpusPackets() {
  static const std::vector<Bytes> packets = [] {
    constexpr int32_t kRate = 48000, kChannels = 2, kSamples = 960, kFrames = 100;
    int err = 0;
    ::OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
    const auto pcm = test::SineS16(kRate, kChannels, 440.0, 8000, kSamples * kFrames);
    std::vector<Bytes> out;
    for (int f = 0; f < kFrames; ++f) {
      Bytes packet(4000);
      const int n = opus_encode(enc, pcm.data() + static_cast<size_t>(f) * kSamples * kChannels, kSamples,
                                packet.data(), 4000);
      packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
      out.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return packets;
}

class LiveAudioJitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_shared<PipelineAdapterFake>();
    stats_ = std::make_shared<StatisticsFake>();
    buffer_.SetUserId("alice");
    buffer_.SetEventCallback(adapter_);
    buffer_.SetStatistics(stats_);
  }

  std::unique_ptr<AudioFrame> OpusFrame() {
    const Bytes& payload = OpusPackets()[static_cast<size_t>(next_) % OpusPackets().size()];
    auto frame = std::make_unique<AudioFrame>();
    frame->AppendData(payload.data(), static_cast<int32_t>(payload.size()));
    frame->codec_format = kAudioCodecOpus;
    frame->sample_rate = 48000;
    frame->channels = 2;
    frame->timestamp_ms = 1000 + 20 * static_cast<uint32_t>(next_);
    frame->seq_number = static_cast<uint16_t>(next_);
    ++next_;
    return frame;
  }

  // `count` frames, the clock moving `gap_ms` before each.
  void Push(int count, int64_t gap_ms = 0) {
    for (int i = 0; i < count; ++i) {
      clock_.AdvanceMs(gap_ms);
      ASSERT_GT(buffer_.InputPacket(OpusFrame()), 0);
    }
  }

  int32_t Pull(int32_t ms, int64_t advance_ms = 0) {
    clock_.AdvanceMs(advance_ms);
    out_.frame_size_ms = ms;
    return buffer_.GetAudioFrame(out_, nullptr);
  }

  uint32_t CacheMs() {
    uint32_t decoded = 0, inserted = 0, buffered = 0, target = 0;
    buffer_.GetJitterInfo(&decoded, &inserted, &buffered, &target);
    return buffered;
  }

  test::FakeClock clock_;
  LiveAudioJitterBuffer buffer_;
  std::shared_ptr<PipelineAdapterFake> adapter_;
  std::shared_ptr<StatisticsFake> stats_;
  AudioFrame out_;
  int next_ = 0;
};

TEST_F(LiveAudioJitterBufferTest, DefaultsAndCacheParameters) {
  EXPECT_EQ(buffer_.target_cache_ms(), 5000);
  EXPECT_EQ(buffer_.min_cache_ms(), 1000);
  EXPECT_EQ(buffer_.max_cache_ms(), 5000);
  EXPECT_EQ(stats_->block_threshold, 800);
  struct Case {
    AudioCacheParams in;
    int32_t target, min, max;
  } cases[] = {
      {{false, 300, 300, 300}, 300, 300, 300},
      {{false, 9000, 2000, 4000}, 4000, 2000, 4000},
      {{false, 10, 50, 30}, 100, 100, 100},     // minimum at least 100
      {{false, 2500, 4000, 2000}, 2000, 2000, 2000},  // the smaller is the minimum
  };
  for (const auto& c : cases) {
    buffer_.SetCacheParams(c.in);
    EXPECT_EQ(buffer_.min_cache_ms(), c.min);
    EXPECT_EQ(buffer_.max_cache_ms(), c.max);
    EXPECT_EQ(buffer_.target_cache_ms(), c.target);
  }
}

TEST_F(LiveAudioJitterBufferTest, BadInputIsRefusedAndReleased) {
  EXPECT_EQ(buffer_.InputPacket(nullptr), 0);
  EXPECT_EQ(buffer_.InputPacket(std::make_unique<AudioFrame>()), 0);
  auto unknown = OpusFrame();
  unknown->codec_format = 77;  // no decoder for it
  EXPECT_EQ(buffer_.InputPacket(std::move(unknown)), 0);
  auto config = OpusFrame();
  config->packet_type = 1;
  EXPECT_EQ(buffer_.InputPacket(std::move(config)), 0);
  EXPECT_EQ(buffer_.queued_frames(), 0u);
  EXPECT_EQ(stats_->received, 0);
  out_.frame_size_ms = 0;
  EXPECT_EQ(buffer_.GetAudioFrame(out_, nullptr), 0);
  // Nothing queued and nothing played yet: an empty pull.
  EXPECT_EQ(Pull(20), 0);
}

TEST_F(LiveAudioJitterBufferTest, PullDeliversPcmThroughBothCallbacks) {
  auto data = std::make_shared<DataCallbackFake>();
  buffer_.SetRemoteStreamDataCallback(data);
  Push(10, 20);
  int frame_callbacks = 0;
  out_.frame_size_ms = 20;
  const int32_t got = buffer_.GetAudioFrame(out_, [&](AudioFrame& f) {
    ++frame_callbacks;
    EXPECT_EQ(f.data_size, 3840);
  });
  EXPECT_EQ(got, 3840);
  EXPECT_EQ(out_.sample_rate, 48000);
  EXPECT_EQ(out_.channels, 2);
  EXPECT_EQ(out_.samples_per_channel, 960);
  EXPECT_EQ(frame_callbacks, 1);
  EXPECT_EQ(data->calls, 1);
  EXPECT_EQ(data->last_bytes, 3840);
  EXPECT_EQ(data->last_user, "alice");
  EXPECT_EQ(stats_->received, 10);
  EXPECT_EQ(stats_->sample_rate, 48000);

  // The play timestamp runs 40 ms behind the last frame decoded.
  uint32_t decoded = 0, inserted = 0, buffered = 0, target = 7;
  buffer_.GetJitterInfo(&decoded, &inserted, &buffered, &target);
  EXPECT_EQ(inserted, 1000u + 20 * 9);
  EXPECT_EQ(out_.timestamp_ms, decoded);
  EXPECT_GE(decoded, 1000u - 40);
  EXPECT_LT(decoded, inserted);
  EXPECT_EQ(buffered, 20u * static_cast<uint32_t>(buffer_.queued_frames()));
  EXPECT_EQ(target, 0u);

  // The PCM is the tone, not silence.
  int32_t peak = 0;
  for (int p = 0; p < 5; ++p) {
    ASSERT_EQ(Pull(10, 10), 1920);
    const auto* s = reinterpret_cast<const int16_t*>(out_.buffer);
    for (int i = 0; i < 960; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(s[i])));
  }
  EXPECT_GT(peak, 4000);

  // An absurd pull size gets at most what the output ring holds.
  Push(40, 0);
  EXPECT_EQ(Pull(1000000, 10), 51200);
}

TEST_F(LiveAudioJitterBufferTest, VolumeMuteAndLevelApplyOnTheWayOut) {
  Push(20, 20);
  buffer_.EnableVolumeEvaluation(true);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Pull(20, 20), 3840);
  EXPECT_GT(buffer_.GetVolumeLevel(), 0);
  buffer_.SetVolume(200);
  EXPECT_EQ(buffer_.GetVolume(), 150);
  buffer_.MuteAudio(true);
  ASSERT_EQ(Pull(20, 20), 3840);
  const auto* s = reinterpret_cast<const int16_t*>(out_.buffer);
  for (int i = 0; i < 1920; ++i) ASSERT_EQ(s[i], 0);
  EXPECT_EQ(buffer_.GetVolumeLevel(), 0);
  buffer_.MuteAudio(false);
  buffer_.SetVolume(0);
  ASSERT_EQ(Pull(20, 20), 3840);
  for (int i = 0; i < 1920; ++i) ASSERT_EQ(reinterpret_cast<const int16_t*>(out_.buffer)[i], 0);
}

// A caller asking for its own rate and channels gets them from the output
// track; the callbacks see the same converted frame.
TEST_F(LiveAudioJitterBufferTest, PcmComesOutInTheCallersFormat) {
  struct Case {
    int32_t rate;
    int32_t channels;
  };
  auto data = std::make_shared<DataCallbackFake>();
  buffer_.SetRemoteStreamDataCallback(data);
  Push(60, 20);
  for (const Case c : {Case{16000, 1}, Case{48000, 1}, Case{32000, 2}}) {
    size_t total = 0;
    int32_t peak = 0;
    for (int p = 0; p < 10; ++p) {
      out_.sample_rate = c.rate;
      out_.channels = c.channels;
      int32_t seen_rate = 0;
      out_.frame_size_ms = 20;
      clock_.AdvanceMs(20);
      const int32_t got = buffer_.GetAudioFrame(out_, [&](AudioFrame& f) { seen_rate = f.sample_rate; });
      ASSERT_GT(got, 0) << c.rate;
      EXPECT_EQ(out_.sample_rate, c.rate);
      EXPECT_EQ(out_.channels, c.channels);
      EXPECT_EQ(out_.bits, 16);
      EXPECT_EQ(out_.samples_per_channel * c.channels * 2, got);
      EXPECT_EQ(seen_rate, c.rate);
      EXPECT_EQ(data->last_bytes, got);
      total += static_cast<size_t>(got);
      const auto* s = reinterpret_cast<const int16_t*>(out_.buffer);
      for (int32_t i = 0; i < got / 2; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(s[i])));
    }
    // 200 ms in the caller's format, give or take the converter's delay.
    const double want = 0.2 * c.rate * c.channels * 2;
    EXPECT_NEAR(static_cast<double>(total), want, want * 0.05) << c.rate << "/" << c.channels;
    EXPECT_GT(peak, 2000) << c.rate;  // the tone, not silence
  }
}

TEST_F(LiveAudioJitterBufferTest, DefaultCacheSpeedsUpAbove5500AndStopsAtTarget) {
  // 290 frames queued before the first pull count 1024 samples each until a
  // frame is decoded: 6186 ms, above 5000 + 500.
  Push(290, 20);
  EXPECT_GT(CacheMs(), 5500u);
  ASSERT_GT(Pull(20, 20), 0);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.02f);
  EXPECT_EQ(stats_->speed_ups, 1);

  // Played 2 % faster: with frames arriving in real time, 4 s of output
  // take about 4.08 s of frames.
  const size_t before = buffer_.queued_frames();
  for (int i = 0; i < 200; ++i) {
    Push(1, 0);
    ASSERT_EQ(Pull(10, 10), 1920);
    ASSERT_EQ(Pull(10, 10), 1920);
  }
  const double consumed_ms = 20.0 * static_cast<double>(before + 200 - buffer_.queued_frames());
  EXPECT_NEAR(consumed_ms / 4000.0, 1.02, 0.01);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.02f);

  // Above the target it stays fast; at or below it returns to normal.
  while (CacheMs() > 5000) {
    EXPECT_FLOAT_EQ(buffer_.speed(), 1.02f) << CacheMs();
    ASSERT_EQ(Pull(10, 10), 1920);
  }
  ASSERT_EQ(Pull(10, 10), 1920);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.0f);
  EXPECT_EQ(stats_->speed_ups, 1);
}

TEST_F(LiveAudioJitterBufferTest, FixedSmallCacheSpeedsUpAbove800) {
  buffer_.SetCacheParams({false, 300, 300, 300});
  Push(5, 20);
  ASSERT_GT(Pull(20, 20), 0);  // decoded: 20 ms frames from here on
  auto top_up = [&](size_t frames) { Push(static_cast<int>(frames - buffer_.queued_frames()), 0); };
  top_up(40);  // 800 ms when the next pull starts: not above 800
  ASSERT_GT(Pull(10, 10), 0);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.0f);
  top_up(41);  // 820 ms
  ASSERT_GT(Pull(10, 10), 0);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.1f);
  EXPECT_EQ(stats_->speed_ups, 1);

  while (CacheMs() > 300) {
    EXPECT_FLOAT_EQ(buffer_.speed(), 1.1f) << CacheMs();
    ASSERT_GT(Pull(10, 10), 0);
  }
  ASSERT_GT(Pull(10, 10), 0);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.0f);
}

TEST_F(LiveAudioJitterBufferTest, StallFiresLoadingEventsAndWidensTheSpeedUpLimit) {
  Push(10, 20);
  ASSERT_GT(Pull(20, 20), 0);
  EXPECT_EQ(adapter_->codes, std::vector<int>{2026});
  EXPECT_EQ(adapter_->users, std::vector<std::string>{"alice"});
  // Play the cache out, then stay empty for more than 800 ms.
  int pulls = 0;
  while (buffer_.loading_state() == LiveAudioJitterBuffer::kPlaying && pulls++ < 200) Pull(10, 10);
  EXPECT_EQ(buffer_.loading_state(), LiveAudioJitterBuffer::kLoading);
  EXPECT_EQ(adapter_->codes, (std::vector<int>{2026, 2024}));
  EXPECT_EQ(stats_->block_begins, 1);
  EXPECT_GT(stats_->underruns, 0);
  EXPECT_EQ(Pull(10, 10), 0);
  EXPECT_EQ(adapter_->codes.size(), 2u);

  Push(1, 10);
  EXPECT_GT(Pull(10, 10), 0);
  EXPECT_EQ(adapter_->codes, (std::vector<int>{2026, 2024, 2025}));
  EXPECT_EQ(stats_->block_ends, 1);
  EXPECT_EQ(buffer_.stall_count(), 1);

  // One stall: the limit above the maximum is 1000 ms, so 5800 ms of cache
  // is played at normal speed and 6100 ms is not.
  Push(289, 0);  // 290 queued, 5800 ms
  ASSERT_GT(Pull(10, 10), 0);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.0f) << CacheMs();
  Push(16, 0);
  ASSERT_GT(Pull(10, 10), 0);
  EXPECT_GT(CacheMs(), 6000u);
  EXPECT_FLOAT_EQ(buffer_.speed(), 1.02f);
}

TEST_F(LiveAudioJitterBufferTest, StallCountDecaysAfterTwoMinutes) {
  Push(3, 20);
  ASSERT_GT(Pull(20, 20), 0);
  for (int i = 0; i < 100 && buffer_.loading_state() != LiveAudioJitterBuffer::kLoading; ++i) Pull(10, 10);
  Push(1, 10);
  ASSERT_GT(Pull(10, 10), 0);
  ASSERT_EQ(buffer_.stall_count(), 1);
  for (int i = 0; i < 119; ++i) Pull(10, 1000);
  EXPECT_EQ(buffer_.stall_count(), 1);
  for (int i = 0; i < 3; ++i) Pull(10, 1000);
  EXPECT_EQ(buffer_.stall_count(), 0);
}

TEST_F(LiveAudioJitterBufferTest, ForcedLoadingWaitsForTheTarget) {
  buffer_.SetCacheParams({true, 1000, 1000, 5000});
  Push(3, 20);
  ASSERT_GT(Pull(20, 20), 0);
  // Empty for more than 50 ms: loading.
  for (int i = 0; i < 50 && buffer_.loading_state() != LiveAudioJitterBuffer::kLoading; ++i) Pull(10, 10);
  ASSERT_EQ(buffer_.loading_state(), LiveAudioJitterBuffer::kLoading);
  // Data below the target keeps it quiet.
  Push(40, 0);
  EXPECT_EQ(Pull(10, 10), 0);
  EXPECT_EQ(buffer_.loading_state(), LiveAudioJitterBuffer::kLoading);
  Push(15, 0);  // 55 frames: 1100 ms
  EXPECT_GT(Pull(10, 10), 0);
  EXPECT_EQ(buffer_.loading_state(), LiveAudioJitterBuffer::kPlaying);
  EXPECT_EQ(adapter_->codes, (std::vector<int>{2026, 2024, 2025}));
}

TEST_F(LiveAudioJitterBufferTest, LateArrivalsRaiseTheTargetBy1000UpToTheMaximum) {
  buffer_.SetCacheParams({false, 1000, 1000, 5000});
  // A frame every 80 ms: 60 ms later than its 20 ms duration each time.
  std::vector<int32_t> targets;
  for (int step = 0; step < 200; ++step) {
    if (step % 4 == 0) Push(1, 0);
    Pull(20, 20);
    if (targets.empty() || targets.back() != buffer_.target_cache_ms()) targets.push_back(buffer_.target_cache_ms());
  }
  EXPECT_EQ(targets, (std::vector<int32_t>{2000, 3000, 4000, 5000}));
}

TEST_F(LiveAudioJitterBufferTest, SteadyArrivalsLowerTheTargetBy500TowardsTheFloor) {
  buffer_.SetCacheParams({false, 3000, 1000, 5000});
  Push(2, 20);
  std::vector<int32_t> targets = {buffer_.target_cache_ms()};
  int64_t elapsed = 0;
  std::vector<int64_t> changed_at;
  for (int step = 0; step < 1600; ++step) {  // 32 s
    Push(1, 20);
    Pull(20, 0);
    elapsed += 20;
    if (targets.back() != buffer_.target_cache_ms()) {
      targets.push_back(buffer_.target_cache_ms());
      changed_at.push_back(elapsed);
    }
  }
  EXPECT_EQ(targets, (std::vector<int32_t>{3000, 2500, 2000, 1500}));
  // Each step after more than 10 s of calm.
  ASSERT_EQ(changed_at.size(), 3u);
  EXPECT_GT(changed_at[1] - changed_at[0], 10000);
  EXPECT_LE(changed_at[1] - changed_at[0], 10600);
}

TEST_F(LiveAudioJitterBufferTest, FramesAreDroppedWhileThePlayoutSideDoesNotPull) {
  Push(50, 20);
  ASSERT_GT(Pull(20, 20), 0);
  const size_t before = buffer_.queued_frames();
  Push(1, 150);  // pulled 150 ms ago: kept
  EXPECT_EQ(buffer_.queued_frames(), before + 1);
  Push(10, 20);  // 170 and 190 ms kept; from 210 ms on one dropped per input
  EXPECT_EQ(buffer_.queued_frames(), before + 3);
  EXPECT_EQ(stats_->dropped, 8);
  ASSERT_GT(Pull(20, 20), 0);
  const size_t resumed = buffer_.queued_frames();
  Push(5, 20);
  EXPECT_EQ(buffer_.queued_frames(), resumed + 5);
  EXPECT_EQ(stats_->dropped, 8);
}

TEST_F(LiveAudioJitterBufferTest, FrameDurationFollowsCodecAndRate) {
  EXPECT_EQ(buffer_.FrameDurationMs(kAudioCodecOpus), 20);

  // An AAC live stream at 44.1 kHz: played at its own rate, counted as 23 ms.
  const auto pcm = test::SineS16(44100, 2, 500.0, 6000, 1024 * 30);
  const auto packets = audio::testing_aac::EncodeAacPackets(44100, 2, pcm);
  ASSERT_GT(packets.size(), 20u);
  LiveAudioJitterBuffer aac;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto frame = std::make_unique<AudioFrame>();
    frame->AppendData(packets[i].data(), static_cast<int32_t>(packets[i].size()));
    frame->codec_format = kAudioCodecAac;
    frame->sample_rate = 44100;
    frame->channels = 2;
    frame->has_ulvo_header = true;
    frame->timestamp_ms = static_cast<uint32_t>(i * 23);
    clock_.AdvanceMs(23);
    ASSERT_GT(aac.InputPacket(std::move(frame)), 0);
  }
  AudioFrame out;
  out.frame_size_ms = 20;
  int32_t got = 0;
  for (int i = 0; i < 5 && got == 0; ++i) {
    clock_.AdvanceMs(20);
    got = aac.GetAudioFrame(out, nullptr);
  }
  ASSERT_GT(got, 0);
  EXPECT_EQ(out.sample_rate, 44100);
  // Once the rate is known, pulls are sized by it.
  clock_.AdvanceMs(20);
  EXPECT_EQ(aac.GetAudioFrame(out, nullptr), 882 * 2 * 2);
  EXPECT_EQ(out.sample_rate, 44100);
  EXPECT_EQ(aac.sample_rate(), 44100);
  EXPECT_EQ(aac.FrameDurationMs(kAudioCodecAac), 23);
}

// Decoded audio the buffer cannot play (5.1 AAC) is refused with the
// "audio_data invalid" line: each pull ends silent and the stream keeps its
// playable format.
TEST_F(LiveAudioJitterBufferTest, AnUnplayableDecodedFormatIsRefusedAndPullsStaySilent) {
  const auto pcm = test::SineS16(48000, 6, 500.0, 6000, 1024 * 20);
  const auto packets = audio::testing_aac::EncodeAacPackets(48000, 6, pcm);
  ASSERT_GT(packets.size(), 10u);
  LiveAudioJitterBuffer aac;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto frame = std::make_unique<AudioFrame>();
    frame->AppendData(packets[i].data(), static_cast<int32_t>(packets[i].size()));
    frame->codec_format = kAudioCodecAac;
    frame->sample_rate = 48000;
    frame->channels = 6;
    frame->has_ulvo_header = true;
    frame->timestamp_ms = static_cast<uint32_t>(i * 21);
    clock_.AdvanceMs(21);
    ASSERT_GT(aac.InputPacket(std::move(frame)), 0);
  }
  test::LogCapture log;
  AudioFrame out;
  for (int i = 0; i < 5; ++i) {
    clock_.AdvanceMs(20);
    out.frame_size_ms = 20;
    EXPECT_EQ(aac.GetAudioFrame(out, nullptr), 0);
  }
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine: audio_data invalid, samplerate[48000], channel[6]"), 5);
  EXPECT_EQ(aac.channels(), 2);
  EXPECT_EQ(aac.sample_rate(), 48000);
}

TEST_F(LiveAudioJitterBufferTest, ResetEmptiesTheCacheAndRearmsTheFirstFrame) {
  Push(10, 20);
  ASSERT_GT(Pull(20, 20), 0);
  const uint32_t oldest = 1000 + 20 * (10 - static_cast<uint32_t>(buffer_.queued_frames()));
  buffer_.ResetStatus();
  EXPECT_EQ(buffer_.queued_frames(), 0u);
  EXPECT_EQ(buffer_.loading_state(), LiveAudioJitterBuffer::kNotStarted);
  uint32_t decoded = 0;
  buffer_.GetJitterInfo(&decoded, nullptr, nullptr, nullptr);
  EXPECT_EQ(decoded, oldest);
  Push(3, 20);
  ASSERT_GT(Pull(20, 20), 0);
  EXPECT_EQ(adapter_->codes, (std::vector<int>{2026, 2026}));
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace live_audio_jitter_buffer_test {

// Garbage payloads under every codec the factory knows, mixed with real
// packets, odd packet types and pull sizes: nothing crashes, leaks or reads
// out of bounds, and what comes out is whole sample frames.
TEST(LiveAudioJitterBufferRobustnessTest, SeededGarbageAndRealPacketsMixed) {
  test::FakeClock clock;
  uint32_t state = 0x2545F491u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const int32_t codecs[] = {kAudioCodecOpus, kAudioCodecAac, kAudioCodecMp3};
  for (int32_t codec : codecs) {
    LiveAudioJitterBuffer buffer;
    for (int i = 0; i < 400; ++i) {
      auto frame = std::make_unique<AudioFrame>();
      if (codec == kAudioCodecOpus && next() % 2 == 0) {
        const Bytes& real = OpusPackets()[next() % OpusPackets().size()];
        frame->AppendData(real.data(), static_cast<int32_t>(real.size()));
      } else {
        Bytes junk(next() % 700);
        for (auto& b : junk) b = static_cast<uint8_t>(next());
        if (!junk.empty()) frame->AppendData(junk.data(), static_cast<int32_t>(junk.size()));
      }
      frame->codec_format = codec;
      frame->sample_rate = (next() % 3 == 0) ? 44100 : 48000;
      frame->channels = static_cast<int32_t>(next() % 3);
      frame->packet_type = static_cast<int32_t>(next() % 3);
      frame->has_ulvo_header = next() % 2 == 0;
      frame->timestamp_ms = static_cast<uint32_t>(i * 20);
      clock.AdvanceMs(next() % 50);
      buffer.InputPacket(std::move(frame));
      if (next() % 2 == 0) {
        AudioFrame out;
        out.frame_size_ms = static_cast<int32_t>(next() % 45);
        const int32_t got = buffer.GetAudioFrame(out, nullptr);
        ASSERT_GE(got, 0);
        if (got > 0) {
          EXPECT_EQ(got % (2 * out.channels), 0);
        }
      }
    }
  }
}

// Input on one thread, pulls on another, settings from a third.
TEST(LiveAudioJitterBufferRobustnessTest, ConcurrentInputPullAndSettings) {
  test::FakeClock clock;
  LiveAudioJitterBuffer buffer;
  auto adapter = std::make_shared<PipelineAdapterFake>();
  buffer.SetEventCallback(adapter);
  std::atomic<bool> done{false};
  std::thread input([&] {
    for (int i = 0; i < 300; ++i) {
      const Bytes& payload = OpusPackets()[static_cast<size_t>(i) % OpusPackets().size()];
      auto frame = std::make_unique<AudioFrame>();
      frame->AppendData(payload.data(), static_cast<int32_t>(payload.size()));
      frame->codec_format = kAudioCodecOpus;
      frame->sample_rate = 48000;
      frame->channels = 2;
      frame->timestamp_ms = static_cast<uint32_t>(i * 20);
      clock.AdvanceMs(10);
      buffer.InputPacket(std::move(frame));
    }
    done = true;
  });
  std::thread settings([&] {
    for (int i = 0; !done.load() && i < 100000; ++i) {
      buffer.SetVolume(i % 151);
      buffer.SetCacheParams({i % 2 == 0, 1000 + i % 500, 300, 5000});
      buffer.SetRemoteStreamDataCallback(std::weak_ptr<QumoRemoteAudioStreamDataCallback>());
      uint32_t a, b, c, d;
      buffer.GetJitterInfo(&a, &b, &c, &d);
      std::this_thread::yield();
    }
  });
  AudioFrame out;
  out.frame_size_ms = 10;
  int64_t total = 0;
  while (!done.load()) {
    total += buffer.GetAudioFrame(out, nullptr);
    std::this_thread::yield();
  }
  input.join();
  settings.join();
  EXPECT_EQ(total % 4, 0);
  // Whatever the race left queued still plays once the settings are calm.
  buffer.SetCacheParams({false, 1000, 300, 5000});
  if (buffer.queued_frames() >= 10) {
    EXPECT_EQ(buffer.GetAudioFrame(out, nullptr), 1920);
  }
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace live_audio_jitter_buffer_test {

// A minute of a live stream: frames sent every 20 ms arrive with seeded
// Gaussian jitter and a 2 s outage at 30 s; the player pulls 20 ms every
// 20 ms. Once a cushion has built up, playback is continuous except around
// the outage, which gives one loading-began and one loading-ended notice.
TEST(LiveAudioJitterBufferTraceTest, JitterAndOneOutage) {
  test::FakeClock clock;
  LiveAudioJitterBuffer buffer;
  auto adapter = std::make_shared<PipelineAdapterFake>();
  buffer.SetEventCallback(adapter);
  buffer.SetCacheParams({false, 1000, 1000, 3000});
  std::mt19937 rng(7);
  std::normal_distribution<double> jitter(0.0, 30.0);
  constexpr int kFrames = 3000;
  std::vector<int64_t> arrival(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    int64_t t = 20LL * i + static_cast<int64_t>(std::max(0.0, 60.0 + jitter(rng)));
    if (t >= 30000 && t < 32000) t = 32000;  // held back by the outage
    arrival[static_cast<size_t>(i)] = t;
  }
  std::sort(arrival.begin(), arrival.end());  // a stream arrives in order

  size_t next = 0;
  int silent_pulls_while_playing = 0, short_pulls = 0, played = 0;
  AudioFrame out;
  const int64_t start = clock.MonotonicMs();
  for (int64_t now = 0; now < 62000; now += 20) {
    clock.SetMonotonicMs(start + now);
    while (next < arrival.size() && arrival[next] <= now) {
      const Bytes& payload = OpusPackets()[next % OpusPackets().size()];
      auto frame = std::make_unique<AudioFrame>();
      frame->AppendData(payload.data(), static_cast<int32_t>(payload.size()));
      frame->codec_format = kAudioCodecOpus;
      frame->sample_rate = 48000;
      frame->channels = 2;
      frame->timestamp_ms = static_cast<uint32_t>(20 * next);
      ASSERT_GT(buffer.InputPacket(std::move(frame)), 0);
      ++next;
    }
    out.frame_size_ms = 20;
    const int32_t got = buffer.GetAudioFrame(out, nullptr);
    if (got > 0) ++played;
    const bool in_outage = now >= 29000 && now < 33500;
    // Playing starts with the first frame, without a cushion: the first
    // late frames leave gaps, and each gap adds to the cushion.
    const bool settled = now >= 2000;
    if (settled && got == 0 && !in_outage && next < arrival.size()) ++silent_pulls_while_playing;
    if (settled && got > 0 && got < 3840) ++short_pulls;
  }
  EXPECT_EQ(adapter->codes, (std::vector<int>{2026, 2024, 2025}));
  EXPECT_EQ(silent_pulls_while_playing, 0);
  EXPECT_LE(short_pulls, 3);
  // Nearly every frame sent was played (the outage is made up by arrivals
  // in a burst, then drained at 1.02).
  EXPECT_GT(played, 2800);
  EXPECT_EQ(buffer.stall_count(), 1);
}

}  // namespace
}  // namespace zomirel

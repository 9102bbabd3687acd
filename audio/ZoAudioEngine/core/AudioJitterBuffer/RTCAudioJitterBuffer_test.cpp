// The real-time jitter buffer's receive side fed with packets from the real
// Opus encoder, packager and audio FEC encoder.
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/NetworkTraceReplayer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/ReceivedFrame.h"
#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace rtc_audio_jitter_buffer_test {
using audio::testing_ulvo::Bytes;
using audio::testing_ulvo::OpusSender;

using test::ReceivedFrame;

TEST(RTCAudioJitterBufferTest, EmptyOrMissingFramesAreRefused) {
  RTCAudioJitterBuffer jb;
  EXPECT_EQ(jb.InputPacket(nullptr), 0);
  EXPECT_EQ(jb.InputPacket(std::make_unique<AudioFrame>()), 0);
  auto no_data = std::make_unique<AudioFrame>(64);
  EXPECT_EQ(jb.InputPacket(std::move(no_data)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 0u);
}

TEST(RTCAudioJitterBufferTest, OpusPacketsWithHeaderAreStoredWithNackAndFecRecovery) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  size_t fec_sent = 0;
  for (int i = 0; i < 8; ++i) {
    const Bytes media = tx->Next(static_cast<uint16_t>(100 + i));
    ASSERT_FALSE(media.empty());
    if (i != 5) {  // lost on the way, rebuilt from the group's FEC packet
      EXPECT_EQ(jb.InputPacket(ReceivedFrame(media, 1000 + 20 * i)), static_cast<int32_t>(media.size())) << i;
    }
    while (fec_sent < tx->fec_packets.size()) {
      jb.InputPacket(ReceivedFrame(tx->fec_packets[fec_sent++], 1000 + 20 * i));
    }
  }
  EXPECT_TRUE(jb.nack_enabled());
  EXPECT_EQ(jb.NumPacketsInBuffer(), 8u);
  EXPECT_EQ(jb.sample_rate(), 48000);
  EXPECT_EQ(jb.channels(), 1);
}

TEST(RTCAudioJitterBufferTest, PacketTypeOneIsRefusedAfterEveryCheck) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto frame = ReceivedFrame(tx->Next(1), 1000);
  frame->packet_type = 1;
  EXPECT_EQ(jb.InputPacket(std::move(frame)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 0u);
  const Bytes next = tx->Next(2);
  EXPECT_EQ(jb.InputPacket(ReceivedFrame(next, 1020)), static_cast<int32_t>(next.size()));
}

TEST(RTCAudioJitterBufferTest, HeaderlessStreamsAreCheckedAndNumberedLocally) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  // The raw Opus payload without the packet header.
  AudioFrame in;
  in.SetBuffer(reinterpret_cast<uint8_t*>(tx->signal.data()), 1920, false);
  in.samples_per_channel = 960;
  struct Case {
    int32_t rate;
    int32_t channels;
    bool accepted;
  };
  // Without the header the rate need not be one the header can name, only
  // one the decoders take.
  const Case cases[] = {{48000, 3, false}, {96000, 2, false}, {44100, 2, true}, {48000, 0 + 1, true}};
  for (const Case& c : cases) {
    test::LogCapture log;
    RTCAudioJitterBuffer jb;
    int32_t accepted = 0;
    for (int i = 0; i < 3; ++i) {
      AudioFrame encoded;
      ASSERT_EQ(tx->encoder.EncodeOneFrame(in, encoded), 0);
      auto frame = std::make_unique<AudioFrame>(encoded.data_size);
      frame->AppendData(encoded.buffer, encoded.data_size);
      frame->codec_format = kAudioCodecOpus;
      frame->sample_rate = c.rate;
      frame->channels = c.channels;
      frame->frame_size_ms = 20;
      frame->frame_type = kAudioFrameMedia;
      frame->seq_number = static_cast<uint16_t>(7000 - i);  // ignored: numbered locally
      if (jb.InputPacket(std::move(frame)) > 0) ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted ? 3 : 0) << c.rate << "/" << c.channels;
    const std::string refusal =
        "audio_data invalid, samplerate[" + std::to_string(c.rate) + "], channel[" + std::to_string(c.channels) + "]";
    EXPECT_EQ(log.Contains(refusal), !c.accepted) << refusal;
    EXPECT_EQ(jb.NumPacketsInBuffer(), c.accepted ? 3u : 0u);
    EXPECT_FALSE(jb.nack_enabled());
  }
}

// Stereo 48 kHz Opus, 20 ms, through the packager; every 4 media packets
// get one audio FEC packet.
class StereoSender : public audio::AudioFECEncoderCallback {
 public:
  static std::shared_ptr<StereoSender> Create() {
    auto s = std::make_shared<StereoSender>();
    audio::AudioEncParams params;
    params.sample_rate = 48000;
    params.channels = 2;
    params.bitrate = 64000;
    params.frame_len = 20;
    if (s->encoder.Open(params) != 0) return nullptr;
    s->packager.SetParams(kAudioCodecOpus, 48000, 2, 16, 20);
    s->fec.SetCallback(s);
    if (s->fec.SetRatio(4, 1) != 0) return nullptr;
    s->signal = test::SineS16(48000, 2, 440.0, 8000, 48000 * 4);
    return s;
  }
  // Media packet `seq` and the FEC packets it completed.
  std::vector<Bytes> Next(uint16_t seq) {
    const size_t offset = (static_cast<size_t>(count_++) * 1920) % (signal.size() - 1920);
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(signal.data() + offset), 3840, false);
    in.samples_per_channel = 960;
    in.seq_number = seq;
    AudioFrame encoded;
    if (encoder.EncodeOneFrame(in, encoded) != 0) return {};
    encoded.energy = energy;
    AudioFrame packed;
    if (packager.PackEncodedFrame(encoded, packed) != 0) return {};
    std::vector<Bytes> out{Bytes(packed.buffer, packed.buffer + packed.data_size)};
    fec_.clear();
    fec.EncodeOneFrame(packed);
    out.insert(out.end(), fec_.begin(), fec_.end());
    return out;
  }
  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    if (packager.PackFECFrame(frame, packed) == 0) fec_.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }
  audio::OpusEncoderSW encoder;
  audio::AudioUlvoPackager packager;
  audio::AudioFECEncoder fec;
  std::vector<int16_t> signal;
  uint16_t energy = 0;  // loudness the sender reports in each header

 private:
  std::vector<Bytes> fec_;
  int count_ = 0;
};

int32_t Pull(RTCAudioJitterBuffer& jb, int32_t ms, std::vector<int16_t>* pcm = nullptr) {
  AudioFrame out;
  out.frame_size_ms = ms;
  const int32_t got = jb.GetAudioFrame(out);
  if (pcm != nullptr && got > 0) {
    const auto* s = reinterpret_cast<const int16_t*>(out.buffer);
    pcm->insert(pcm->end(), s, s + got / 2);
  }
  return got;
}

// Zero crossings per second of the left channel of interleaved stereo, over
// `count` sample frames from frame `first`.
double CrossingsPerSecond(const std::vector<int16_t>& pcm, size_t first, size_t count, int32_t rate) {
  int crossings = 0;
  for (size_t i = first + 1; i < first + count; ++i) {
    if ((pcm[2 * (i - 1)] < 0) != (pcm[2 * i] < 0)) ++crossings;
  }
  return crossings * static_cast<double>(rate) / static_cast<double>(count);
}

double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

TEST(RTCAudioJitterBufferTest, CacheRangeIsClampedAndUserOverridesApplyToNewBuffers) {
  struct Case {
    int32_t min, max, want_min, want_max;
  };
  for (const Case c : {Case{10, 40, 50, 100}, Case{400, 200, 200, 400}, Case{300, 2000, 300, 2000}}) {
    RTCAudioJitterBuffer jb;
    jb.SetCacheParams(AudioCacheParams{false, 0, c.min, c.max});
    EXPECT_EQ(jb.min_cache_ms(), c.want_min) << c.min << "," << c.max;
    EXPECT_EQ(jb.max_cache_ms(), c.want_max) << c.min << "," << c.max;
  }
  RTCAudioJitterBuffer::SetUserCacheParams(80, 600);
  RTCAudioJitterBuffer::SetUserCacheParams(300, 200);  // ignored
  RTCAudioJitterBuffer::SetUserCacheParams(0, 0);      // ignored
  {
    RTCAudioJitterBuffer with_user;
    with_user.SetCacheParams(AudioCacheParams{false, 0, 100, 900});  // the user range still wins
    EXPECT_EQ(with_user.effective_min_cache_ms(), 80);
    EXPECT_EQ(with_user.effective_max_cache_ms(), 600);
  }
  RTCAudioJitterBuffer::SetUserCacheParams(-1, -1);
  RTCAudioJitterBuffer plain;
  EXPECT_EQ(plain.effective_min_cache_ms(), 200);
  EXPECT_EQ(plain.effective_max_cache_ms(), 1200);
}

class FixedLoss : public RemoteAudioStatistics {
 public:
  void GetLossRates(int32_t* loss, int32_t* residual, uint32_t* dropped) override {
    *loss = loss_percent;
    *residual = residual_percent;
    *dropped = dropped_count;
  }
  int32_t loss_percent = 0;
  int32_t residual_percent = 0;
  uint32_t dropped_count = 0;
};

// One round-trip report of 80 ms at `now_ms` on the fake clock.
void RttAt(test::FakeClock& clock, RTCAudioJitterBuffer& jb, uint64_t now_ms) {
  clock.SetMonotonicMs(static_cast<int64_t>(now_ms));
  jb.SetRTT(80);
}

TEST(RTCAudioJitterBufferTest, DelayTargetsFollowRoundTripTimeAndLoss) {
  test::FakeClock clock;
  RTCAudioJitterBuffer jb;
  auto stats = std::make_shared<FixedLoss>();
  jb.SetStatistics(stats);
  stats->loss_percent = 50;
  // Loss and RTT are smoothed by halves: 25 % and 40 ms first, then 37 %
  // and 60 ms, then 43 %, 70 ms; the candidates use r = rtt + one packet
  // (20 ms). The first call has no residual loss: the quiet rule, (r, r).
  RttAt(clock, jb, 1000);
  EXPECT_EQ(jb.low_target_ms(), 60);
  EXPECT_EQ(jb.high_target_ms(), 60);
  for (int i = 0; i < 8; ++i) RttAt(clock, jb, 1000);
  // Smoothed loss 49 % (>= 46): 2r and 3r with r = 99 (RTT 79 ms).
  EXPECT_EQ(jb.low_target_ms(), 198);
  EXPECT_EQ(jb.high_target_ms(), 297);

  // Quiet: no loss left. Within 10 s targets relax towards r by 25/50 per
  // call; after 20 s they fall towards 0.
  stats->loss_percent = 0;
  for (int i = 0; i < 12; ++i) RttAt(clock, jb, 2000);
  EXPECT_EQ(jb.low_target_ms(), 99);
  EXPECT_EQ(jb.high_target_ms(), 99);
  const uint64_t last_loss = 1000;  // the last lossy call; quiet calls leave that time
  RttAt(clock, jb, last_loss + 15000);
  EXPECT_EQ(jb.low_target_ms(), 74);
  RttAt(clock, jb, last_loss + 25000);
  EXPECT_EQ(jb.low_target_ms(), 49);
  EXPECT_EQ(jb.high_target_ms(), 49);
}

TEST(RTCAudioJitterBufferTest, TheLeastDelayIsTheCacheMinimumOrTheLossTargetNotTheirSum) {
  struct Case {
    int32_t min_cache_ms;
    int32_t rtt_ms;
    int32_t loss_percent;
    int32_t residual_percent;
    int32_t want_ms;
  };
  // RTT smoothed by halves over ten reports: 50 -> 49, 150 -> 149, 0 -> 0.
  const Case cases[] = {
      {80, 50, 5, 2, 80},     // the round (69 ms) lands inside the floor
      {80, 0, 5, 2, 80},      // an RTT that reads 0 asks for a packet's time
      {80, 150, 5, 2, 169},   // a long path: its round above the floor
      {120, 50, 5, 2, 120},   // a floor that covers the round
      {300, 50, 5, 2, 300},   // the engines' own floor
      {80, 50, 50, 0, 138},   // a third and more lost: two rounds
      {80, 50, 0, 0, 80},     // no loss
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_cache_ms);
    SCOPED_TRACE(c.rtt_ms);
    SCOPED_TRACE(c.loss_percent);
    test::FakeClock clock;
    clock.SetMonotonicMs(30000);
    RTCAudioJitterBuffer jb;
    jb.SetCacheParams(AudioCacheParams{false, 0, c.min_cache_ms, 1000});
    auto stats = std::make_shared<FixedLoss>();
    stats->loss_percent = c.loss_percent;
    stats->residual_percent = c.residual_percent;
    jb.SetStatistics(stats);
    for (int i = 0; i < 10; ++i) jb.SetRTT(c.rtt_ms);
    EXPECT_EQ(jb.minimum_delay_ms(), c.want_ms);
  }
}

TEST(RTCAudioJitterBufferTest, PullsCutTenMillisecondCyclesAndKeepTheRest) {
  RTCAudioJitterBuffer jb;
  EXPECT_EQ(Pull(jb, 0), 0);
  EXPECT_EQ(jb.cycles(), 0u);
  EXPECT_EQ(Pull(jb, 20), 3840);  // 48 kHz stereo before any packet
  EXPECT_EQ(jb.cycles(), 2u);
  EXPECT_EQ(Pull(jb, 15), 2880);  // two cycles, 5 ms left in store
  EXPECT_EQ(jb.cycles(), 4u);
  EXPECT_EQ(Pull(jb, 15), 2880);  // 5 ms held + one cycle
  EXPECT_EQ(jb.cycles(), 5u);
}

// Packets from the real packager and FEC encoder reach the buffer through a
// seeded network model (Bernoulli loss, Gaussian jitter, reordering by
// arrival time) and a playout clock pulls 20 ms at a time: the output is
// continuous 48 kHz stereo, and after the start it carries the sent tone.
TEST(RTCAudioJitterBufferTest, LossyJitteryOpusStreamPlaysContinuously) {
  struct Trace {
    double loss;
    double jitter_ms;
  };
  for (const Trace trace : {Trace{0.0, 0.0}, Trace{0.05, 15.0}}) {
    auto tx = StereoSender::Create();
    ASSERT_NE(tx, nullptr);
    RTCAudioJitterBuffer jb;
    std::mt19937 rng(1234);
    std::bernoulli_distribution lost(trace.loss);
    std::normal_distribution<double> jitter(0.0, trace.jitter_ms);
    std::multimap<int64_t, Bytes> in_flight;  // arrival ms -> packet
    const int kFrames = 150;
    for (int i = 0; i < kFrames; ++i) {
      const int64_t sent = 20LL * i;
      for (Bytes& p : tx->Next(static_cast<uint16_t>(65500 + i))) {
        if (lost(rng)) continue;
        const int64_t delay = 40 + static_cast<int64_t>(std::abs(jitter(rng)));
        in_flight.emplace(sent + delay, std::move(p));
      }
    }
    std::vector<int16_t> pcm;
    int short_pulls = 0;
    for (int64_t now = 0; now < 20LL * kFrames + 3000; now += 20) {
      while (!in_flight.empty() && in_flight.begin()->first <= now) {
        const auto it = in_flight.begin();
        jb.InputPacket(ReceivedFrame(it->second, static_cast<uint32_t>(10000 + it->first)));
        in_flight.erase(it);
      }
      if (Pull(jb, 20, &pcm) != 3840) ++short_pulls;
    }
    EXPECT_EQ(short_pulls, 0) << trace.loss;
    uint32_t decoded_ms = 0, inserted_ms = 0;
    jb.GetJitterInfo(&decoded_ms, &inserted_ms, nullptr, nullptr);
    EXPECT_GT(decoded_ms, 10000u);
    EXPECT_GE(inserted_ms, decoded_ms);
    EXPECT_EQ(jb.sample_rate(), 48000);
    EXPECT_EQ(jb.channels(), 2);
    // From 200 ms to 2.5 s the tone plays: every 20 ms block has sound.
    int silent_blocks = 0;
    for (size_t b = 10; b < 125; ++b) {
      if (Rms(pcm.data() + b * 1920, 1920) < 1000.0) ++silent_blocks;
    }
    EXPECT_EQ(silent_blocks, 0) << trace.loss;
    // Long after the stream ends, concealment has faded to silence.
    EXPECT_LT(Rms(pcm.data() + pcm.size() - 1920, 1920), 1.0) << trace.loss;
  }
}

// A 24 kHz stream runs the cycle at 48 kHz: the pulled PCM is sized and
// labelled with the rate the cycle runs at, not the stream's.
TEST(RTCAudioJitterBufferTest, StreamAtAnUnusualRateIsSizedWithTheConfiguredRate) {
  audio::OpusEncoderSW encoder;
  audio::AudioEncParams params;
  params.sample_rate = 24000;
  params.channels = 2;
  params.bitrate = 48000;
  params.frame_len = 20;
  ASSERT_EQ(encoder.Open(params), 0);
  audio::AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecOpus, 24000, 2, 16, 20);
  auto signal = test::SineS16(24000, 2, 440.0, 8000, 480 * 10);
  RTCAudioJitterBuffer jb;
  for (int i = 0; i < 10; ++i) {
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(signal.data() + 960 * i), 1920, false);
    in.samples_per_channel = 480;
    in.seq_number = static_cast<uint16_t>(i);
    AudioFrame encoded, packed;
    ASSERT_EQ(encoder.EncodeOneFrame(in, encoded), 0);
    ASSERT_EQ(packager.PackEncodedFrame(encoded, packed), 0);
    ASSERT_GT(jb.InputPacket(ReceivedFrame(Bytes(packed.buffer, packed.buffer + packed.data_size), 100 + 20 * i)), 0);
  }
  EXPECT_EQ(jb.sample_rate(), 24000);
  EXPECT_EQ(jb.frame_samples(), 960);  // 20 ms on the 48 kHz timeline
  std::vector<int16_t> pcm;
  for (int k = 0; k < 20; ++k) {
    AudioFrame out;
    out.frame_size_ms = 20;
    EXPECT_EQ(jb.GetAudioFrame(out), 3840);
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.samples_per_channel, 960);
    const auto* samples = reinterpret_cast<const int16_t*>(out.buffer);
    pcm.insert(pcm.end(), samples, samples + 1920);
  }
  // 200 ms of tone were sent: neither half of it nor twice as long plays
  // at full level (concealment after the end fades), and at its own pitch.
  int loud = 0;
  size_t first_loud = 0;
  for (size_t b = 0; b < 40; ++b) {
    if (Rms(pcm.data() + b * 960, 960) > 5000.0) {
      if (loud++ == 0) first_loud = b;
    }
  }
  EXPECT_GE(loud, 17) << loud;
  EXPECT_LE(loud, 23) << loud;
  EXPECT_NEAR(CrossingsPerSecond(pcm, first_loud * 480 + 960, 4800, 48000), 880.0, 30.0);
}

TEST(RTCAudioJitterBufferTest, EndOfStreamSilencesPullsUntilNewerMedia) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  uint16_t seq = 0;
  uint32_t ts = 5000;
  auto media = [&] {
    auto frame = ReceivedFrame(tx->Next(seq++)[0], ts);
    ts += 20;
    return frame;
  };
  for (int i = 0; i < 6; ++i) ASSERT_GT(jb.InputPacket(media()), 0);
  EXPECT_EQ(Pull(jb, 20), 3840);
  // The receive path marks the end-of-stream control packet.
  auto eos = media();
  eos->frame_type = kAudioFrameEos;
  EXPECT_EQ(jb.InputPacket(std::move(eos)), 0);
  EXPECT_TRUE(jb.eos_mode());
  EXPECT_EQ(Pull(jb, 20), 0);
  auto stale = ReceivedFrame(tx->Next(seq++)[0], 5000);  // not newer than the end-of-stream
  EXPECT_EQ(jb.InputPacket(std::move(stale)), 0);
  EXPECT_TRUE(jb.eos_mode());
  EXPECT_GT(jb.InputPacket(media()), 0);
  EXPECT_FALSE(jb.eos_mode());
  EXPECT_EQ(Pull(jb, 20), 3840);
}

TEST(RTCAudioJitterBufferTest, SequenceRollbackRestartsTheTimeline) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  for (int i = 0; i < 6; ++i) ASSERT_GT(jb.InputPacket(ReceivedFrame(tx->Next(static_cast<uint16_t>(500 + i))[0], 100 + 20 * i)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 6u);
  // The sender restarted its numbering while time went on.
  EXPECT_GT(jb.InputPacket(ReceivedFrame(tx->Next(3)[0], 300)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 1u);
  EXPECT_GT(jb.InputPacket(ReceivedFrame(tx->Next(4)[0], 320)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 2u);
  EXPECT_EQ(Pull(jb, 20), 3840);
}

class RecordingEvents : public QumoRemoteAudioEventCallback {
 public:
  void OnFirstAudioFrame(const std::string& user_id) override {
    first_frames.push_back(user_id);
    // The buffer's lock is released by now: calling back in must not block.
    if (buffer != nullptr) packets_seen_in_callback = buffer->NumPacketsInBuffer();
  }
  void OnLoadingBegin(const std::string&) override {}
  void OnLoadingEnd(const std::string&) override {}
  void OnNackList(const std::string& user_id, const std::vector<uint16_t>& list) override {
    nack_users.push_back(user_id);
    nack_lists.push_back(list);
    nack_at_cycle.push_back(buffer != nullptr ? cycle_now : 0);
  }
  RTCAudioJitterBuffer* buffer = nullptr;
  uint64_t cycle_now = 0;
  size_t packets_seen_in_callback = 99;
  std::vector<std::string> first_frames;
  std::vector<std::string> nack_users;
  std::vector<std::vector<uint16_t>> nack_lists;
  std::vector<uint64_t> nack_at_cycle;
};

TEST(RTCAudioJitterBufferTest, FirstFrameIsReportedOnceOutsideTheLock) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto events = std::make_shared<RecordingEvents>();
  events->buffer = &jb;
  jb.SetUserId("alice");
  jb.SetEventCallback(events);
  for (int i = 0; i < 6; ++i) ASSERT_GT(jb.InputPacket(ReceivedFrame(tx->Next(static_cast<uint16_t>(i))[0], 100 + 20 * i)), 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(Pull(jb, 20), 3840);
  ASSERT_EQ(events->first_frames.size(), 1u);
  EXPECT_EQ(events->first_frames[0], "alice");
  EXPECT_LE(events->packets_seen_in_callback, 6u);
  // A listener that is gone is not called.
  RTCAudioJitterBuffer other;
  {
    auto gone = std::make_shared<RecordingEvents>();
    other.SetEventCallback(gone);
  }
  EXPECT_EQ(Pull(other, 20), 3840);
}

TEST(RTCAudioJitterBufferTest, NackListsReachTheListenerAtMostEveryTwentyMilliseconds) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto events = std::make_shared<RecordingEvents>();
  events->buffer = &jb;
  jb.SetUserId("bob");
  jb.SetEventCallback(events);
  for (int i = 0; i < 16; ++i) {
    std::vector<Bytes> packets = tx->Next(static_cast<uint16_t>(i));
    if (i == 9 || i == 10) continue;  // lost, FEC too
    jb.InputPacket(ReceivedFrame(packets[0], 5000 + 20 * i));
  }
  for (int k = 0; k < 12; ++k) {
    events->cycle_now = jb.cycles() + 1;  // the cycle this pull runs
    Pull(jb, 10);
  }
  ASSERT_FALSE(events->nack_lists.empty());
  const auto& first = events->nack_lists[0];
  EXPECT_NE(std::find(first.begin(), first.end(), 9), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), 10), first.end());
  EXPECT_EQ(events->nack_users[0], "bob");
  for (size_t i = 1; i < events->nack_at_cycle.size(); ++i) {
    EXPECT_GE(events->nack_at_cycle[i] - events->nack_at_cycle[i - 1], 2u);
  }
}


// A lost packet is asked for at the first request round after the next
// packet came: a wait for more packets behind it would leave its resend
// too little time to come before its turn to play.
TEST(RTCAudioJitterBufferTest, ALossIsAskedForOnceTheNextPacketHasCome) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto events = std::make_shared<RecordingEvents>();
  events->buffer = &jb;
  jb.SetEventCallback(events);
  for (int i = 0; i < 8; ++i) {
    std::vector<Bytes> packets = tx->Next(static_cast<uint16_t>(i));
    if (i == 6) continue;  // lost, FEC too; only 7 shows it
    jb.InputPacket(ReceivedFrame(packets[0], 5000 + 20 * i));
  }
  for (int k = 0; k < 3; ++k) Pull(jb, 10);
  ASSERT_FALSE(events->nack_lists.empty());
  EXPECT_EQ(events->nack_lists[0], std::vector<uint16_t>{6});
}

// The packet that shows a loss asks for it on its own arrival, not at the
// playout's next request round (up to 20 ms later); the playout round only
// repeats the request once its spacing has passed. The clock stands still
// until then.
TEST(RTCAudioJitterBufferTest, ALossIsAskedForWhenThePacketShowingItArrives) {
  test::FakeClock clock;
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto events = std::make_shared<RecordingEvents>();
  jb.SetUserId("carol");
  jb.SetEventCallback(events);
  for (int i = 0; i < 8; ++i) {
    std::vector<Bytes> packets = tx->Next(static_cast<uint16_t>(i));
    if (i == 6) continue;  // lost, FEC too
    jb.InputPacket(ReceivedFrame(packets[0], 5000 + 20 * i));
    // Nothing is asked before the gap shows.
    if (i < 7) EXPECT_TRUE(events->nack_lists.empty()) << i;
  }
  EXPECT_EQ(jb.cycles(), 0u);
  ASSERT_EQ(events->nack_lists.size(), 1u);
  EXPECT_EQ(events->nack_lists[0], std::vector<uint16_t>{6});
  EXPECT_EQ(events->nack_users[0], "carol");
  EXPECT_EQ(jb.last_nack_list(), std::vector<uint16_t>{6});
  // The playout's rounds at the same moment do not ask again.
  for (int k = 0; k < 4; ++k) Pull(jb, 10);
  EXPECT_EQ(events->nack_lists.size(), 1u);
  // Past the request spacing they do.
  clock.AdvanceMs(100);
  for (int k = 0; k < 2; ++k) Pull(jb, 10);
  ASSERT_EQ(events->nack_lists.size(), 2u);
  EXPECT_EQ(events->nack_lists[1], std::vector<uint16_t>{6});
}

// Counts what the buffer tells its receive statistics.
class RecordingStats : public RemoteAudioStatistics {
 public:
  void GetLossRates(int32_t* loss, int32_t* residual, uint32_t* dropped) override {
    *loss = 0;
    *residual = 0;
    *dropped = 0;
  }
  void Reset() override { ++resets; }
  void RTCBlockCalculate(bool empty, bool low, bool silent) override {
    blocks.push_back({empty, low, silent});
  }
  void AddDecodedFrame(uint16_t seq, int32_t mode) override { decoded.emplace_back(seq, mode); }
  void AddReceivedPacket(const AudioFrame&) override { ++received; }
  void SetSampleRate(int32_t rate) override { sample_rate = rate; }
  void SetChannels(int32_t ch) override { channels = ch; }
  void SetCodecType(int32_t ms) override { frame_ms = ms; }
  void AddCacheSample(int32_t) override { ++cache_samples; }
  void SetValue10109(int32_t ms) override { target_ms = ms; }
  void AddQualitySample(int32_t op) override { operations.push_back(op); }
  void ExtractPackets(const PacketList& list) override { extracted += list.size(); }
  void SetInbandFecDecoding(bool on) override { inband_fec = on ? 1 : 0; }

  struct Block {
    bool empty, low, silent;
  };
  int resets = 0;
  int received = 0;
  int32_t sample_rate = 0, channels = 0, frame_ms = 0, target_ms = -1;
  int cache_samples = 0;
  size_t extracted = 0;
  int inband_fec = -1;
  std::vector<Block> blocks;
  std::vector<std::pair<uint16_t, int32_t>> decoded;
  std::vector<int32_t> operations;
};

TEST(RTCAudioJitterBufferTest, ReceiveAndPlayoutFeedTheStatistics) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  auto stats = std::make_shared<RecordingStats>();
  jb.SetStatistics(stats);
  for (int i = 0; i < 10; ++i) {
    for (Bytes& p : tx->Next(static_cast<uint16_t>(i))) jb.InputPacket(ReceivedFrame(p, 100 + 20 * i));
  }
  EXPECT_EQ(stats->received, 12);  // 10 media and 2 FEC packets
  EXPECT_EQ(stats->sample_rate, 48000);
  EXPECT_EQ(stats->channels, 2);
  EXPECT_EQ(stats->frame_ms, 20);
  EXPECT_EQ(stats->inband_fec, 0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Pull(jb, 20), 3840);
  EXPECT_EQ(stats->blocks.size(), 8u);
  EXPECT_FALSE(stats->blocks[0].empty);
  EXPECT_EQ(stats->cache_samples, 8);
  EXPECT_GE(stats->target_ms, 0);
  ASSERT_GE(stats->decoded.size(), 6u);
  EXPECT_EQ(stats->decoded[0], std::make_pair(uint16_t{0}, int32_t{kPacketModeNormal}));
  EXPECT_EQ(stats->extracted, stats->decoded.size());
  EXPECT_NE(std::find(stats->operations.begin(), stats->operations.end(), kNormal), stats->operations.end());
  // A statistics object that is gone is not called.
  stats.reset();
  EXPECT_EQ(Pull(jb, 20), 3840);
}

// With one stream allowed, a second stream of the same loudness is refused
// and its pulls get nothing; once the first sends end-of-stream, its place
// is free and the second takes it.
TEST(RTCAudioJitterBufferTest, OnlySelectedStreamsAreAcceptedAndPlayed) {
  audio::StreamSelector selector;
  selector.SetMaxSelectedStreamCount(1);
  auto tx_a = StereoSender::Create();
  auto tx_b = StereoSender::Create();
  ASSERT_TRUE(tx_a && tx_b);
  tx_b->energy = 2000;  // quieter than the selected stream's usual level
  RTCAudioJitterBuffer a(false, &selector);
  RTCAudioJitterBuffer b(false, &selector);
  a.SetUserId("a");
  b.SetUserId("b");
  auto b_stats = std::make_shared<RecordingStats>();
  b.SetStatistics(b_stats);
  uint32_t ts = 1000;
  uint16_t seq = 0;
  for (int i = 0; i < 12; ++i, ++seq, ts += 20) {
    tx_a->energy = i % 2 == 0 ? 20000 : 12000;
    EXPECT_GT(a.InputPacket(ReceivedFrame(tx_a->Next(seq)[0], ts)), 0) << i;
    EXPECT_EQ(b.InputPacket(ReceivedFrame(tx_b->Next(seq)[0], ts)), 0) << i;
  }
  EXPECT_TRUE(a.selected());
  EXPECT_FALSE(b.selected());
  EXPECT_EQ(Pull(b, 20), 0);
  ASSERT_EQ(b_stats->blocks.size(), 1u);
  EXPECT_FALSE(b_stats->blocks[0].empty);
  EXPECT_TRUE(b_stats->blocks[0].low);
  EXPECT_TRUE(b_stats->blocks[0].silent);
  EXPECT_EQ(Pull(a, 20), 3840);

  auto eos = ReceivedFrame(tx_a->Next(seq)[0], ts);
  eos->frame_type = kAudioFrameEos;
  EXPECT_EQ(a.InputPacket(std::move(eos)), 0);
  int accepted = 0;
  for (int i = 0; i < 10; ++i, ++seq, ts += 20) {
    if (b.InputPacket(ReceivedFrame(tx_b->Next(seq)[0], ts)) > 0) ++accepted;
  }
  EXPECT_TRUE(b.selected());
  EXPECT_GE(accepted, 4);
  EXPECT_EQ(Pull(b, 20), 3840);
}

TEST(RTCAudioJitterBufferTest, BuffersRegisterWithTheSelectorWhileTheyLive) {
  audio::StreamSelector selector;
  {
    RTCAudioJitterBuffer jb(false, &selector);
    jb.SetUserId("first");
    EXPECT_NE(selector.GetStreamInfo("first"), nullptr);
    jb.SetUserId("second");  // renamed: the old id is gone
    EXPECT_EQ(selector.GetStreamInfo("first"), nullptr);
    EXPECT_NE(selector.GetStreamInfo("second"), nullptr);
  }
  EXPECT_EQ(selector.GetStreamInfo("second"), nullptr);
}

class PcmSink : public QumoRemoteAudioStreamDataCallback {
 public:
  void OnRemoteAudioStreamData(AudioFrame& frame, const std::string& user_id) override {
    sizes.push_back(frame.data_size);
    rates.push_back(frame.sample_rate);
    users.push_back(user_id);
  }
  std::vector<int32_t> sizes, rates;
  std::vector<std::string> users;
};

// Volume, mute and level go through the output track; decoded PCM reaches
// the application's callback in its format and the per-pull callback sees
// the pulled frame.
TEST(RTCAudioJitterBufferTest, OutputTrackAndCallbacksShapeWhatIsDelivered) {
  struct Case {
    int32_t volume;
    bool mute;
    int32_t want_volume;
    double gain;
  };
  std::vector<double> reference;
  for (const Case c : {Case{100, false, 100, 1.0}, Case{50, false, 50, 0.5}, Case{200, false, 150, 1.5},
                       Case{100, true, 100, 0.0}}) {
    auto tx = StereoSender::Create();
    ASSERT_NE(tx, nullptr);
    RTCAudioJitterBuffer jb;
    jb.SetUserId("carol");
    jb.SetVolume(c.volume);
    jb.MuteAudio(c.mute);
    EXPECT_EQ(jb.GetVolume(), c.want_volume);
    auto sink = std::make_shared<PcmSink>();
    jb.SetRemoteStreamDataCallback(sink);
    jb.SetRemoteStreamDataCallbackFormat((uint64_t{1} << 32) | 16000, 160);
    for (int i = 0; i < 20; ++i) jb.InputPacket(ReceivedFrame(tx->Next(static_cast<uint16_t>(i))[0], 100 + 20 * i));
    std::vector<double> rms;
    int per_pull_calls = 0;
    for (int k = 0; k < 15; ++k) {
      AudioFrame out;
      out.frame_size_ms = 20;
      const int32_t got = jb.GetAudioFrame(out, [&](AudioFrame& f) {
        ++per_pull_calls;
        EXPECT_EQ(f.data_size, 3840);
      });
      ASSERT_EQ(got, 3840);
      rms.push_back(Rms(reinterpret_cast<const int16_t*>(out.buffer), 1920));
    }
    EXPECT_EQ(per_pull_calls, 15);
    if (c.mute) {
      EXPECT_EQ(jb.GetVolumeLevel(), 0);
    } else {
      EXPECT_GT(jb.GetVolumeLevel(), 0);
    }
    if (reference.empty()) reference = rms;
    // Blocks well inside the stream. Above 100 the track boosts further and
    // limits the peaks, so the output is louder than the plain gain.
    for (size_t k = 5; k < 12; ++k) {
      if (c.want_volume > 100) {
        EXPECT_GT(rms[k], reference[k] * c.gain) << c.volume;
      } else {
        EXPECT_NEAR(rms[k], reference[k] * c.gain, reference[k] * 0.02 + 1) << c.volume;
      }
    }
    ASSERT_GE(sink->sizes.size(), 25u);
    EXPECT_EQ(sink->sizes[0], 320);
    EXPECT_EQ(sink->rates[0], 16000);
    EXPECT_EQ(sink->users[0], "carol");
  }
}

// The application's codec-data hook sees every packet before it is decoded
// and may replace its bytes; a packet it turns into something the decoder
// rejects makes that cycle an expansion: 10 ms of silence, and the stream
// goes on one frame later.
class CorruptOne : public AudioCodecDataProcessingCallback {
 public:
  bool OnLocalAudioData(ZoCopyOnWriteBuffer&) override { return false; }
  bool OnRemoteAudioData(ZoCopyOnWriteBuffer& packet, const std::string& user_id) override {
    users.push_back(user_id);
    if (calls++ != target) return false;
    const uint8_t invalid[] = {0xFF};  // a code-3 Opus packet without its count byte
    packet.SetData(invalid, sizeof(invalid));
    return true;
  }
  int target = -1;
  int calls = 0;
  std::vector<std::string> users;
};

TEST(RTCAudioJitterBufferTest, ADecoderFailureTurnsTheCycleIntoExpand) {
  std::vector<int> silent_blocks_by_run;
  for (const int target : {-1, 12}) {
    auto tx = StereoSender::Create();
    ASSERT_NE(tx, nullptr);
    RTCAudioJitterBuffer jb;
    auto hook = std::make_shared<CorruptOne>();
    hook->target = target;
    jb.SetCodecDataProcessingCallback(hook, "dave");
    auto stats = std::make_shared<RecordingStats>();
    jb.SetStatistics(stats);
    std::vector<int16_t> pcm;
    for (int i = 0; i < 40; ++i) {
      jb.InputPacket(ReceivedFrame(tx->Next(static_cast<uint16_t>(i))[0], 100 + 20 * i));
      Pull(jb, 20, &pcm);
    }
    ASSERT_FALSE(hook->users.empty());
    EXPECT_EQ(hook->users[0], "dave");
    int silent = 0;
    for (size_t b = 10; b < 70; ++b) {
      if (Rms(pcm.data() + b * 960, 960) < 300.0) ++silent;
    }
    silent_blocks_by_run.push_back(silent);
    // Audio goes on after the failure.
    EXPECT_GT(Rms(pcm.data() + 74 * 960, 960), 1000.0) << target;
  }
  EXPECT_EQ(silent_blocks_by_run[0], 0);
  EXPECT_GE(silent_blocks_by_run[1], 1);
  EXPECT_LE(silent_blocks_by_run[1], 2);
}


// AAC at 44.1 kHz: decoded frames are resampled to 48 kHz and the cycle
// counts 1115 samples per frame, so the tone keeps its pitch and the stream
// plays without gaps.
TEST(RTCAudioJitterBufferTest, Aac44100RunsResampledFramesOf1115Samples) {
  const auto signal = test::SineS16(44100, 2, 440.0, 8000, 1024 * 60);
  const auto packets = audio::testing_aac::EncodeAacPackets(44100, 2, signal);
  ASSERT_GE(packets.size(), 50u);
  // The packet header has no code for 44.1 kHz: such streams come without
  // it, the configuration first, as the receive path hands them over.
  auto frame_of = [](const uint8_t* bytes, size_t n, int32_t packet_type, uint32_t stamp) {
    auto f = std::make_unique<AudioFrame>(static_cast<int32_t>(n));
    f->AppendData(bytes, static_cast<int32_t>(n));
    f->codec_format = kAudioCodecAac;
    f->packet_type = packet_type;
    f->frame_type = kAudioFrameMedia;
    f->sample_rate = 44100;
    f->channels = 2;
    f->frame_size_ms = 23;
    f->timestamp_ms = stamp;
    return f;
  };
  RTCAudioJitterBuffer jb;
  auto stats = std::make_shared<RecordingStats>();
  jb.SetStatistics(stats);
  // A later reset must not leave the header-less stream without decoding.
  jb.ResetStatus();
  uint8_t asc[2];
  audio::BuildAudioSpecificConfig(44100, 2, asc);
  EXPECT_EQ(jb.InputPacket(frame_of(asc, 2, audio::kAudioPacketTypeAacConfig, 100)), 0);  // opens the decoder
  std::vector<int16_t> pcm;
  int accepted = 0;
  for (size_t i = 0; i < 50; ++i) {
    if (jb.InputPacket(frame_of(packets[i].data(), packets[i].size(), 0, static_cast<uint32_t>(100 + 23 * i))) > 0) {
      ++accepted;
    }
    if (i % 10 == 9) {
      for (int k = 0; k < 23; ++k) Pull(jb, 10, &pcm);  // 230 ms for 10 frames of 23.2 ms
    }
  }
  EXPECT_EQ(accepted, 50);
  EXPECT_FALSE(jb.nack_enabled());
  EXPECT_EQ(jb.sample_rate(), 44100);
  EXPECT_EQ(jb.frame_samples(), 1115);
  ASSERT_EQ(pcm.size(), 5u * 23 * 960);
  // From 200 ms on: a 440 Hz tone at 48 kHz, no silent 10 ms block.
  EXPECT_NEAR(CrossingsPerSecond(pcm, 9600, 40000, 48000), 880.0, 10.0);
  int silent = 0;
  for (size_t b = 20; b < 110; ++b) {
    if (Rms(pcm.data() + b * 960, 960) < 1000.0) ++silent;
  }
  EXPECT_EQ(silent, 0);
  // Frames meet seamlessly: nothing is concealed or merged.
  EXPECT_EQ(std::count(stats->operations.begin(), stats->operations.end(), kExpand), 0);
  EXPECT_EQ(std::count(stats->operations.begin(), stats->operations.end(), kMerge), 0);
}


// Opus payloads that carry a copy of the frame before: a packet lost on the
// way is played from the copy in the next one (decode mode "one before"),
// through the placeholder the buffer keeps for it.
TEST(RTCAudioJitterBufferTest, RedundantCopiesStandInForLostPackets) {
  audio::OpusEncoderSW encoder;
  audio::AudioEncParams params;
  params.sample_rate = 48000;
  params.channels = 2;
  params.bitrate = 64000;
  params.frame_len = 20;
  ASSERT_EQ(encoder.Open(params), 0);
  audio::AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecOpus, 48000, 2, 16, 20);
  const auto signal = test::SineS16(48000, 2, 440.0, 8000, 960 * 40);
  std::vector<Bytes> raw;
  std::vector<Bytes> packets;
  for (int i = 0; i < 40; ++i) {
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(const_cast<int16_t*>(signal.data()) + 1920 * i), 3840, false);
    in.samples_per_channel = 960;
    in.seq_number = static_cast<uint16_t>(i);
    AudioFrame encoded;
    ASSERT_EQ(encoder.EncodeOneFrame(in, encoded), 0);
    raw.emplace_back(encoded.buffer, encoded.buffer + encoded.data_size);
    Bytes payload = raw.back();
    if (i > 0) {
      // 0xFD, no copy of two before, the copy of the frame before, this frame.
      Bytes primary = raw.back();
      Bytes composite{audio::kOpusRedundancyMarker, 0, static_cast<uint8_t>(raw[i - 1].size())};
      composite.insert(composite.end(), raw[i - 1].begin(), raw[i - 1].end());
      // An even length, so the whole cannot pass for one ordinary packet.
      if ((composite.size() + primary.size()) % 2 != 0) {
        primary.resize(primary.size() + 1);
        ASSERT_EQ(opus_packet_pad(primary.data(), static_cast<opus_int32>(primary.size() - 1),
                                  static_cast<opus_int32>(primary.size())),
                  OPUS_OK);
      }
      composite.insert(composite.end(), primary.begin(), primary.end());
      payload = composite;
    }
    AudioFrame carrier;
    carrier.SetBuffer(payload.data(), static_cast<int32_t>(payload.size()), false);
    carrier.samples_per_channel = 960;
    carrier.seq_number = static_cast<uint16_t>(i);
    AudioFrame packed;
    ASSERT_EQ(packager.PackEncodedFrame(carrier, packed), 0);
    packets.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }
  RTCAudioJitterBuffer jb;
  auto stats = std::make_shared<RecordingStats>();
  jb.SetStatistics(stats);
  std::vector<int16_t> pcm;
  for (int i = 0; i < 40; ++i) {
    if (i != 20) jb.InputPacket(ReceivedFrame(packets[i], static_cast<uint32_t>(100 + 20 * i)));
    if (i >= 3) Pull(jb, 20, &pcm);
  }
  EXPECT_EQ(stats->inband_fec, 1);
  const auto copy = std::find(stats->decoded.begin(), stats->decoded.end(),
                              std::make_pair(uint16_t{20}, int32_t{kPacketModeCopyOneBefore}));
  EXPECT_NE(copy, stats->decoded.end());
  // Every other frame was decoded from its own packet (the first carries
  // no copies, the others their own frame first).
  for (const auto& [seq, mode] : stats->decoded) {
    if (seq != 20) {
      EXPECT_EQ(mode, seq == 0 ? kPacketModeNormal : kPacketModePrimary) << seq;
    }
  }
  // Nothing had to be concealed: the tone goes on through the loss.
  EXPECT_EQ(std::count(stats->operations.begin(), stats->operations.end(), kExpand), 0);
  for (size_t b = 10; b + 1 < pcm.size() / 960; ++b) EXPECT_GT(Rms(pcm.data() + b * 960, 960), 2000.0) << b;
}


// Packets of the Opus packager and the 4+1 audio FEC encoder through the
// trace replayer, one network model per run, each pulled by the virtual
// playout clock in 10, 15 or 20 ms steps: the buffer delivers every pull in
// full at 48 kHz stereo, and the tone plays through jitter, spikes, loss,
// duplicates, reordering and a drifting sender clock.
TEST(RTCAudioJitterBufferTest, TraceReplayGivesContinuousPcmUnderEveryNetworkModel) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  constexpr int kFrames = 200;  // 4 s
  std::vector<Bytes> packets;
  std::vector<double> sent_ms;
  std::vector<uint32_t> stamp;
  for (int i = 0; i < kFrames; ++i) {
    for (Bytes& p : tx->Next(static_cast<uint16_t>(65000 + i))) {
      packets.push_back(std::move(p));
      sent_ms.push_back(20.0 * i);
      stamp.push_back(static_cast<uint32_t>(50000 + 20 * i));
    }
  }
  using test::TraceModel;
  // Each model with the pull pattern of its playout clock.
  const std::vector<std::pair<TraceModel, std::vector<int32_t>>> runs = {
      {TraceModel{}, {20}},
      {TraceModel{.name = "gaussian jitter, 5 % loss", .jitter_sigma_ms = 15, .bernoulli_loss = 0.05}, {10}},
      {TraceModel{.name = "gilbert-elliott",
                  .jitter_sigma_ms = 5,
                  .ge_to_bad = 0.02,
                  .ge_to_good = 0.3,
                  .ge_loss_bad = 0.7},
       {15}},
      {TraceModel{.name = "pareto spikes",
                  .jitter_sigma_ms = 5,
                  .spike_probability = 0.01,
                  .spike_scale_ms = 60,
                  .spike_cap_ms = 400},
       {20}},
      {TraceModel{.name = "duplicates and reordering", .jitter_sigma_ms = 5, .duplicate = 0.1, .reorder = 0.1},
       {10, 15, 20}},
      {TraceModel{.name = "sender +100 ppm", .jitter_sigma_ms = 10, .drift_ppm = 100.0}, {20}},
      {TraceModel{.name = "sender -100 ppm", .jitter_sigma_ms = 10, .drift_ppm = -100.0}, {20}},
  };
  for (const auto& [model, pattern] : runs) {
    test::NetworkTraceReplayer replayer(model, 2024);
    const auto plan = replayer.Plan(sent_ms);
    RTCAudioJitterBuffer jb;
    std::vector<int16_t> pcm;
    int short_pulls = 0;
    test::NetworkTraceReplayer::Replay(
        plan, pattern, 20LL * kFrames + 1000,
        [&](const test::TraceArrival& a) { jb.InputPacket(ReceivedFrame(packets[a.index], stamp[a.index])); },
        [&](int64_t, int32_t ms) {
          AudioFrame out;
          out.frame_size_ms = ms;
          const int32_t got = jb.GetAudioFrame(out);
          if (got != ms * 192 || out.sample_rate != 48000 || out.channels != 2) ++short_pulls;
          if (got > 0) {
            const auto* s = reinterpret_cast<const int16_t*>(out.buffer);
            pcm.insert(pcm.end(), s, s + got / 2);
          }
        });
    EXPECT_EQ(short_pulls, 0) << model.name;
    // From 400 ms to 3.5 s of playout: tone (decoded or concealed) in almost
    // every 10 ms block.
    int quiet = 0;
    for (size_t b = 40; b < 350; ++b) {
      if (Rms(pcm.data() + b * 960, 960) < 1000.0) ++quiet;
    }
    EXPECT_LE(quiet, 8) << model.name;
  }
}


// Arrival jitter of one 10 ms tick must not read as packets of delay: with
// every other packet a tick late the target stays near the cache minimum.
TEST(RTCAudioJitterBufferTest, TickJitterKeepsTheDelayTargetLow) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  jb.SetCacheParams(AudioCacheParams{false, 0, 50, 1200});
  std::vector<Bytes> media;
  for (int i = 0; i < 200; ++i) media.push_back(tx->Next(static_cast<uint16_t>(i))[0]);
  size_t next = 0;
  for (int64_t now = 0; now < 4000; now += 10) {
    // Packet i is sent at 20 i ms; odd ones arrive 10 ms later than even ones.
    while (next < media.size() && 20 * static_cast<int64_t>(next) + 40 + (next % 2 ? 10 : 0) <= now) {
      jb.InputPacket(ReceivedFrame(media[next], static_cast<uint32_t>(1000 + 20 * next)));
      ++next;
    }
    Pull(jb, 10);
  }
  uint32_t target = 0;
  jb.GetJitterInfo(nullptr, nullptr, nullptr, &target);
  EXPECT_LE(target, 80u);
}


// Every tenth packet is lost on its way and its copy comes 140 ms late (a
// resend asked for twice), marked as the down stream marks a copy sent
// again. The copies are repairs, not the stream's jitter: the target stays
// at the cache floor instead of growing by their lateness.
TEST(RTCAudioJitterBufferTest, LateCopiesOfLostPacketsAreNotTakenForDelayPeaks) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  jb.SetCacheParams(AudioCacheParams{false, 0, 80, 1000});
  std::vector<Bytes> media;
  for (int i = 0; i < 250; ++i) media.push_back(tx->Next(static_cast<uint16_t>(i))[0]);
  // Arrival time of each packet: 40 ms after it was sent, its copy 140 ms
  // after that when the first sending was lost.
  std::multimap<int64_t, size_t> arrivals;
  auto lost = [](size_t i) { return i >= 20 && i % 10 == 3; };
  for (size_t i = 0; i < media.size(); ++i) {
    arrivals.emplace(20 * static_cast<int64_t>(i) + 40 + (lost(i) ? 140 : 0), i);
  }
  uint32_t highest_target = 0;
  auto next = arrivals.begin();
  for (int64_t now = 0; now < 5000; now += 10) {
    for (; next != arrivals.end() && next->first <= now; ++next) {
      auto frame = ReceivedFrame(media[next->second], static_cast<uint32_t>(1000 + 20 * next->second));
      if (lost(next->second)) frame->frame_type = kAudioFrameMediaLike;
      jb.InputPacket(std::move(frame));
    }
    Pull(jb, 10);
    uint32_t target = 0;
    jb.GetJitterInfo(nullptr, nullptr, nullptr, &target);
    if (now >= 1000) highest_target = std::max(highest_target, target);
  }
  EXPECT_EQ(highest_target, 80u);
}

// A stream that changes its rate mid-way restarts the cycle at the new rate;
// a pull across the change is sized and labelled in one format.
TEST(RTCAudioJitterBufferTest, PullsAcrossARateChangeAreSizedAndLabelledAlike) {
  RTCAudioJitterBuffer jb;
  uint16_t seq = 0;
  uint32_t stamp = 1000;
  std::set<int32_t> rates;
  for (const int32_t rate : {48000, 16000, 48000}) {
    audio::OpusEncoderSW encoder;
    audio::AudioEncParams params;
    params.sample_rate = rate;
    params.channels = 2;
    params.bitrate = 48000;
    params.frame_len = 20;
    ASSERT_EQ(encoder.Open(params), 0);
    audio::AudioUlvoPackager packager;
    packager.SetParams(kAudioCodecOpus, rate, 2, 16, 20);
    const auto signal = test::SineS16(rate, 2, 440.0, 8000, rate / 50 * 12);
    for (int i = 0; i < 12; ++i, ++seq, stamp += 20) {
      AudioFrame in;
      in.SetBuffer(reinterpret_cast<uint8_t*>(const_cast<int16_t*>(signal.data()) + rate / 25 * i), rate / 25 * 2,
                   false);
      in.samples_per_channel = rate / 50;
      in.seq_number = seq;
      AudioFrame encoded, packed;
      ASSERT_EQ(encoder.EncodeOneFrame(in, encoded), 0);
      ASSERT_EQ(packager.PackEncodedFrame(encoded, packed), 0);
      jb.InputPacket(ReceivedFrame(Bytes(packed.buffer, packed.buffer + packed.data_size), stamp));
      AudioFrame out;
      out.frame_size_ms = 15;
      const int32_t got = jb.GetAudioFrame(out);
      ASSERT_GT(got, 0);
      EXPECT_EQ(got, 15 * out.sample_rate / 1000 * out.channels * 2) << rate << " " << i;
      rates.insert(out.sample_rate);
    }
  }
  EXPECT_EQ(rates, (std::set<int32_t>{16000, 48000}));
}

// Whole-trace output of the decode cycle: talk spurts with pauses through a
// lossy, jittery network, hashed pull by pull. The digests pin the PCM the
// cycle plays (decoding, concealment, merge, both time stretches), so work
// moved between stream setup and the cycles cannot change a sample. They
// were taken with Debian's libopus; a libopus whose decoded output differs
// changes them as well.
struct PinnedTrace {
  const char* name;
  int32_t rate;
  int32_t frames;
  test::TraceModel model;
  std::vector<int32_t> pulls;
  uint64_t digest;
};

uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  return hash;
}

// Keeps the 4+1 FEC packets the encoder hands out, to be sent after the
// media packet that completed their group.
class FecCollector : public audio::AudioFECEncoderCallback {
 public:
  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    if (packager.PackFECFrame(frame, packed) == 0) packets.emplace_back(packed.buffer, packed.buffer + packed.data_size);
  }
  audio::AudioUlvoPackager packager;
  std::vector<Bytes> packets;
};

// Plays `trace` through a new buffer; counts the pulls by the operation the
// buffer ended them with.
uint64_t PlayTrace(const PinnedTrace& trace, std::map<int32_t, int>* modes) {
  audio::OpusEncoderSW encoder;
  audio::AudioEncParams params;
  params.sample_rate = trace.rate;
  params.channels = 2;
  params.bitrate = 64000;
  params.frame_len = 20;
  if (encoder.Open(params) != 0) return 0;
  audio::AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecOpus, trace.rate, 2, 16, 20);
  auto fec = std::make_shared<FecCollector>();
  fec->packager.SetParams(kAudioCodecOpus, trace.rate, 2, 16, 20);
  audio::AudioFECEncoder fec_encoder;
  fec_encoder.SetCallback(fec);
  if (fec_encoder.SetRatio(4, 1) != 0) return 0;
  const int32_t n = trace.rate / 50;
  std::vector<Bytes> packets;
  std::vector<double> sent_ms;
  std::vector<int16_t> pcm(static_cast<size_t>(n) * 2);
  double phase = 0;
  for (int i = 0; i < trace.frames; ++i) {
    // 1.6 s spurts, 0.4 s pauses, the level moving within a spurt.
    const double level = i % 100 < 80 ? 6000.0 * (0.6 + 0.4 * std::sin(i * 0.15)) : 0.0;
    for (int k = 0; k < n; ++k) {
      phase += 2 * M_PI * (220.0 + 40.0 * std::sin(i * 0.05)) / trace.rate;
      const auto v = static_cast<int16_t>(level * std::sin(phase) + level * 0.3 * std::sin(3 * phase));
      pcm[2 * k] = v;
      pcm[2 * k + 1] = v;
    }
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), n * 4, false);
    in.samples_per_channel = n;
    in.seq_number = static_cast<uint16_t>(65000 + i);
    AudioFrame encoded, packed;
    if (encoder.EncodeOneFrame(in, encoded) != 0) return 0;
    encoded.energy = static_cast<uint16_t>(level);
    if (packager.PackEncodedFrame(encoded, packed) != 0) return 0;
    packets.emplace_back(packed.buffer, packed.buffer + packed.data_size);
    sent_ms.push_back(20.0 * i);
    fec->packets.clear();
    fec_encoder.EncodeOneFrame(packed);
    for (Bytes& p : fec->packets) {
      packets.push_back(std::move(p));
      sent_ms.push_back(20.0 * i);
    }
  }
  test::NetworkTraceReplayer replayer(trace.model, 7);
  const auto plan = replayer.Plan(sent_ms);
  audio::StreamSelector selector;
  RTCAudioJitterBuffer jb(false, &selector);
  uint64_t hash = 0xcbf29ce484222325ull;
  test::NetworkTraceReplayer::Replay(
      plan, trace.pulls, 20LL * trace.frames + 1000,
      [&](const test::TraceArrival& a) {
        jb.InputPacket(ReceivedFrame(packets[a.index], static_cast<uint32_t>(100000 + sent_ms[a.index])));
      },
      [&](int64_t, int32_t ms) {
        AudioFrame out;
        out.frame_size_ms = ms;
        const int32_t got = jb.GetAudioFrame(out);
        const int32_t mode = jb.last_mode();
        hash = Fnv1a(hash, &got, sizeof(got));
        hash = Fnv1a(hash, &mode, sizeof(mode));
        if (got > 0) hash = Fnv1a(hash, out.buffer, static_cast<size_t>(got));
        ++(*modes)[mode];
      });
  return hash;
}

TEST(RTCAudioJitterBufferTest, SeededTracesPlayPinnedPcm) {
  using test::TraceModel;
  const std::vector<PinnedTrace> traces = {
      {"spiky 48 kHz",
       48000,
       1000,
       TraceModel{.jitter_sigma_ms = 20,
                  .spike_probability = 0.01,
                  .spike_scale_ms = 60,
                  .spike_cap_ms = 400,
                  .bernoulli_loss = 0.03,
                  .duplicate = 0.02},
       {10},
       0x259ec6df25df150aull},
      {"bursty 48 kHz, mixed pulls",
       48000,
       600,
       TraceModel{.jitter_sigma_ms = 10,
                  .ge_to_bad = 0.03,
                  .ge_to_good = 0.3,
                  .ge_loss_bad = 0.7,
                  .reorder = 0.05,
                  .freezes = {{3000, 400}, {8000, 600}}},
       {10, 15, 20},
       0x17031bccfc95efcaull},
      {"24 kHz resampled", 24000, 400, TraceModel{.jitter_sigma_ms = 15, .bernoulli_loss = 0.05}, {10},
       0x904876c2b3f7f717ull},
  };
  std::map<int32_t, int> all_modes;
  for (const PinnedTrace& trace : traces) {
    std::map<int32_t, int> modes;
    const uint64_t digest = PlayTrace(trace, &modes);
    EXPECT_EQ(digest, trace.digest) << trace.name << std::hex << ": 0x" << digest;
    for (const auto& [mode, count] : modes) all_modes[mode] += count;
  }
  // The traces reach every operation the digests are meant to pin.
  for (const int32_t mode : {0, 1, 2, 3, 6}) EXPECT_GT(all_modes[mode], 0) << mode;
}

}  // namespace
}  // namespace zomirel

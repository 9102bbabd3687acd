// The real-time jitter buffer's receive side fed with packets from the real
// Opus encoder, packager and audio FEC encoder.
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace {
using audio::testing_ulvo::Bytes;
using audio::testing_ulvo::OpusSender;

// A received packet as the receive path hands it over: the whole packet in
// the buffer, the header's information filled in.
std::unique_ptr<AudioFrame> Received(const Bytes& packet, uint32_t timestamp_ms) {
  auto frame = std::make_unique<AudioFrame>(static_cast<int32_t>(packet.size()));
  frame->AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  TickTimer timer;
  PacketBuffer scratch(1000, &timer);
  audio::ZoCUlvoParser reader(&scratch);
  AudioFrame info(static_cast<int32_t>(packet.size()));
  info.AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  reader.ParsePacket(&info);
  frame->CopyInfoFrom(info);
  frame->data_size = static_cast<int32_t>(packet.size());
  frame->has_ulvo_header = true;
  // The parser marks only FEC and end-of-stream packets; the rest is media.
  if (frame->frame_type == 0) frame->frame_type = kAudioFrameMedia;
  frame->timestamp_ms = timestamp_ms;
  return frame;
}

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
      EXPECT_EQ(jb.InputPacket(Received(media, 1000 + 20 * i)), static_cast<int32_t>(media.size())) << i;
    }
    while (fec_sent < tx->fec_packets.size()) {
      jb.InputPacket(Received(tx->fec_packets[fec_sent++], 1000 + 20 * i));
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
  auto frame = Received(tx->Next(1), 1000);
  frame->packet_type = 1;
  EXPECT_EQ(jb.InputPacket(std::move(frame)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 0u);
  const Bytes next = tx->Next(2);
  EXPECT_EQ(jb.InputPacket(Received(next, 1020)), static_cast<int32_t>(next.size()));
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
  const Case cases[] = {{48000, 3, false}, {44100, 2, false}, {48000, 0 + 1, true}};
  for (const Case& c : cases) {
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
  // and 60 ms, then 43 %, 70 ms; the candidates use r = max(rtt, 100).
  RttAt(clock, jb, 1000);
  EXPECT_EQ(jb.low_target_ms(), 100);
  EXPECT_EQ(jb.high_target_ms(), 100);
  for (int i = 0; i < 8; ++i) RttAt(clock, jb, 1000);
  // Smoothed loss 49 % (>= 46): 2r and 3r with r = 100 (RTT 79 ms).
  EXPECT_EQ(jb.low_target_ms(), 200);
  EXPECT_EQ(jb.high_target_ms(), 300);

  // Quiet: no loss left. Within 10 s targets relax towards r by 25/50 per
  // call; after 20 s they fall towards 0.
  stats->loss_percent = 0;
  for (int i = 0; i < 12; ++i) RttAt(clock, jb, 2000);
  EXPECT_EQ(jb.low_target_ms(), 100);
  EXPECT_EQ(jb.high_target_ms(), 100);
  const uint64_t last_loss = 1000;  // the last lossy call; quiet calls leave that time
  RttAt(clock, jb, last_loss + 15000);
  EXPECT_EQ(jb.low_target_ms(), 75);
  RttAt(clock, jb, last_loss + 25000);
  EXPECT_EQ(jb.low_target_ms(), 50);
  EXPECT_EQ(jb.high_target_ms(), 50);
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
        jb.InputPacket(Received(it->second, static_cast<uint32_t>(10000 + it->first)));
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
    ASSERT_GT(jb.InputPacket(Received(Bytes(packed.buffer, packed.buffer + packed.data_size), 100 + 20 * i)), 0);
  }
  EXPECT_EQ(jb.sample_rate(), 24000);
  for (int k = 0; k < 5; ++k) {
    AudioFrame out;
    out.frame_size_ms = 20;
    EXPECT_EQ(jb.GetAudioFrame(out), 3840);
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.samples_per_channel, 960);
  }
}

TEST(RTCAudioJitterBufferTest, EndOfStreamSilencesPullsUntilNewerMedia) {
  auto tx = StereoSender::Create();
  ASSERT_NE(tx, nullptr);
  RTCAudioJitterBuffer jb;
  uint16_t seq = 0;
  uint32_t ts = 5000;
  auto media = [&] {
    auto frame = Received(tx->Next(seq++)[0], ts);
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
  auto stale = Received(tx->Next(seq++)[0], 5000);  // not newer than the end-of-stream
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
  for (int i = 0; i < 6; ++i) ASSERT_GT(jb.InputPacket(Received(tx->Next(static_cast<uint16_t>(500 + i))[0], 100 + 20 * i)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 6u);
  // The sender restarted its numbering while time went on.
  EXPECT_GT(jb.InputPacket(Received(tx->Next(3)[0], 300)), 0);
  EXPECT_EQ(jb.NumPacketsInBuffer(), 1u);
  EXPECT_GT(jb.InputPacket(Received(tx->Next(4)[0], 320)), 0);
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
  for (int i = 0; i < 6; ++i) ASSERT_GT(jb.InputPacket(Received(tx->Next(static_cast<uint16_t>(i))[0], 100 + 20 * i)), 0);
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
    jb.InputPacket(Received(packets[0], 5000 + 20 * i));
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

}  // namespace
}  // namespace zomirel

/*
 * Drives a LocalAudioStream on its own message loop and checks what comes out of it: packed Opus
 * packets, FEC packets, mixed PCM, events, statistics and log lines. Rig owns a started stream and
 * feeds it a sine in 10 ms blocks; MixRig adds a listener for the mixed frames. Work is handed to
 * the loop, so a test changes a setting or captures, waits with Sync, and then reads the
 * recorders, whose lists sit behind a mutex. Two captured blocks make one 20 ms frame, so expected
 * frame counts are half the number passed to Capture.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/LocalAudioStream.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCAudioEventCallback.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel::audio {
namespace local_audio_stream_test {

using Bytes = std::vector<uint8_t>;

struct Packet {
  Bytes bytes;
  int32_t frame_type = 0;
  // Stays false when the Recorder was made without a stream to compare against.
  bool on_loop = false;
};

// Records every frame it is given, and whether it came on the stream's loop.
class Recorder : public AudioFrameCallback {
 public:
  // The stream is not owned and has to outlive the frames it delivers here.
  explicit Recorder(LocalAudioStream* stream = nullptr) : stream_(stream) {}
  void OnAudioFrame(AudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Packet p;
    // The bytes are copied because the test looks at them after the callback has returned.
    p.bytes.assign(frame.buffer, frame.buffer + frame.data_size);
    p.frame_type = frame.frame_type;
    p.on_loop = stream_ != nullptr && stream_->message_looper()->IsCurrentThread();
    packets_.push_back(std::move(p));
  }
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // Takes no lock itself: packets() locks the std::mutex, which one thread must not lock twice,
  // and returns a copy that can be filtered at leisure.
  std::vector<Packet> of_type(int32_t type) {
    std::vector<Packet> out;
    for (auto& p : packets()) {
      if (p.frame_type == type) out.push_back(p);
    }
    return out;
  }

 private:
  LocalAudioStream* stream_;
  std::mutex mutex_;
  std::vector<Packet> packets_;
};

class Rig {
 public:
  explicit Rig(int32_t format = kAudioCodecOpus, bool inband_fec = false) {
    stream = std::make_shared<LocalAudioStream>();
    stream->Init();
    packed = std::make_shared<Recorder>(stream.get());
    // In-band FEC is chosen before Start, while the packet callback is registered after it. The
    // closing Sync lets the loop work through these calls before the test goes on.
    stream->EnableInbandFEC(inband_fec);
    LocalAudioStreamParam param;
    param.audio_format = format;
    stream->Start(param);
    stream->SetEncodedDataPackWithUlvoHeaderCallback(packed);
    Sync();
  }
  ~Rig() { stream->UnInit(); }
  // ASSERT_TRUE returns from the function it stands in, so it needs a void function and cannot be
  // written straight into the constructor. A failure ends Sync but not the test that called it.
  void Sync() { ASSERT_TRUE(test::SyncLoop(*stream->message_looper())); }
  // 10 ms frames of 48 kHz mono sine, continuing the phase across calls.
  void Capture(int frames, int16_t amplitude = 8000) {
    for (int i = 0; i < frames; ++i) {
      // The sine is generated from time zero and only its last 480 samples are kept, so blocks
      // join without a jump. With phase_ at 2, 1440 samples are made and samples 960 to 1439 are
      // sent.
      const auto all = test::SineS16(48000, 1, 440.0, amplitude, (phase_ + 1) * 480);
      std::vector<int16_t> block(all.end() - 480, all.end());
      ++phase_;
      AudioFrame frame;
      // 480 mono samples of 2 bytes are 960 bytes, which is 10 ms at 48 kHz.
      frame.SetBuffer(reinterpret_cast<uint8_t*>(block.data()), 960, false);
      frame.sample_rate = 48000;
      frame.channels = 1;
      frame.bits = 16;
      // phase_ has already moved on, so the first block is stamped 10 and not 0.
      frame.timestamp_ms = static_cast<uint32_t>(phase_ * 10);
      stream->OnCaptureData(&frame);
    }
    Sync();
  }
  std::shared_ptr<LocalAudioStream> stream;
  std::shared_ptr<Recorder> packed;

 private:
  // Number of blocks sent so far. It belongs to the rig, so two new rigs given the same calls
  // receive identical input.
  int phase_ = 0;
};

// EXPECT_EQ is used because the ASSERT macros cannot stand in a function that returns a value.
// After a failed parse the caller still gets a reader, and its own checks go on.
UlvoAudioHeaderReader Header(const Bytes& packet) {
  UlvoAudioHeaderReader r;
  EXPECT_EQ(UlvoAudioHeaderReader::Parse(packet.data(), static_cast<int32_t>(packet.size()), &r), 0);
  return r;
}

// Captures 200 ms, restarts the stream, and captures 200 ms more. The 20 packets must form one
// numbered run that a single decoder can play.
TEST(LocalAudioStreamTest, OpusCaptureBecomesNumberedPacketsThatDecodeToTheSine) {
  Rig rig;
  rig.Capture(20);  // 200 ms: 10 packets of 20 ms
  rig.stream->Stop();
  rig.stream->Start(LocalAudioStreamParam());
  // Registered again after the restart, in the same order as in the Rig constructor.
  rig.stream->SetEncodedDataPackWithUlvoHeaderCallback(rig.packed);
  rig.Sync();
  rig.Capture(20);
  const auto media = rig.packed->of_type(kAudioFrameMedia);
  ASSERT_EQ(media.size(), 20u);
  int error = 0;
  // One decoder takes all the packets in order, because Opus carries state from one packet to the
  // next.
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> decoded;
  for (size_t i = 0; i < media.size(); ++i) {
    EXPECT_TRUE(media[i].on_loop);
    UlvoAudioHeaderReader r = Header(media[i].bytes);
    EXPECT_EQ(r.flags, 0xBF);
    EXPECT_EQ(r.subtype, 0);
    EXPECT_EQ(r.rate_code, 7);
    EXPECT_EQ(r.codec, 14);
    EXPECT_EQ(r.frame_code, 1);
    EXPECT_EQ(r.channels, 1);
    // The pair at i = 10 straddles the restart, so numbering has to carry on through Stop and
    // Start. The cast to uint16_t makes a wrap from 65535 to 0 count as a step of 1.
    if (i > 0) {
      EXPECT_EQ(static_cast<uint16_t>(r.seq - Header(media[i - 1].bytes).seq), 1) << "packet " << i;
    }
    const uint8_t* payload = nullptr;
    int32_t len = 0;
    ASSERT_EQ(r.NextPayload(&payload, &len), 0);
    std::vector<int16_t> pcm(960);
    // A return of 960 samples is 20 ms at 48 kHz, the length of one whole packet.
    ASSERT_EQ(opus_decode(decoder, payload, len, pcm.data(), 960, 0), 960);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(decoder);
  // After the codec's delay the decoded signal matches the sine.
  const auto reference = test::SineS16(48000, 1, 440.0, 8000, 9600);
  // Skips the first 960 samples, where the codec is still settling, and compares 100 ms. Even with
  // a lag of 960 the stretch ends at decoded sample 6720, inside the 9600 samples captured before
  // the restart.
  const size_t n = 4800;
  const int32_t lag = test::BestLag(reference.data() + 960, n, decoded.data() + 960, decoded.size() - 960, 960);
  EXPECT_GT(test::SnrDb(reference.data() + 960, decoded.data() + 960 + lag, n), 10.0);
}

// A group has 4 media packets, and the ratio is the percentage of FEC packets added to it: 25
// gives 1, 50 gives 2. A ratio of 150 counts as 100 and gives 4, and 0 leaves no FEC encoder at
// all.
TEST(LocalAudioStreamTest, FecRatioSetsTheGroupAndTheFecPackets) {
  struct Case {
    float ratio;
    bool has_fec;
    int fec_count;
    size_t fec_packets_per_8_media;
  };
  const Case cases[] = {{25.0f, true, 1, 2}, {50.0f, true, 2, 4}, {150.0f, true, 4, 8}, {0.0f, false, 0, 0}};
  for (const Case& c : cases) {
    Rig rig;
    rig.stream->SetEncFecRatio(c.ratio);
    rig.Sync();
    ASSERT_EQ(rig.stream->fec_encoder() != nullptr, c.has_fec) << c.ratio;
    if (c.has_fec) {
      EXPECT_EQ(rig.stream->fec_encoder()->media_count(), 4);
      EXPECT_EQ(rig.stream->fec_encoder()->fec_count(), c.fec_count);
    }
    // 16 blocks make 8 media packets, which are two full groups, so fec_packets_per_8_media is
    // twice fec_count.
    rig.Capture(16);
    EXPECT_EQ(rig.packed->of_type(kAudioFrameMedia).size(), 8u);
    const auto fec = rig.packed->of_type(kAudioFrameFec);
    EXPECT_EQ(fec.size(), c.fec_packets_per_8_media) << c.ratio;
    for (const auto& p : fec) EXPECT_EQ(Header(p.bytes).flags, 0x0E);
    // The statistic holds the ratio after the cut at 100, so the case of 150 expects 100.
    EXPECT_EQ(rig.stream->GetStatistics(2)->GetInt(LocalAudioStatistics::kEntryName, 10004),
              static_cast<int32_t>(std::min(c.ratio, 100.0f)));
  }
}

// The same request for 8000 is made in both mute states: it yields 51200 while publishing and 8000
// while muted.
TEST(LocalAudioStreamTest, EncoderSettingsFollowMuteAndInbandFec) {
  Rig rig;
  rig.stream->SetEncParams(20, 8000);
  rig.Sync();
  EXPECT_EQ(rig.stream->encoder()->GetEncParams().bitrate, 51200);
  rig.stream->MutePublishAudio(true);
  rig.stream->SetEncParams(20, 8000);
  rig.Sync();
  EXPECT_EQ(rig.stream->encoder()->GetEncParams().bitrate, 8000);
  // No SetEncParams follows here, so unmuting by itself has to bring the higher bitrate back.
  rig.stream->MutePublishAudio(false);
  rig.Sync();
  EXPECT_EQ(rig.stream->encoder()->GetEncParams().bitrate, 51200);

  // The capture starts before the second rig is made, so that the rig's log lines are caught.
  test::LogCapture log;
  Rig fec(kAudioCodecOpus, true);
  fec.stream->SetEncParams(40, 32000);
  fec.Sync();
  EXPECT_EQ(fec.stream->encoder()->GetEncParams().frame_len, 20);
  EXPECT_TRUE(log.Contains("SetEncParamsInternal frame_len_ms[40] is changed to 20ms, enable_inbandfec_[1]"));
}

// Mixed frames as the mixed-data callback sees them.
class MixRig : public Rig {
 public:
  // The base constructor has already started the stream when the mixed listener is added. This
  // Recorder gets no stream, so on_loop says nothing for mixed frames.
  MixRig() : Rig(kAudioCodecPcm) {
    mixed = std::make_shared<Recorder>();
    stream->AddMixedDataCallback(mixed);
    Sync();
  }
  std::shared_ptr<Recorder> mixed;
};

// Builds a track already holding ms milliseconds of one constant sample value. At 48 samples per
// millisecond, 40 ms is 1920 samples or 3840 bytes.
std::shared_ptr<AudioTrackBase> TrackOf(int16_t value, int ms) {
  auto track = std::make_shared<AudioTrackBase>(51200);
  std::vector<int16_t> pcm(static_cast<size_t>(48 * ms), value);
  AudioFrame frame;
  frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2), false);
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  track->WriteData(&frame);
  return track;
}

// The packet must hold at least one 16-bit sample.
int16_t FirstSample(const Packet& p) { return reinterpret_cast<const int16_t*>(p.bytes.data())[0]; }

TEST(LocalAudioStreamTest, TracksAreSummedWithSaturationAndMuteSendsSilence) {
  MixRig rig;
  rig.stream->AddTrack(1, TrackOf(30000, 40));
  rig.stream->AddTrack(2, TrackOf(30000, 40));
  rig.Capture(2, 0);  // silent capture: the mix is the tracks alone
  auto mixed = rig.mixed->packets();
  ASSERT_EQ(mixed.size(), 1u);
  // 30000 + 30000 is 60000, which has to stop at 32767; a plain 16-bit wrap would give -5536.
  EXPECT_EQ(FirstSample(mixed[0]), 32767);
  rig.stream->MutePublishAudio(true);
  // The capture is loud and the tracks still hold 20 ms, so the zeros checked below can come only
  // from the mute. Muting must still deliver a frame, and leaves both tracks attached.
  rig.Capture(2, 8000);
  mixed = rig.mixed->packets();
  ASSERT_EQ(mixed.size(), 2u);
  for (size_t i = 0; i < mixed[1].bytes.size(); ++i) ASSERT_EQ(mixed[1].bytes[i], 0);
  EXPECT_EQ(rig.stream->track_count(), 2u);
}

TEST(LocalAudioStreamTest, MixModeAndPauseDiscardCapturedBlocks) {
  MixRig rig;
  rig.stream->EnableMixMode(true);
  rig.Capture(2);  // no tracks at all
  EXPECT_TRUE(rig.mixed->packets().empty());
  rig.stream->AddTrack(7, TrackOf(100, 10));  // less than 20 ms
  rig.Capture(2);
  EXPECT_TRUE(rig.mixed->packets().empty());
  rig.stream->EnableMixMode(false);
  rig.Capture(2);
  // Exactly one frame shows that the four blocks captured in mix mode were dropped. Had they been
  // queued, three frames would come out here.
  EXPECT_EQ(rig.mixed->packets().size(), 1u);
  bool paused = false;
  rig.stream->Pause([&] { paused = true; });
  const int before = rig.stream->do_mix_audio_data_fail_count();
  rig.Capture(4);
  EXPECT_TRUE(paused);
  EXPECT_EQ(rig.mixed->packets().size(), 1u);
  // While paused the count goes up once for each 10 ms block and not once for each 20 ms frame.
  EXPECT_EQ(rig.stream->do_mix_audio_data_fail_count(), before + 4);
  rig.stream->Resume();
  rig.Capture(2);
  // Again only one new frame: the four blocks captured during the pause do not come back after
  // Resume.
  EXPECT_EQ(rig.mixed->packets().size(), 2u);
}

TEST(LocalAudioStreamTest, SpeedAboveOneHoldsFramesBackUntilAWholeOneCollects) {
  MixRig rig;
  // 400 ms at speed 1.5 lasts about 267 ms, or some 13 frames of 20 ms. The checks below ask only
  // for more than 0 and fewer than 20.
  rig.stream->SetCaptureSpeedRate(1.5f);
  rig.Capture(40);
  // 400 ms captured at speed 1.5 come out as fewer than 20 mixed frames.
  const size_t frames = rig.mixed->packets().size();
  EXPECT_GT(frames, 0u);
  EXPECT_LT(frames, 20u);
}

// Each rig starts its sine at phase zero, so all of them get the same input and a byte that
// differs from the plain run comes from the setting under test.
TEST(LocalAudioStreamTest, ReverbTypeChangesThePublishedVoiceAndVoiceChangerDoesNot) {
  MixRig plain;
  plain.Capture(20);
  struct Case {
    int32_t reverb;
    int32_t voice_changer;
    bool changed;
  } cases[] = {{1, 0, true}, {8, 0, true}, {11, 0, false}, {0, 5, false}};
  for (const Case& c : cases) {
    MixRig rig;
    rig.stream->SetCaptureReverbType(c.reverb);
    rig.stream->SetCaptureVoiceChanger(c.voice_changer);
    rig.Capture(20);
    const auto want = plain.mixed->packets();
    const auto got = rig.mixed->packets();
    ASSERT_EQ(got.size(), want.size()) << c.reverb;
    bool differs = false;
    // One differing frame is enough to count as changed.
    for (size_t i = 0; i < got.size(); ++i) differs |= got[i].bytes != want[i].bytes;
    EXPECT_EQ(differs, c.changed) << c.reverb << "/" << c.voice_changer;
  }
}

// Keeps events only; errors and warnings are ignored. The mutex is public because the test reads
// the list directly and has to lock it first.
class EventRecorder final : public ZoCAudioEventCallback {
 public:
  void OnEvent(const std::string&, int32_t code, const std::string& message, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(code, message);
  }
  void OnError(const std::string&, int32_t, const std::string&, const std::string&) override {}
  void OnWarning(const std::string&, int32_t, const std::string&, const std::string&) override {}
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> events;
};

TEST(LocalAudioStreamTest, CaptureVolumeEventAndStatisticsBucket) {
  auto listener = std::make_shared<EventRecorder>();
  AudioEventDispatcher::GetInstance()->AddCallback(listener);
  Rig rig;
  rig.stream->SetSoftwareCaptureVolume(80);
  EXPECT_EQ(rig.stream->GetSoftwareCaptureVolume(), 80);
  {
    // There is no Sync before this, so the event must have been delivered by the time the setter
    // returned. The last entry is checked, as starting the rig may have sent events too.
    std::lock_guard<std::mutex> lock(listener->mutex);
    ASSERT_FALSE(listener->events.empty());
    EXPECT_EQ(listener->events.back().first, 10003);
    EXPECT_EQ(listener->events.back().second, "audio|Event|local|LocalStream: set software capture volume [volume:80]");
  }
  const auto bucket = rig.stream->GetStatistics(2);
  // This is 2^64 - 1, the largest uint64_t, in decimal.
  const std::string id = "18446744073709551615";
  EXPECT_EQ(bucket->GetInt(id, 10001), 48000);
  EXPECT_FALSE(bucket->GetBool(id, 10404));
  EXPECT_FALSE(bucket->GetBool(id, 10408));
  EXPECT_FALSE(bucket->GetBool(id, 10409));
  EXPECT_EQ(bucket->GetInt64(id, 10007), 0);
  EXPECT_EQ(bucket->GetInt64(id, 10008), 0);
  EXPECT_TRUE(bucket->HasID(id));
}

// Replaces each local packet with size_ bytes of 0x5A, whatever the encoder produced, so that the
// test controls the payload length.
class GrowingHook : public AudioCodecDataProcessingCallback {
 public:
  explicit GrowingHook(size_t size) : size_(size) {}
  bool OnLocalAudioData(ZoCopyOnWriteBuffer& packet) override {
    std::vector<uint8_t> bytes(size_, 0x5A);
    packet = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
    return true;
  }
  bool OnRemoteAudioData(ZoCopyOnWriteBuffer&, const std::string&) override { return false; }

 private:
  size_t size_;
};

TEST(LocalAudioStreamTest, CodecHookPayloadsAreUsedOrRefusedBySize) {
  struct Case {
    size_t size;
    size_t packets;
  };
  // Four blocks make two packets. A payload of 100 bytes goes through in both, while one byte
  // above the limit leaves no packet and writes a log line instead.
  const Case cases[] = {{100, 2}, {static_cast<size_t>(LocalAudioStream::kMaxHookPayloadBytes) + 1, 0}};
  for (const Case& c : cases) {
    test::LogCapture log;
    Rig rig;
    auto hook = std::make_shared<GrowingHook>(c.size);
    rig.stream->SetLocalAudioCodecDataProcessingCallback({hook, "user"});
    rig.Capture(4);
    const auto media = rig.packed->of_type(kAudioFrameMedia);
    ASSERT_EQ(media.size(), c.packets) << c.size;
    for (const auto& p : media) {
      UlvoAudioHeaderReader r = Header(p.bytes);
      const uint8_t* payload = nullptr;
      int32_t len = 0;
      ASSERT_EQ(r.NextPayload(&payload, &len), 0);
      EXPECT_EQ(static_cast<size_t>(len), c.size);
    }
    EXPECT_EQ(log.Contains("codec data hook gave"), c.packets == 0);
  }
}

TEST(LocalAudioStreamTest, BadInputIsLoggedAndDropped) {
  test::LogCapture log;
  {
    auto unstarted = std::make_shared<LocalAudioStream>();
    AudioFrame frame(960);
    unstarted->OnCaptureData(&frame);  // no loop
    unstarted->SetEncParams(20, 32000);
    // Two calls without a loop, one capture and one setting, give one error each.
    EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:LocalAudioStream message_looper_ is nullptr!"), 2);
  }
  Rig rig(5);  // no encoder exists for this format
  rig.stream->OnCaptureData(nullptr);
  // Four blocks are two frames, hence two missing-encoder errors below. The null frame before them
  // must add none.
  rig.Capture(4);
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:LocalAudioStream AudioEncoderFactory::CreateEncoder fail. audio format:5"), 1);
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:LocalAudioStream audio encoder is nullptr!"), 2);
  rig.stream->SetEncParams(20, 32000);
  rig.Sync();
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:LocalAudioStream no audio encoder create before call SetEncParam"), 1);
  EXPECT_TRUE(rig.packed->packets().empty());
}

TEST(LocalAudioStreamTest, PackedFramesReachTheNetworkSinkAsPackets) {
  struct Network {
    void OnAudio(const EncodedAudioPacket& packet) {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(packet);
    }
    std::mutex mutex;
    std::vector<EncodedAudioPacket> packets;
  };
  auto network = std::make_shared<Network>();
  // The sink holds the receiver weakly, so network has to stay alive in this test for packets to
  // arrive.
  auto sink = std::make_shared<ZoWeakMemberCallback<EncodedAudioPacket>>(std::weak_ptr<Network>(network),
                                                                         &Network::OnAudio);
  ASSERT_EQ(SinkManager::GetInstance().Reg(SINK_AUDIO_ENCODE_COMPLETE, sink, SinkManager::kLocalMemberId, 1, 0), 0);
  Rig rig;
  auto sender = std::make_shared<ZoCAudioEncodeUlvoDataCallback>();
  rig.stream->SetEncodedDataPackWithUlvoHeaderCallback(sender);
  rig.stream->SetEncFecRatio(25.0f);
  rig.Capture(8);
  // The sink manager is shared by the whole process. Unregistering comes before the assertions,
  // because a failed ASSERT would leave the test with the sink still registered.
  SinkManager::GetInstance().Unreg(SINK_AUDIO_ENCODE_COMPLETE, sink, SinkManager::kLocalMemberId, 1);
  std::lock_guard<std::mutex> lock(network->mutex);
  // Eight blocks make four media packets, one full group, and at a ratio of 25 that group adds one
  // FEC packet, which comes last.
  ASSERT_EQ(network->packets.size(), 5u);  // 4 media, 1 FEC
  EXPECT_EQ(network->packets.back().frame_type, 2u);
  const EncodedAudioPacket& first = network->packets.front();
  EXPECT_EQ(first.frame_type, 1u);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(first.payload.cdata(), static_cast<int32_t>(first.payload.size()), &r), 0);
  // The number in the packed header and the one beside the payload must agree.
  EXPECT_EQ(r.seq, first.sequence_number);
}

}  // namespace local_audio_stream_test
}  // namespace zomirel::audio

/*
 * Runs a real recorder on its own thread under a fake clock and checks the files it leaves, byte
 * by byte or by decoding them with FFmpeg. A typical test configures a path, starts, pushes PCM
 * into the local side, the playout side or an extra track, lets timer periods pass, stops and
 * reads the file. File work happens on the recorder's thread, so the tests sync with its loop
 * before looking at results; UnInit joins that thread and needs no sync. Expected sizes rest on 48
 * kHz mono 16-bit audio, which is 96 bytes per millisecond.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioFileWriteStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadsNamed.h"

namespace zomirel::audio {
namespace audio_file_write_stream_test {

using testing_pcm::ConstantS16;
using testing_pcm::FillS16;

// The recorder holds its callback weakly, so the fixture's failures_ is what keeps this object
// alive. The count is atomic because a failure may be reported on the recorder's thread while the
// test thread reads it.
class CountingFailures : public ZoCAudioFileWriteCallback {
 public:
  void OnAudioFileWriteFail() override { ++failures; }
  std::atomic<int> failures{0};
};

// True for folders as well as files; the checks on new and folder.wav rely on that.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Reads n bytes (at most 4) as a little-endian number, starting from the highest byte: 80 BB 00 00
// gives 0xBB80, which is 48000. The cast to uint8_t matters where char is signed, since 0x80 would
// otherwise be sign-extended and set all the upper bits. The caller must make sure that at + n
// lies within the string.
uint32_t Le(const std::string& bytes, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// The stream's rate and channels as FFmpeg reads the file, and every sample
// it decodes (mono).
struct Decoded {
  bool ok = false;
  int32_t rate = 0;
  int32_t channels = 0;
  std::vector<float> samples;
};

// Demuxes and decodes the whole file. A file that cannot be opened, or that holds anything but a
// single AAC stream, comes back with ok false and no samples.
Decoded DecodeWithFfmpeg(const std::string& path) {
  Decoded out;
  AVFormatContext* format = nullptr;
  // A failed open leaves nothing to free, and the packet and frame are allocated only after it, so
  // returning here leaks nothing.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return out;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1 &&
      format->streams[0]->codecpar->codec_id == AV_CODEC_ID_AAC) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[0]->codecpar);
    out.rate = codec->sample_rate;
    out.channels = codec->ch_layout.nb_channels;
    if (avcodec_open2(codec, decoder, nullptr) == 0) {
      out.ok = true;
      // One packet need not give exactly one frame, so this takes frames until the decoder wants
      // more input or has ended. Receiving releases the frame's previous contents, so no unref is
      // needed between rounds.
      auto drain = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
          // Planar audio keeps each channel in its own plane, so plane 0 is the complete signal
          // only for mono.
          const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
          out.samples.insert(out.samples.end(), data, data + frame->nb_samples);
        }
      };
      while (av_read_frame(format, packet) == 0) {
        if (avcodec_send_packet(codec, packet) != 0) out.ok = false;
        av_packet_unref(packet);
        drain();
      }
      // A null packet puts the decoder into draining mode; without it the frames it still holds
      // back would be missing from the end.
      avcodec_send_packet(codec, nullptr);
      drain();
      // The samples were read as planar floats above, so any other sample format makes them
      // meaningless and the result not ok.
      out.ok = out.ok && codec->sample_fmt == AV_SAMPLE_FMT_FLTP;
    }
  }
  // Reached with codec still null when the stream was not accepted; the FFmpeg free functions take
  // a pointer to null.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return out;
}

// The recorder is owned by a shared_ptr because it derives from enable_shared_from_this. clock_ is
// declared before it and is therefore built earlier and destroyed later, so the clock is there for
// as long as the recorder's thread runs.
class AudioFileWriteStreamTest : public test::TestWithHome {
 protected:
  AudioFileWriteStreamTest() { recorder_->SetCallback(failures_); }
  std::string Path(const std::string& name) const { return home_.root() + "/" + name; }
  // Only the path is set; rate, channels and bits keep their defaults of 48000, 1 and 16, which
  // every size in these tests assumes.
  int32_t Config(const std::string& path) {
    AudioFileWriteParams params;
    params.path = path;
    return recorder_->Config(params);
  }
  void Sync() { ASSERT_TRUE(test::SyncLoop(*recorder_->message_loop())); }
  // One timer period passes on the recorder's thread; the second sync
  // waits for the run that the first one saw due.
  void Tick() {
    clock_.AdvanceMs(AudioFileWriteStream::kPeriodMs);
    Sync();
    Sync();
  }
  // One second of a 440 Hz sine in 20 ms frames, with a timer period
  // after every tenth frame when `ticks`; returns the samples.
  std::vector<int16_t> FeedSecondOfSine(AudioFrameCallback& input, bool ticks) {
    // 48000 samples make 50 blocks of 960, which is 20 ms each.
    const std::vector<int16_t> sine = test::SineS16(48000, 1, 440.0, 8000, 48000);
    for (size_t at = 0; at < sine.size(); at += 960) {
      AudioFrame block;
      FillS16(block, 48000, 1, std::vector<int16_t>(sine.begin() + static_cast<long>(at),
                                                    sine.begin() + static_cast<long>(at + 960)));
      input.OnAudioFrame(block);
      // The condition holds at sample offsets 0, 9600, 19200, 28800 and 38400, so periods pass
      // after blocks 1, 11, 21, 31 and 41. The last nine blocks, 180 ms, come after the final
      // period and are left for the stop to write.
      if (ticks && at % (960 * 10) == 0) Tick();
    }
    return sine;
  }
  void StopAndSync() {
    recorder_->Stop();
    Sync();
  }

  test::FakeClock clock_;
  std::shared_ptr<AudioFileWriteStream> recorder_ = std::make_shared<AudioFileWriteStream>();
  std::shared_ptr<CountingFailures> failures_ = std::make_shared<CountingFailures>();
};

TEST_F(AudioFileWriteStreamTest, OneSecondOfWavHasItsSizesInTheHeaderAndTheSamplesAfterIt) {
  // The mixed-case extension also checks that the format is chosen whatever the letter case.
  const std::string path = Path("talk.Wav");
  ASSERT_EQ(Config(path), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  Sync();
  // The second is 96000 bytes and no timer period drains it, so it has to fit whole in the local
  // track's 102400 bytes. A longer feed would need ticks.
  const std::vector<int16_t> sine = FeedSecondOfSine(*recorder_->LocalSink(), false);
  // Never processed by the timer: stopping writes what is buffered.
  StopAndSync();
  const std::string file = test::ReadFile(path);
  ASSERT_EQ(file.size(), 96044u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 96044 - 8 = 96036.
  EXPECT_EQ(Le(file, 4, 4), 96036u);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le(file, 16, 4), 16u);
  EXPECT_EQ(Le(file, 20, 2), 1u);
  EXPECT_EQ(Le(file, 22, 2), 1u);
  EXPECT_EQ(Le(file, 24, 4), 48000u);
  // Byte rate is 48000 samples of 2 bytes, and the next field, the block size, is one 2-byte mono
  // sample.
  EXPECT_EQ(Le(file, 28, 4), 96000u);
  EXPECT_EQ(Le(file, 32, 2), 2u);
  EXPECT_EQ(Le(file, 34, 2), 16u);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(Le(file, 40, 4), 96000u);
  EXPECT_EQ(std::memcmp(file.data() + 44, sine.data(), 96000), 0);
  EXPECT_EQ(recorder_->written_bytes(), 96044);
  EXPECT_EQ(failures_->failures.load(), 0);
}

TEST_F(AudioFileWriteStreamTest, AacIsAnAdtsStreamThatFfmpegDecodesAt48kHzMono) {
  const std::string path = Path("talk.AAC");
  ASSERT_EQ(Config(path), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  Sync();
  // Passing the recorder itself feeds the playout side, since its OnAudioFrame forwards to
  // OnPlayoutData; the WAV test goes through LocalSink instead.
  FeedSecondOfSine(*recorder_, true);
  StopAndSync();
  const std::string file = test::ReadFile(path);
  ASSERT_GT(file.size(), 1000u);
  // An ADTS header begins with a sync word of twelve set bits, so the first byte is 0xFF.
  EXPECT_EQ(static_cast<uint8_t>(file[0]), 0xFF);
  const Decoded decoded = DecodeWithFfmpeg(path);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rate, 48000);
  EXPECT_EQ(decoded.channels, 1);
  // The whole second, with at most the encoder's priming and the padded
  // last frame around it.
  EXPECT_GE(decoded.samples.size(), 48000u);
  EXPECT_LE(decoded.samples.size(), 48000u + 3 * 1024u);
  double energy = 0;
  // Only the middle half second is measured, clear of the priming at the start and the padding at
  // the end.
  for (size_t i = 12000; i < 36000; ++i) energy += decoded.samples[i] * decoded.samples[i];
  // FFmpeg's floats run from -1 to 1, so they are scaled back to 16-bit units. A sine of amplitude
  // 8000 has an RMS of about 5657, and the tolerance of 600 leaves room for lossy coding.
  const double rms = std::sqrt(energy / 24000) * 32768.0;
  EXPECT_NEAR(rms, 8000 / std::sqrt(2.0), 600);
}

// What one timer period records: the playout side sets the pace unless the
// local side runs the skew limit ahead, and the playout alone is recorded
// when there is no local audio. Stopping then writes the rest, mixed.
TEST_F(AudioFileWriteStreamTest, EachPeriodWaitsForThePlayoutUnlessTheLocalSideIsFarAhead) {
  struct Case {
    int32_t local_ms, playout_ms, period_ms;
  };
  // In {240, 20, 240} the local side leads by 220 ms, past the 200 ms limit, so all of it is
  // recorded. In {100, 60, 60} it leads by only 40 ms and the period stops where the playout ends.
  // {100, 0, 0} and {200, 0, 200} sit on either side of the limit.
  const Case cases[] = {
      {100, 0, 0}, {200, 0, 200}, {0, 100, 100}, {100, 60, 60}, {60, 100, 60}, {240, 20, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local_ms << "/" << c.playout_ms);
    const std::string path = Path("mix.pcm");
    ASSERT_EQ(Config(path), 0);
    ASSERT_EQ(recorder_->Start(), 0);
    Sync();
    if (c.local_ms > 0) recorder_->OnLocalData(ConstantS16(48000, 1, c.local_ms, 1000).get());
    if (c.playout_ms > 0) recorder_->OnPlayoutData(ConstantS16(48000, 1, c.playout_ms, 300).get());
    Tick();
    // The path is reused for each case, so this also shows that the byte count starts again with
    // every recording.
    EXPECT_EQ(recorder_->written_bytes(), c.period_ms * 96);
    StopAndSync();
    const std::string file = test::ReadFile(path);
    // Raw PCM has no header, and the stop runs on to the end of the longer side. For {100, 60, 60}
    // that is 9600 bytes, 5760 from the period and 3840 from the stop.
    ASSERT_EQ(file.size(), static_cast<size_t>(std::max(c.local_ms, c.playout_ms) * 96));
    int16_t first = 0;
    std::memcpy(&first, file.data(), 2);
    EXPECT_EQ(first, (c.local_ms > 0 ? 1000 : 0) + (c.playout_ms > 0 ? 300 : 0));
  }
  EXPECT_EQ(failures_->failures.load(), 0);
}

TEST_F(AudioFileWriteStreamTest, PathsChooseTheFormatAndBadOnesLeaveNoFile) {
  ASSERT_TRUE(test::WriteFile(Path("plain"), "not a folder"));
  ASSERT_TRUE(test::WriteFile(Path("old.wav"), std::string(5000, 'x')));
  // A folder whose name looks like a recording: configuring it must fail and must not remove it.
  ASSERT_EQ(mkdir(Path("folder.wav").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int32_t result;
  };
  const Case cases[] = {
      {Path("old.wav"), 0},              // replaced
      {Path("a.Wav"), 0},
      {Path("b.AAC"), 0},
      {Path("c.pcm"), 0},
      {Path("new/d.wav"), 0},            // one missing level is made
      {Path("e.mp3"), -3},
      {Path("noextension"), -3},
      {"", -2},
      {Path("plain/f.wav"), -2},         // a file where a folder should be
      {Path("x/y/g.wav"), -2},           // two levels missing
      {Path("folder.wav"), -2},          // never a folder removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Config(c.path), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(Exists(c.path));
      // old.wav began with 5000 bytes, so a smaller size shows that its contents were replaced and
      // not appended to.
      EXPECT_LT(test::ReadFile(c.path).size(), 5000u);
    } else if (!c.path.empty() && c.path != Path("folder.wav")) {
      EXPECT_FALSE(Exists(c.path));
    }
  }
  // A file configured but never recorded goes with the next configuration
  // or the stop; the refused ones left nothing.
  for (const char* name : {"old.wav", "a.Wav", "b.AAC", "c.pcm", "new/d.wav", "x"}) {
    EXPECT_FALSE(Exists(Path(name))) << name;
  }
  EXPECT_TRUE(Exists(Path("new")));
  EXPECT_TRUE(Exists(Path("folder.wav")));
  ASSERT_EQ(Config(Path("last.pcm")), 0);
  EXPECT_TRUE(Exists(Path("last.pcm")));
  recorder_->Stop();
  Sync();
  EXPECT_FALSE(Exists(Path("last.pcm")));
  EXPECT_EQ(failures_->failures.load(), 0);  // nothing was started
}

TEST_F(AudioFileWriteStreamTest, AnEmptyRecordingLeavesNoFileAndReportsAFailure) {
  for (const char* name : {"empty.wav", "empty.aac", "empty.pcm"}) {
    SCOPED_TRACE(name);
    const int before = failures_->failures.load();
    ASSERT_EQ(Config(Path(name)), 0);
    ASSERT_EQ(recorder_->Start(), 0);
    StopAndSync();
    EXPECT_FALSE(Exists(Path(name)));
    // Exactly one report for each recording, whatever the format.
    EXPECT_EQ(failures_->failures.load(), before + 1);
  }
}

TEST_F(AudioFileWriteStreamTest, ConfigAndStartAreRefusedWhileARecordingRuns) {
  const std::string path = Path("first.wav");
  ASSERT_EQ(Config(path), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  Sync();
  recorder_->OnLocalData(ConstantS16(48000, 1, 400, 1000).get());
  Tick();
  // 400 ms of local audio with no playout is past the skew limit, so one period takes it all. The
  // 44 header bytes are not counted until the file is finished.
  EXPECT_EQ(recorder_->written_bytes(), 400 * 96);
  EXPECT_EQ(Config(Path("second.wav")), AudioFileWriteStream::kErrBusy);
  // Even the same path is refused; opening it again would wipe the 400 ms already recorded.
  EXPECT_EQ(Config(path), AudioFileWriteStream::kErrBusy);
  EXPECT_EQ(recorder_->Start(), AudioFileWriteStream::kErrBusy);
  EXPECT_FALSE(Exists(Path("second.wav")));
  recorder_->OnLocalData(ConstantS16(48000, 1, 200, 1000).get());
  StopAndSync();
  const std::string file = test::ReadFile(path);
  ASSERT_EQ(file.size(), 44u + 600u * 96);
  EXPECT_EQ(Le(file, 40, 4), 600u * 96);

  // Once stopped a new recording may go to a new file; the first stays,
  // and audio from before the new configuration is not in the new file.
  recorder_->OnLocalData(ConstantS16(48000, 1, 100, 7).get());
  ASSERT_EQ(Config(Path("second.wav")), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  recorder_->OnLocalData(ConstantS16(48000, 1, 20, 1000).get());
  StopAndSync();
  EXPECT_EQ(test::ReadFile(Path("second.wav")).size(), 44u + 20u * 96);
  EXPECT_EQ(test::ReadFile(path).size(), 44u + 600u * 96);
}

TEST_F(AudioFileWriteStreamTest, ExtraTracksAreMixedIn) {
  // The recorder keeps only a weak_ptr, so this local pointer must outlive the stop for the track
  // to be mixed.
  auto extra = std::make_shared<AudioTrackBase>(AudioFileWriteStream::kRingBytes);
  recorder_->AddTrack(extra);
  const std::string path = Path("extra.pcm");
  ASSERT_EQ(Config(path), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  recorder_->OnLocalData(ConstantS16(48000, 1, 40, 1000).get());
  extra->WriteData(ConstantS16(48000, 1, 60, 5).get());
  StopAndSync();
  std::string file = test::ReadFile(path);
  ASSERT_EQ(file.size(), 60u * 96);
  std::vector<int16_t> samples(file.size() / 2);
  std::memcpy(samples.data(), file.data(), file.size());
  // The local side lasts 40 ms and the extra track 60, so the file opens with 1000 + 5 and ends
  // with the extra track's 5 alone.
  EXPECT_EQ(samples.front(), 1005);
  EXPECT_EQ(samples.back(), 5);
  recorder_->RemoveTrack(extra->audio_track_id());
}

// The recorder's thread, by the name the kernel keeps.
constexpr const char* kRecorderThread = "AudioFileWriteS";

TEST_F(AudioFileWriteStreamTest, UnInitFinishesTheRecordingJoinsTheThreadAndRefusesWhatComesLater) {
  Sync();  // the thread has named itself
  // The kernel keeps 15 characters of a thread name, hence the cut-off constant. Counts are
  // compared with this starting value, so other threads of the same name do not disturb the test.
  const int before = test::ThreadsNamed(kRecorderThread);
  ASSERT_GE(before, 1);
  const std::string path = Path("last.wav");
  ASSERT_EQ(Config(path), 0);
  ASSERT_EQ(recorder_->Start(), 0);
  Sync();
  recorder_->OnLocalData(ConstantS16(48000, 1, 400, 1000).get());
  Tick();
  // Still buffered when the recorder ends.
  recorder_->OnLocalData(ConstantS16(48000, 1, 200, 1000).get());
  recorder_->UnInit();
  // No sync is possible or needed here: UnInit has already finished the file and joined the
  // thread.
  const std::string file = test::ReadFile(path);
  ASSERT_EQ(file.size(), 44u + 600u * 96);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(Le(file, 40, 4), 600u * 96);
  int16_t last = 0;
  std::memcpy(&last, file.data() + file.size() - 2, 2);
  EXPECT_EQ(last, 1000);
  EXPECT_EQ(recorder_->message_loop(), nullptr);
  EXPECT_EQ(recorder_->state(), AudioFileWriteStream::kStopped);
  EXPECT_EQ(test::ThreadsNamed(kRecorderThread), before - 1);

  test::LogCapture log;
  EXPECT_EQ(Config(Path("late.wav")), AudioFileWriteStream::kErrClosed);
  EXPECT_EQ(recorder_->Start(), AudioFileWriteStream::kErrClosed);
  EXPECT_TRUE(log.Contains("refused: the recorder is closed"));
  // Input, Stop and a second UnInit after the end must change nothing, as the unchanged file and
  // failure count show.
  recorder_->OnLocalData(ConstantS16(48000, 1, 20, 1000).get());
  recorder_->Stop();
  recorder_->UnInit();
  EXPECT_FALSE(Exists(Path("late.wav")));
  EXPECT_EQ(test::ReadFile(path), file);
  EXPECT_EQ(failures_->failures.load(), 0);

  // One made without a thread never starts one.
  auto threadless = std::make_shared<AudioFileWriteStream>(false);
  EXPECT_EQ(threadless->message_loop(), nullptr);
  AudioFileWriteParams params;
  params.path = Path("never.wav");
  EXPECT_EQ(threadless->Config(params), AudioFileWriteStream::kErrClosed);
  EXPECT_EQ(threadless->Start(), AudioFileWriteStream::kErrClosed);
  threadless->Stop();
  threadless.reset();
  EXPECT_FALSE(Exists(params.path));
  EXPECT_EQ(test::ThreadsNamed(kRecorderThread), before - 1);
}

// Another thread records over and over while UnInit runs: each call is
// taken or refused, once refused always refused, and a file left behind is
// a finished one.
TEST_F(AudioFileWriteStreamTest, CallsRacingUnInitAreTakenOrRefusedAndLeaveOnlyAFinishedFile) {
  const std::string path = Path("race.wav");
  std::vector<int32_t> results;
  std::promise<void> first_round;
  std::thread caller([&] {
    // Only this thread touches results until the join, so the vector needs no lock. Stop precedes
    // the next Config, which is why kErrBusy is never an accepted result.
    for (int i = 0; i < 200; ++i) {
      results.push_back(Config(path));
      results.push_back(recorder_->Start());
      recorder_->OnLocalData(ConstantS16(48000, 1, 20, 1000).get());
      recorder_->Stop();
      if (i == 0) first_round.set_value();
    }
  });
  const bool started = first_round.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  recorder_->UnInit();
  caller.join();
  // Asserted only after the join, because returning early with a joinable std::thread would
  // terminate the program.
  ASSERT_TRUE(started);
  ASSERT_EQ(results[0], 0);
  EXPECT_EQ(recorder_->message_loop(), nullptr);
  bool closed = false;
  for (const int32_t result : results) {
    if (closed) {
      ASSERT_EQ(result, AudioFileWriteStream::kErrClosed);
    } else {
      ASSERT_TRUE(result == 0 || result == AudioFileWriteStream::kErrClosed) << result;
      closed = result == AudioFileWriteStream::kErrClosed;
    }
  }
  EXPECT_EQ(Config(path), AudioFileWriteStream::kErrClosed);
  if (Exists(path)) {
    const std::string file = test::ReadFile(path);
    // Any file that survives holds at least one 20 ms block, 44 + 1920 bytes, and a header that
    // matches its real length.
    ASSERT_GE(file.size(), 44u + 20u * 96);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(Le(file, 40, 4), file.size() - 44);
  }
}

}  // namespace audio_file_write_stream_test
}  // namespace zomirel::audio

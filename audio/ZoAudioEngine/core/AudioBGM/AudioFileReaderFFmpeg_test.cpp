/*
 * Runs the FFmpeg music reader end to end on files made on the spot and on an HTTPS server on this
 * machine. A collector is handed to the reader as its callback, Decode is called until an end or
 * an error arrives, and the tests judge the gathered PCM by length, peak and format. Length is
 * worked out for 48 kHz stereo, which the shared open helper requests after a successful Open. The
 * network tests also change a process-wide trust setting and put it back afterwards.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReaderFFmpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/TestHome.h"

namespace zomirel::audio {
namespace audio_file_reader_ffmpeg_test {

namespace fs = std::filesystem;

// Collects every answer of a reader until the end of data or an error.
class Collector : public AudioDecodeCallback {
 public:
  void OnDecodeData(AudioFrame* frame) override {
    ++chunks;
    // The flag is sticky: one chunk in another format turns it false for good.
    formats_ok = formats_ok && frame->sample_rate == 48000 && frame->channels == 2 && frame->bits == 16;
    const auto* samples = reinterpret_cast<const int16_t*>(frame->buffer);
    // data_size counts bytes and a sample takes two, so 4096 bytes append 2048 interleaved
    // samples.
    pcm.insert(pcm.end(), samples, samples + frame->data_size / 2);
  }
  void OnDecodeError(int32_t code, const std::string& message) override {
    error_code = code;
    error_message = message;
  }
  void OnDecodeEndOfFile() override { ++ends; }

  // Decodes until an end or an error; false when neither came.
  bool DrainFrom(AudioFileReader& reader, int limit = 100000) {
    // The limit turns a reader that never finishes into a failed test instead of a hang. Nothing
    // is reset here, so a collector that has already seen an end or an error makes no further
    // calls.
    for (int i = 0; i < limit && ends == 0 && error_code == 0; ++i) reader.Decode();
    return ends > 0 || error_code != 0;
  }
  int32_t Peak() const {
    int32_t peak = 0;
    // Widening first matters for -32768, whose magnitude does not fit in 16 bits.
    for (int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
    return peak;
  }
  // Samples are halved into stereo frames before scaling: 96000 samples are 48000 frames, so 1000
  // ms.
  int64_t Ms() const { return static_cast<int64_t>(pcm.size()) / 2 * 1000 / 48000; }

  std::vector<int16_t> pcm;
  int chunks = 0;
  int ends = 0;
  bool formats_ok = true;
  int32_t error_code = 0;
  std::string error_message;
};

class ReaderTest : public test::TestWithHome {
 protected:
  std::string Path(const std::string& name) { return home_.root() + "/" + name; }

  // The reader is given a bare pointer, so the tests declare the collector first and it outlives
  // the reader. Null means Open refused the path.
  static std::unique_ptr<AudioFileReaderFFmpeg> OpenReader(const std::string& path, Collector* collector) {
    auto reader = std::make_unique<AudioFileReaderFFmpeg>();
    reader->SetCallback(collector);
    if (!reader->Open(path)) return nullptr;
    reader->SetOutputFormat(48000, 2);
    return reader;
  }
};

TEST_F(ReaderTest, DecodesEveryFormatTo48kStereo16Bit) {
  const struct {
    std::string name;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"pcm.wav", [](const std::string& p) { return testing::WriteToneWav(p, 44100, 1, 1000); }},
      {"float.wav", [](const std::string& p) { return testing::WriteToneWav(p, 48000, 2, 1000, true); }},
      {"tone.mp3", [](const std::string& p) { return testing::EncodeToneFile(p, "mp3", "libmp3lame", 44100, 2, 1000); }},
      {"tone.m4a", [](const std::string& p) { return testing::EncodeToneFile(p, "mp4", "aac", 48000, 2, 1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make(Path(c.name)));
    Collector collector;
    auto reader = OpenReader(Path(c.name), &collector);
    ASSERT_NE(reader, nullptr);
    // Lossy encoders work in whole frames, so lengths cannot match exactly: one MP3 frame of 1152
    // samples already lasts about 26 ms at 44100 Hz.
    EXPECT_NEAR(reader->GetDuration(), 1000, 60);
    ASSERT_TRUE(collector.DrainFrom(*reader));
    EXPECT_EQ(collector.error_code, 0) << collector.error_message;
    EXPECT_TRUE(collector.formats_ok);
    EXPECT_NEAR(collector.Ms(), 1000, 60);
    // Half scale in every format: float samples are scaled, not truncated.
    EXPECT_NEAR(collector.Peak(), 16384, 2000);
    // The end keeps being reported.
    reader->Decode();
    // The drain stopped at the first end, so the extra call accounts for the second.
    EXPECT_EQ(collector.ends, 2);
  }
}

TEST_F(ReaderTest, ReadsTheLastAudioTrack) {
  // The two levels tell the tracks apart: the first is silent and the second, at half scale, peaks
  // near 16384, so passing 12000 shows which one was decoded.
  ASSERT_TRUE(testing::EncodeToneFile(Path("two.m4a"), "mp4", "aac", 48000, 2, 500, {0.0, 0.5}));
  Collector collector;
  auto reader = OpenReader(Path("two.m4a"), &collector);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(collector.DrainFrom(*reader));
  EXPECT_GT(collector.Peak(), 12000);
}

TEST_F(ReaderTest, SeekStartsAtTheRequestedTime) {
  ASSERT_TRUE(testing::WriteToneWav(Path("tone.wav"), 48000, 2, 2000));
  Collector collector;
  auto reader = OpenReader(Path("tone.wav"), &collector);
  ASSERT_NE(reader, nullptr);
  // One call before the seek makes it start from a reader already in use, not a fresh one.
  reader->Decode();
  EXPECT_TRUE(reader->Seek(1500));
  // Audio delivered before the seek must not count. What remains is 2000 - 1500 = 500 ms, and
  // starting 50 ms early would already fail.
  collector.pcm.clear();
  ASSERT_TRUE(collector.DrainFrom(*reader));
  EXPECT_NEAR(collector.Ms(), 500, 25);
}

TEST_F(ReaderTest, FileWithoutExtensionOpensThroughTheLink) {
  const std::string links = ZoCAudioFileExtensionRepairer::LinkFolder();
  // The test folder sits beside the link folder because a hard link cannot cross file systems, and
  // the test home may be on another one.
  std::string dir = fs::path(links).parent_path().string() + "/qumo-reader-test-XXXXXX";
  // mkdtemp writes the final name into dir in place, so paths below it can only be built
  // afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string raw = dir + "/track";
  ASSERT_TRUE(testing::EncodeToneFile(raw, "mp3", "libmp3lame", 48000, 2, 500));
  std::string opened;
  {
    Collector collector;
    auto reader = OpenReader(raw, &collector);
    ASSERT_NE(reader, nullptr);
    opened = reader->opened_url();
    // Only the prefix is compared, since the link name goes on with a process-wide counter.
    EXPECT_EQ(opened.rfind("file:" + links + "/track", 0), 0u) << opened;
    ASSERT_TRUE(collector.DrainFrom(*reader));
    EXPECT_NEAR(collector.Ms(), 500, 60);
  }
  // The reader is gone with the inner scope, and its repairer deletes the link on destruction.
  // substr(5) drops "file:" to leave a plain path.
  EXPECT_FALSE(fs::exists(opened.substr(5)));
  fs::remove_all(dir);
}

TEST_F(ReaderTest, RefusesWhatIsNotAReadableAudioFileOrAnAllowedStream) {
  ASSERT_TRUE(testing::WriteToneWav(Path("a.wav"), 48000, 2, 200));
  ASSERT_TRUE(test::WriteFile(Path("notes.txt"), std::string(4096, 'x')));
  ASSERT_TRUE(test::WriteFile(Path("noise.mp3"), std::string(4096, '\x5a')));
  // A playlist naming a real file: opening it would read another file.
  ASSERT_TRUE(test::WriteFile(Path("list.m3u8"), "#EXTM3U\n#EXTINF:1,\n" + Path("a.wav") + "\n"));
  ASSERT_TRUE(test::WriteFile(Path("list.ffconcat"), "ffconcat version 1.0\nfile '" + Path("a.wav") + "'\n"));
  // The wrapped forms name a.wav, which exists and is readable, so their refusal cannot be put
  // down to a missing file.
  const std::string cases[] = {
      "concat:" + Path("a.wav") + "|" + Path("a.wav"),
      "subfile:,start,0,end,0,:" + Path("a.wav"),
      "pipe:0",
      "ftp://127.0.0.1/a.wav",
      "file://" + Path("a.wav"),
      Path("missing.wav"),
      Path("notes.txt"),
      Path("noise.mp3"),
      Path("list.m3u8"),
      Path("list.ffconcat"),
      "",
  };
  for (const std::string& path : cases) {
    Collector collector;
    AudioFileReaderFFmpeg reader;
    reader.SetCallback(&collector);
    EXPECT_FALSE(reader.Open(path)) << path;
    // A refused Open must leave a reader that can still be called: no duration, and a Decode that
    // delivers no data.
    EXPECT_EQ(reader.GetDuration(), 0) << path;
    reader.Decode();
    EXPECT_EQ(collector.chunks, 0) << path;
  }
}

// A file declaring a rate no music has: its audio is dropped rather than
// resampled through tables of gigabytes.
TEST_F(ReaderTest, AudioAtAnImplausibleRateIsDroppedNotResampled) {
  // Sun audio: 32-bit big-endian PCM, one channel, 1,779,179,328 Hz.
  std::string au = {'.', 's', 'n', 'd', 0, 0, 0, 24, 0, 0, 0x10, 0, 0, 0, 0, 5};
  // These eight bytes complete the 24-byte header: 0x6a0c1f40 is the rate, 1779179328, and the
  // last four give one channel.
  au += std::string{0x6a, 0x0c, 0x1f, 0x40, 0, 0, 0, 1};
  au += std::string(4096, '\x11');
  ASSERT_TRUE(test::WriteFile(Path("fast.au"), au));
  ASSERT_TRUE(testing::WriteToneWav(Path("tone.wav"), 8000, 1, 100));
  // The 8000 Hz file is the control: it must still play, so a rate limit set too tight fails here
  // too.
  for (const auto& [name, plays] : {std::pair<std::string, bool>{"fast.au", false}, {"tone.wav", true}}) {
    Collector collector;
    std::unique_ptr<AudioFileReaderFFmpeg> reader = OpenReader(Path(name), &collector);
    ASSERT_NE(reader, nullptr) << name;
    EXPECT_TRUE(collector.DrainFrom(*reader)) << name;
    EXPECT_EQ(collector.chunks > 0, plays) << name;
  }
}

TEST(ReaderSchemeTest, NetworkSchemesIgnoreCaseAndNameTheirProtocols) {
  // The last three entries are near misses: a longer scheme beginning with http, a single slash,
  // and a scheme that is not at the start. Protocol lists are compared as whole strings, so their
  // order counts.
  const struct {
    const char* url;
    bool net;
    const char* protocols;
  } cases[] = {
      {"http://127.0.0.1/a.mp3", true, "http,https,tls,tcp"},
      {"HTTP://127.0.0.1/a.mp3", true, "http,https,tls,tcp"},
      {"HttpS://127.0.0.1/a.mp3", true, "http,https,tls,tcp"},
      {"rtmp://127.0.0.1/live", true, "http,https,tls,tcp,rtmp"},
      {"RTSP://127.0.0.1/live", true, "http,https,tls,tcp,rtsp,rtp,udp"},
      {"ftp://127.0.0.1/a.mp3", false, ""},
      {"httpx://127.0.0.1/a.mp3", false, ""},
      {"http:/127.0.0.1/a.mp3", false, ""},
      {"/music/http://a.mp3", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioFileReaderFFmpeg::IsNetStream(c.url), c.net) << c.url;
    EXPECT_EQ(AudioFileReaderFFmpeg::NetworkProtocols(c.url), c.protocols) << c.url;
  }
}

// Music over HTTPS from a server on 127.0.0.1.
class NetworkReaderTest : public ReaderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::EncodeToneFile(Path("tone.mp3"), "mp3", "libmp3lame", 48000, 2, 1000));
    ASSERT_TRUE(testing::WriteToneWav(Path("local.wav"), 48000, 2, 200));
    const std::string mp3 = test::ReadFile(Path("tone.mp3"));
    // The handlers capture copies, because they run after the locals of SetUp are gone.
    server_.Route("/tone.mp3", [mp3](const test::FakeHttpsRequest&) {
      test::FakeHttpsResponse response;
      response.body = mp3;
      response.headers = {{"Content-Type", "audio/mpeg"}};
      return response;
    });
    const std::string local = Path("local.wav");
    // A playlist naming a file of this machine.
    server_.Route("/list.m3u8", [local](const test::FakeHttpsRequest&) {
      test::FakeHttpsResponse response;
      response.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + local + "\n#EXT-X-ENDLIST\n";
      response.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
      return response;
    });
    ASSERT_TRUE(server_.Start(home_.root()));
    AudioFileReaderFFmpeg::SetTrustedCaFile(server_.ca_file());
  }
  void TearDown() override {
    // Left set, the static CA file would carry over into later tests.
    AudioFileReaderFFmpeg::SetTrustedCaFile("");
    server_.Stop();
  }

  test::FakeHttpsServer server_;
};

TEST_F(NetworkReaderTest, StreamsFromATrustedServerWhateverTheSchemeCase) {
  std::string shouted = server_.Url("/tone.mp3");
  shouted.replace(0, 5, "HTTPS");
  for (const std::string& url : {server_.Url("/tone.mp3"), shouted}) {
    SCOPED_TRACE(url);
    Collector collector;
    auto reader = OpenReader(url, &collector);
    ASSERT_NE(reader, nullptr);
    EXPECT_NEAR(reader->GetDuration(), 1000, 60);
    ASSERT_TRUE(collector.DrainFrom(*reader));
    EXPECT_EQ(collector.error_code, 0) << collector.error_message;
    EXPECT_NEAR(collector.Ms(), 1000, 60);
  }
}

TEST_F(NetworkReaderTest, RefusesAPlaylistAndAnUntrustedServer) {
  Collector collector;
  AudioFileReaderFFmpeg reader;
  reader.SetCallback(&collector);
  // The server is still trusted at this point, so the refusal is not down to its certificate.
  EXPECT_FALSE(reader.Open(server_.Url("/list.m3u8")));
  AudioFileReaderFFmpeg::SetTrustedCaFile("");
  // The same file streams in the test above; only the trusted root has changed.
  EXPECT_FALSE(reader.Open(server_.Url("/tone.mp3")));
}

}  // namespace audio_file_reader_ffmpeg_test
}  // namespace zomirel::audio

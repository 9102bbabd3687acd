/*
 * Exercises the dump helpers against real files in the caches folder of a test home, then checks
 * the console and numeric helpers on small fixed inputs. Files are written through the named
 * slots, closed so that buffered bytes reach the disk, and then read back directly, through the
 * helpers or with python3 and sox. The slot table and the switch-file cache are process-wide, so
 * the fixture empties both after each test. The WAV reader is fed headers built byte by byte,
 * which lets one field at a time be broken.
 */
#include "modules/libAecmaec/DebugDump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Directories.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace debug_dump_test {

class DebugDumpTest : public test::TestWithHome {
 protected:
  // An open slot or a remembered switch path would otherwise carry over into the next test, since
  // that state outlives the fixture.
  void TearDown() override { DebugDump_CloseAll(); }
  std::string Path(const std::string& name) const { return platform::CachesDir() + "/" + name; }

  // Runs a shell command and returns what it wrote to standard output. The exit status is dropped
  // and a failed popen gives an empty string, so callers detect failure by comparing the text.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    pclose(pipe);
    return out;
  }

  static std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    // The cast keeps the low eight bits of each shift, lowest byte first: 48000 is 0xBB80 and
    // becomes 80 BB 00 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  }
  static std::string Le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
  // A mono 16-bit WAV header with its format chunk at `fmt_size` bytes and
  // an optional chunk between the format and the data chunk.
  static std::string WavHeader(uint32_t fmt_size, const std::string& extra_chunk, uint32_t data_bytes) {
    // fmt_size must be at least 16, or the unsigned subtraction below wraps to a huge length. The
    // RIFF size counts neither the extra format bytes nor the extra chunk, so list.wav declares 12
    // bytes too few and the reader is still expected to accept it.
    std::string h = "RIFF" + Le32(36 + data_bytes) + "WAVEfmt " + Le32(fmt_size) + Le16(1) + Le16(1) +
                    Le32(16000) + Le32(32000) + Le16(2) + Le16(16);
    h += std::string(fmt_size - 16, '\0');
    return h + extra_chunk + "data" + Le32(data_bytes);
  }
};

TEST_F(DebugDumpTest, NamedFilesAppendAndTheTableHoldsFifty) {
  const char a[] = "abc";
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 3, "named.raw"), 3u);
  // The slot stays open between calls, so this continues after the first three bytes and the file
  // ends up as "abc" plus "ab".
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 2, "named.raw"), 2u);
  DebugDump_CloseByName("named.raw");
  EXPECT_EQ(test::ReadFile(Path("named.raw")), "abcab");
  struct stat st{};
  ASSERT_EQ(::stat(Path("named.raw").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, platform::kPrivateFileMode);

  // Closing the name freed its slot, so this read opens the file afresh and starts at its first
  // byte.
  char back[5] = {};
  EXPECT_EQ(DebugDump_ReadByName(back, 1, 5, "named.raw"), 5u);
  EXPECT_EQ(std::string(back, 5), "abcab");
  DebugDump_CloseByName("named.raw");
  DebugDump_CloseByName("never-opened");  // ignored

  // Fifty different names fill the table; repeating one name would reuse its slot and never reach
  // the limit.
  for (int i = 0; i < kDebugDumpSlots; ++i) {
    const std::string name = "slot" + std::to_string(i);
    ASSERT_EQ(DebugDump_WriteByName(a, 1, 1, name.c_str()), 1u) << i;
  }
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, "slot50"), 0u);
  EXPECT_FALSE(std::filesystem::exists(Path("slot50")));
  int ch = 0, rate = 0, bits = 0;
  // any.wav does not exist, yet the result is 1 and not 2: the search for a free slot comes before
  // the attempt to open the file.
  EXPECT_EQ(DebugDump_OpenWavForRead(&ch, &rate, &bits, "any.wav"), 1);
  DebugDump_CloseAll();
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, "slot50"), 1u);
}

TEST_F(DebugDumpTest, NamesOverTheSlotSizeOrOutsideTheFolderRefused) {
  const std::string long_name(kDebugDumpNameMax + 1, 'x');
  // At 189 characters this name fits by itself, while long_name is one character over the limit of
  // 199.
  const std::string longest(kDebugDumpNameMax - 10, 'y');
  const char a[] = "z";
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, long_name.c_str()), 0u);
  EXPECT_EQ(DebugDump_WritePcm(a, 1, 1, long_name.c_str(), 0), 0u);
  EXPECT_EQ(DebugDump_WriteWav(nullptr, 0, long_name.c_str()), 0u);
  EXPECT_EQ(DebugDump_FileExists(long_name.c_str()), 0);
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, "../escape"), 0u);
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, "/tmp/escape"), 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.cache() + "/escape"));
  EXPECT_EQ(DebugDump_WriteByName(a, 1, 1, longest.c_str()), 1u);
  // A timestamp that pushes the file name over the limit is refused too.
  const std::string near_limit(kDebugDumpNameMax - 5, 'w');
  // 194 characters plus 8 for the time and 4 for ".pcm" make 206, although the bare name would be
  // accepted.
  EXPECT_EQ(DebugDump_WritePcm(a, 1, 1, near_limit.c_str(), 0), 0u);
}

TEST_F(DebugDumpTest, TimeStampedPcmAndFillSamples) {
  const int16_t block[] = {1, 2, 3};
  EXPECT_EQ(DebugDump_WritePcm(block, 2, 3, "near", 0), 3u);
  // The slot is found by the bare name "near", so the fill samples go to the file already open,
  // even if the clock has moved on to another second.
  EXPECT_EQ(DebugDump_WritePcm(nullptr, 2, 2, "near", -7), 2u);
  // Filling works only for 16-bit items, and only up to 8192 of them; both refused calls must add
  // nothing to the file.
  EXPECT_EQ(DebugDump_WritePcm(nullptr, 4, 2, "near", -7), 0u);
  EXPECT_EQ(DebugDump_WritePcm(nullptr, 2, kDebugDumpWorkSamples + 1, "near", -7), 0u);
  DebugDump_CloseByName("near");
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(platform::CachesDir())) {
    found.push_back(e.path().filename().string());
  }
  ASSERT_EQ(found.size(), 1u);
  const std::string& file = found[0];
  // The digits depend on the clock, so only the layout is checked: four letters, eight characters
  // of time with dashes at 6 and 9, then the extension at 12.
  ASSERT_EQ(file.size(), std::string("near00-00-00.pcm").size()) << file;
  EXPECT_EQ(file.substr(0, 4), "near");
  EXPECT_EQ(file[6], '-');
  EXPECT_EQ(file[9], '-');
  EXPECT_EQ(file.substr(12), ".pcm");
  const std::string bytes = test::ReadFile(Path(file));
  // Three block samples and two fill samples of two bytes each make 10 bytes, so the last fill
  // sample starts at byte 8.
  ASSERT_EQ(bytes.size(), 10u);
  int16_t last;
  std::memcpy(&last, bytes.data() + 8, 2);
  EXPECT_EQ(last, -7);
}

TEST_F(DebugDumpTest, SwitchFileEnablesPcmDump) {
  const int16_t block[] = {4, 5};
  EXPECT_EQ(DebugDump_WritePcmIfEnabled(block, 2, 2, "mic", 0, 0), kDebugDumpNotEnabled);
  // Asking about a switch must not create a file, or the query itself would turn the dump on the
  // next time.
  EXPECT_TRUE(std::filesystem::is_empty(platform::CachesDir()));
  // A missing path stays remembered as missing until the caches are emptied.
  ASSERT_TRUE(test::WriteFile(Path("mic"), "on"));
  EXPECT_EQ(DebugDump_WritePcmIfEnabled(block, 2, 2, "mic", 0, 0), kDebugDumpNotEnabled);
  // Emptying the cache is what makes the new switch file visible; without this call the answer
  // stays "not enabled".
  DebugDump_CloseAll();
  EXPECT_EQ(DebugDump_FileExistsWithPrefix("mic"), 1);
  EXPECT_EQ(DebugDump_WritePcmIfEnabled(block, 2, 2, "mic", 0, 0), 2);
  // No switch file called "forced" exists, so the two samples are written only because force is 1.
  EXPECT_EQ(DebugDump_WritePcmIfEnabled(block, 2, 2, "forced", 0, 1), 2);
}

TEST_F(DebugDumpTest, WavWriterFilesReadBackByPythonSoxAndOurReader) {
  std::vector<int16_t> samples(480);
  for (int i = 0; i < 480; ++i) samples[i] = static_cast<int16_t>(10000 * std::sin(i * 0.1));
  EXPECT_EQ(DebugDump_WriteWav(samples.data(), 200, "tone.wav"), 200u);
  // Two calls check that the byte count adds up over the life of the slot and is not just that of
  // the last block.
  EXPECT_EQ(DebugDump_WriteWav(samples.data() + 200, 280, "tone.wav"), 280u);
  // This must come before any reading: it fills in the sizes and closes the file.
  DebugDump_WriteWavHeader(1, 48000, "tone.wav");
  const std::string path = Path("tone.wav");
  const std::string bytes = test::ReadFile(path);
  // The 44-byte header is followed by 480 samples of two bytes. Byte 40 holds the data size 960,
  // byte 28 the byte rate 48000 * 2, and byte 32 the block size.
  ASSERT_EQ(bytes.size(), 1004u);
  EXPECT_EQ(bytes.substr(40, 4), Le32(960));
  EXPECT_EQ(bytes.substr(28, 4), Le32(96000));
  EXPECT_EQ(bytes.substr(32, 2), Le16(2));

  EXPECT_EQ(Run("/usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
                "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())' " +
                path),
            "1 48000 2 480\n");
  const std::string sox = Run("sox --i -r " + path + " && sox --i -s " + path);
  EXPECT_EQ(sox, "48000\n480\n") << "sox (Debian package sox) is needed";

  int ch = 0, rate = 0, bits = 0;
  ASSERT_EQ(DebugDump_OpenWavForRead(&ch, &rate, &bits, "tone.wav"), 0);
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(bits, 16);
  std::vector<int16_t> back(480);
  // The reader left the slot positioned at the first sample, so the plain read by the same name
  // returns audio and no header bytes.
  EXPECT_EQ(DebugDump_ReadByName(back.data(), 2, 480, "tone.wav"), 480u);
  EXPECT_EQ(back, samples);
}

TEST_F(DebugDumpTest, WavReaderSkipsOneChunkAndBoundsSizes) {
  const std::string pcm(8, '\x01');
  // The replace offsets count from the start of the file: 16 is the format chunk size, 20 the
  // format tag, 22 the channels, 32 the block size and 34 the bits per sample. bad-block.wav
  // claims 4 bytes per block where one 16-bit channel needs 2.
  struct {
    const char* name;
    std::string content;
    int result;
  } cases[] = {
      {"plain.wav", WavHeader(16, "", 8) + pcm, 0},
      {"extended.wav", WavHeader(18, "", 8) + pcm, 0},
      {"list.wav", WavHeader(16, "LIST" + Le32(4) + "abcd", 8) + pcm, 0},
      {"two-extra.wav", WavHeader(16, "LIST" + Le32(4) + "abcd" + "junk" + Le32(2) + "zz", 8) + pcm, 2},
      {"chunk-past-end.wav", WavHeader(16, "LIST" + Le32(0x7ffffff0) + "abcd", 8) + pcm, 2},
      {"fmt-past-end.wav", WavHeader(16, "", 8).replace(16, 4, Le32(0xfffffff0)) + pcm, 2},
      {"not-riff.wav", "RIFX" + WavHeader(16, "", 8).substr(4) + pcm, 2},
      {"float.wav", WavHeader(16, "", 8).replace(20, 2, Le16(3)) + pcm, 2},
      {"bad-block.wav", WavHeader(16, "", 8).replace(32, 2, Le16(4)) + pcm, 2},
      // Channels times bits past what an int holds.
      {"huge-fields.wav", WavHeader(16, "", 8).replace(22, 2, Le16(0xFFFF)).replace(34, 2, Le16(0xFFFF)) + pcm, 2},
      {"short.wav", "RIFF", 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::WriteFile(Path(c.name), c.content));
    int ch = 0, rate = 0, bits = 0;
    EXPECT_EQ(DebugDump_OpenWavForRead(&ch, &rate, &bits, c.name), c.result) << c.name;
    if (c.result == 0) {
      char data[8] = {};
      // Reading the exact payload proves that the extra format bytes or the LIST chunk were
      // skipped in full; an offset error would shift these bytes.
      EXPECT_EQ(DebugDump_ReadByName(data, 1, 8, c.name), 8u) << c.name;
      EXPECT_EQ(std::string(data, 8), pcm) << c.name;
    }
    // Rejected files are closed by name too, so no case can leave a slot behind for the next one.
    DebugDump_CloseByName(c.name);
  }
  int ch = 0, rate = 0, bits = 0;
  EXPECT_EQ(DebugDump_OpenWavForRead(&ch, &rate, &bits, "missing.wav"), 2);
}

TEST_F(DebugDumpTest, MetersAndScope) {
  // Full-scale values at odd positions are decoys, as the meters look at even positions only: half
  // peaks at 16384 and silent at 0.
  const int16_t loud[] = {32767, 0, -100, 0};
  const int16_t half[] = {16384, 32767};
  const int16_t silent[] = {0, 32767};
  testing::internal::CaptureStdout();
  EXPECT_EQ(DebugDump_PrintLevelMeter("mic", loud, 4), 30);
  const std::string full = testing::internal::GetCapturedStdout();
  EXPECT_EQ(full, std::string(22, ' ') + "mic" + std::string(75, ' ') + "\r" + std::string(22, ' ') + "mic" +
                      [] {
                        std::string bar;
                        for (int i = 0; i < 30; ++i) bar += "\xA1\xF6";
                        return bar;
                      }() + "]");
  testing::internal::CaptureStdout();
  EXPECT_EQ(DebugDump_PrintDbMeter("mic", loud, 4), 29);
  // Half the amplitude is about 6 dB less, which lowers this meter from 29 to 24.
  EXPECT_EQ(DebugDump_PrintDbMeter("mic", half, 2), 24);
  EXPECT_EQ(DebugDump_PrintDbMeter("mic", silent, 2), 0);
  const std::string db = testing::internal::GetCapturedStdout();
  // Level 0 leaves the bar as 60 blanks, the same width as 30 cells of two bytes.
  EXPECT_NE(db.find(std::string(22, ' ') + "mic" + std::string(60, ' ') + "]"), std::string::npos);

  char canvas[4 * 6];
  EXPECT_EQ(DebugDump_InitCanvas(canvas, 6, 4), 24);
  // Each of the four rows has five blanks and a newline, except that the last newline gives way to
  // the terminator, which makes 24 bytes in all.
  EXPECT_EQ(std::string(canvas), "     \n     \n     \n     ");
  testing::internal::CaptureStdout();
  DebugDump_ScopeMinMax(canvas, 32767, 0, 6, 4);  // upper half
  DebugDump_ScopeMinMax(canvas, 0, -32768, 6, 4);
  const int16_t wave[] = {20000, 32767, -20000, 32767};
  DebugDump_ScopeSamples(canvas, wave, 4, 6, 4);
  testing::internal::GetCapturedStdout();
  // Three updates scrolled in from the right, so the first two of the five columns are still
  // blank.
  EXPECT_EQ(std::string(canvas), "  |-|\n   ||\n   ||\n  -|-");

  int lo = 0, hi = 0;
  DebugDump_MinMaxOfEven(wave, 4, &lo, &hi);
  EXPECT_EQ(lo, -20000);
  EXPECT_EQ(hi, 20000);
  EXPECT_EQ(DebugDump_PeakOfEven(wave, 4), 20000);

  testing::internal::CaptureStdout();
  DebugDump_TokenizeTest();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "111\n222\n333\n");
}

TEST_F(DebugDumpTest, NumericHelpers) {
  EXPECT_EQ(DebugDump_GetBit(0x80000000u, 1), 1);
  EXPECT_EQ(DebugDump_GetBit(0x80000000u, 2), 0);
  EXPECT_EQ(DebugDump_GetBit(1u, 32), 1);
  uint32_t w = 0;
  DebugDump_SetBit(&w, 32, 1);
  DebugDump_SetBit(&w, 1, 1);
  EXPECT_EQ(w, 0x80000001u);
  // A value of 2 must not clear a bit that is already set; only the 0 below does.
  DebugDump_SetBit(&w, 1, 2);
  EXPECT_EQ(w, 0x80000001u);
  DebugDump_SetBit(&w, 1, 0);
  EXPECT_EQ(w, 1u);

  const uint8_t bytes[] = {0x11, 0x34, 0x12, 0xff, 0x00, 0x80, 0x99};
  int16_t out[3] = {};
  int n = 0;
  // Each group of three bytes is little-endian and loses its lowest byte: 11 34 12 gives 0x1234
  // and ff 00 80 gives 0x8000, or -32768. The seventh byte is no full group and is ignored.
  EXPECT_EQ(DebugDump_Unpack24To16(out, &n, bytes, 7), 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -32768);

  // An AR(1) process x[i] = 0.9 x[i-1] + e: the first coefficient is about -0.9.
  std::vector<float> x(4000);
  uint32_t seed = 1;
  float prev = 0.0f;
  for (float& v : x) {
    seed = seed * 1103515245u + 12345u;
    // The fixed seed and wrapping unsigned arithmetic repeat the same noise in every run. Fifteen
    // bits divided by 16384, less 1, lie from -1 up to just below 1.
    const float e = static_cast<float>((seed >> 16) & 0x7fff) / 16384.0f - 1.0f;
    v = 0.9f * prev + e;
    prev = v;
  }
  double a[3] = {};
  double err = 0.0;
  ASSERT_EQ(DebugDump_LpcAnalysis(x.data(), 4000, 2, a, &err), 0);
  EXPECT_EQ(a[0], 1.0);
  // The coefficients form the error filter x[i] + a[1] x[i-1] + a[2] x[i-2], so a gain of 0.9
  // appears with a minus sign and the second tap is near zero.
  EXPECT_NEAR(a[1], -0.9, 0.05);
  EXPECT_NEAR(a[2], 0.0, 0.05);
  EXPECT_GT(err, 0.0);
  const double r[] = {0.0, 1.0};
  // Zero energy in r[0] would be a division by zero in the recursion, so it is refused.
  EXPECT_EQ(DebugDump_LevinsonDurbin(r, 1, a, &err), -1);
}

}  // namespace
}  // namespace zomirel

// Music files a user picks for background music, read through the FFmpeg
// reader: any bytes under a name of any music kind, or under no extension
// (which the reader opens through its repaired link). Only local files: the
// harness never names a URL. Opening either refuses or the reader decodes
// to its end, an error or a bounded number of chunks, each within the
// output format asked for; a seek anywhere is harmless.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReaderFFmpeg.h"
#include "fuzz/FuzzScratchHome.h"

namespace {

const std::string* g_root = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Collector : public zomirel::audio::AudioDecodeCallback {
 public:
  explicit Collector(int32_t channels) : channels_(channels) {}
  void OnDecodeData(zomirel::AudioFrame* frame) override {
    Check(frame != nullptr && frame->data_size >= 0);
    Check(frame->samples_per_channel >= 0);
    Check(static_cast<int64_t>(frame->data_size) >=
          int64_t{frame->samples_per_channel} * channels_ * static_cast<int64_t>(sizeof(int16_t)));
    ++chunks;
  }
  void OnDecodeError(int32_t, const std::string&) override { ended = true; }
  void OnDecodeEndOfFile() override { ended = true; }

  int chunks = 0;
  bool ended = false;

 private:
  int32_t channels_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("music-fuzz");
  setenv("XDG_RUNTIME_DIR", g_root->c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel::audio;
  if (size < 2 || size > 1 << 18) return 0;
  static const char* const kNames[] = {"music.mp3", "music.m4a", "music.wav", "music.flac", "music.ogg",
                                       "music.aac", "music.mkv", "music"};
  const std::string path = *g_root + "/" + kNames[data[0] % 8];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  const int32_t rates[] = {8000, 16000, 44100, 48000};
  const int32_t channels = 1 + ((data[1] >> 2) & 1);
  AudioFileReaderFFmpeg reader;
  reader.SetOutputFormat(rates[data[1] & 3], channels);
  Collector collector(channels);
  reader.SetCallback(&collector);
  if (reader.Open(path)) {
    reader.GetDuration();
    // One seek to a point chosen by the input, before or part way.
    if (data[1] & 0x08) reader.Seek(static_cast<uint64_t>(data[1] >> 4) * 700);
    for (int i = 0; i < 400 && !collector.ended; ++i) {
      reader.Decode();
      if (i == 3 && (data[1] & 0x10)) reader.Seek(static_cast<uint64_t>(data[1]) * 13);
    }
    reader.Close();
  }
  std::remove(path.c_str());
  return 0;
}

// Prepares training data for the denoiser with the library's own analysis:
// reads a noisy and a clean signal (raw signed 16-bit mono, 16 kHz, same
// length) and writes, per 10 ms frame, 87 little-endian floats: the 42
// network features of the noisy signal, its 22 band energies, the clean
// signal's 22 band energies, and 1 when the frame is silent (else 0).
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/libAecmaec/RnnDenoise.h"

namespace {

using zomirel::RnnDenoiseState;

struct StateDeleter {
  void operator()(RnnDenoiseState* st) const { zomirel::RnnDenoise_Free(st); }
};

bool ReadAll(const char* path, std::vector<int16_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "denoiser-features: cannot open %s\n", path);
    return false;
  }
  int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: denoiser-features NOISY.raw CLEAN.raw OUT.f32\n");
    return 2;
  }
  std::vector<int16_t> noisy;
  std::vector<int16_t> clean;
  if (!ReadAll(argv[1], &noisy) || !ReadAll(argv[2], &clean)) return 1;
  if (noisy.size() != clean.size()) {
    std::fprintf(stderr, "denoiser-features: the two signals differ in length\n");
    return 1;
  }
  std::unique_ptr<RnnDenoiseState, StateDeleter> noisy_state(zomirel::RnnDenoise_Create());
  std::unique_ptr<RnnDenoiseState, StateDeleter> clean_state(zomirel::RnnDenoise_Create());
  if (!noisy_state || !clean_state) return 1;
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "denoiser-features: cannot create %s\n", argv[3]);
    return 1;
  }
  const size_t frames = noisy.size() / zomirel::kRnnFrameSize;
  zomirel::RnnFrameAnalysis a;
  zomirel::RnnFrameAnalysis c;
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* pn = noisy.data() + i * zomirel::kRnnFrameSize;
    const int16_t* pc = clean.data() + i * zomirel::kRnnFrameSize;
    if (!zomirel::RnnDenoise_AnalyseFrame(noisy_state.get(), pn, &a) ||
        !zomirel::RnnDenoise_AnalyseFrame(clean_state.get(), pc, &c)) {
      std::fclose(out);
      return 1;
    }
    float record[87];
    std::memcpy(record, a.features, sizeof(a.features));
    std::memcpy(record + 42, a.ex, sizeof(a.ex));
    std::memcpy(record + 64, c.ex, sizeof(c.ex));
    record[86] = a.silent ? 1.0f : 0.0f;
    if (std::fwrite(record, sizeof(record), 1, out) != 1) {
      std::fclose(out);
      std::fprintf(stderr, "denoiser-features: write failed\n");
      return 1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

// Prepares training data for the denoiser with the library's own analysis,
// and lets the training check a model against the library's own network.
//
//   denoiser-features NOISY.raw CLEAN.raw OUT.f32
// reads a noisy and a clean signal (raw signed 16-bit mono, 16 kHz, same
// length) and writes, per 10 ms frame, 87 little-endian floats: the 42
// network features of the noisy signal, its 22 band energies, the clean
// signal's 22 band energies, and 1 when the frame is silent (else 0).
//
//   denoiser-features --gains WEIGHTS.i8 NOISY.raw OUT.f32
// runs the denoiser with the model in WEIGHTS.i8 (87,503 signed bytes, value
// x 1/256, in the weight block's order) over the noisy signal and writes, per
// frame, its 161 per-bin gains and the voice-activity probability.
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
using StatePtr = std::unique_ptr<RnnDenoiseState, StateDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

template <typename T>
bool ReadAll(const char* path, std::vector<T>* out) {
  FilePtr f(std::fopen(path, "rb"));
  if (f == nullptr) {
    std::fprintf(stderr, "denoiser-features: cannot open %s\n", path);
    return false;
  }
  T buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(T), 4096, f.get())) > 0) out->insert(out->end(), buf, buf + n);
  return true;
}

bool WriteAll(FILE* out, const float* values, size_t count) {
  if (std::fwrite(values, sizeof(float), count, out) == count) return true;
  std::fprintf(stderr, "denoiser-features: write failed\n");
  return false;
}

int Features(const char* noisy_path, const char* clean_path, const char* out_path) {
  std::vector<int16_t> noisy;
  std::vector<int16_t> clean;
  if (!ReadAll(noisy_path, &noisy) || !ReadAll(clean_path, &clean)) return 1;
  if (noisy.size() != clean.size()) {
    std::fprintf(stderr, "denoiser-features: the two signals differ in length\n");
    return 1;
  }
  StatePtr noisy_state(zomirel::RnnDenoise_Create());
  StatePtr clean_state(zomirel::RnnDenoise_Create());
  if (!noisy_state || !clean_state) return 1;
  FilePtr out(std::fopen(out_path, "wb"));
  if (out == nullptr) {
    std::fprintf(stderr, "denoiser-features: cannot create %s\n", out_path);
    return 1;
  }
  const size_t frames = noisy.size() / zomirel::kRnnFrameSize;
  zomirel::RnnFrameAnalysis a;
  zomirel::RnnFrameAnalysis c;
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* pn = noisy.data() + i * zomirel::kRnnFrameSize;
    const int16_t* pc = clean.data() + i * zomirel::kRnnFrameSize;
    if (!zomirel::RnnDenoise_AnalyseFrame(noisy_state.get(), pn, &a) ||
        !zomirel::RnnDenoise_AnalyseFrame(clean_state.get(), pc, &c))
      return 1;
    float record[87];
    std::memcpy(record, a.features, sizeof(a.features));
    std::memcpy(record + 42, a.ex, sizeof(a.ex));
    std::memcpy(record + 64, c.ex, sizeof(c.ex));
    record[86] = a.silent ? 1.0f : 0.0f;
    if (!WriteAll(out.get(), record, 87)) return 1;
  }
  return std::fclose(out.release()) == 0 ? 0 : 1;
}

int Gains(const char* weights_path, const char* noisy_path, const char* out_path) {
  std::vector<int8_t> weights;
  std::vector<int16_t> noisy;
  if (!ReadAll(weights_path, &weights) || !ReadAll(noisy_path, &noisy)) return 1;
  if (weights.size() != static_cast<size_t>(zomirel::kRnnWeightCount)) {
    std::fprintf(stderr, "denoiser-features: %s holds %zu weights, expected %d\n", weights_path, weights.size(),
                 zomirel::kRnnWeightCount);
    return 1;
  }
  StatePtr st(zomirel::RnnDenoise_Create());
  if (!st) return 1;
  zomirel::RnnDenoise_InitWithWeights(st.get(), weights.data());
  FilePtr out(std::fopen(out_path, "wb"));
  if (out == nullptr) {
    std::fprintf(stderr, "denoiser-features: cannot create %s\n", out_path);
    return 1;
  }
  const size_t frames = noisy.size() / zomirel::kRnnFrameSize;
  float record[zomirel::kRnnBinCount + 1];
  for (size_t i = 0; i < frames; ++i) {
    record[zomirel::kRnnBinCount] = zomirel::RnnDenoise_ProcessFrame(
        st.get(), nullptr, noisy.data() + i * zomirel::kRnnFrameSize, record, 0);
    if (!WriteAll(out.get(), record, zomirel::kRnnBinCount + 1)) return 1;
  }
  return std::fclose(out.release()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--gains") == 0) return Gains(argv[2], argv[3], argv[4]);
  if (argc == 4 && argv[1][0] != '-') return Features(argv[1], argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: denoiser-features NOISY.raw CLEAN.raw OUT.f32\n"
               "       denoiser-features --gains WEIGHTS.i8 NOISY.raw OUT.f32\n");
  return 2;
}

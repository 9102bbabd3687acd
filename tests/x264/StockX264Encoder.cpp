// Built apart from the other sources (no unity batch): this file alone sees
// the stock build's header.
#include "tests/x264/StockX264Encoder.h"

#include <qumo_x264_stock/qumo_x264.h>

#include <cmath>

namespace zomirel::test {

// Averages the squared error over all samples, chroma included. Pictures that differ by 1 in every
// sample give 10 * log10(65025), about 48.1 dB. Two empty pictures give 0, not 1000.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sse = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sse += d * d;
  }
  return sse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sse);
}

std::vector<uint8_t> MakeTestPicture(int width, int height, int index) {
  const size_t luma = static_cast<size_t>(width) * height;
  std::vector<uint8_t> picture(luma + luma / 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A panning gradient with texture, a checker that moves the other way,
      // and sensor-like noise that no earlier frame repeats.
      const int moving = ((x + 2 * index) / 12 + (y + index) / 12) % 2 ? 60 : 0;
      // Unsigned products wrap by definition, so the noise is the same on every run; it adds 0 to
      // 4 to a sample.
      const uint32_t hash = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^
                            (static_cast<uint32_t>(index) * 83492791u);
      const int texture = ((x + 3 * index) * (y + 1)) % 17;
      picture[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>((x + 3 * index) / 2 + y / 2 + texture + static_cast<int>((hash >> 13) % 5) + moving);
    }
  }
  // Both chroma planes stay near grey, from 117 to 139, and shift by one step per index.
  for (size_t i = luma; i < picture.size(); ++i) {
    picture[i] = static_cast<uint8_t>(128 + static_cast<int>((i + static_cast<size_t>(index)) % 23) - 11);
  }
  return picture;
}

// The order matters: the preset fills the whole struct, Apply overrides parts of it, and the
// profile limits the result last.
std::unique_ptr<StockX264Encoder> StockX264Encoder::Open(const X264RunSettings& settings) {
  x264_param_t param;
  if (x264_param_default_preset(&param, settings.preset, "zerolatency") < 0) return nullptr;
  x264_run::Apply(settings, &param);
  if (x264_param_apply_profile(&param, "high") < 0) return nullptr;
  // The constructor is private, out of reach of make_unique. If opening fails, the null handle_
  // makes the destructor skip the close.
  std::unique_ptr<StockX264Encoder> encoder(new StockX264Encoder(settings));
  encoder->handle_ = x264_encoder_open(&param);
  if (!encoder->handle_) return nullptr;
  return encoder;
}

StockX264Encoder::~StockX264Encoder() {
  if (handle_) x264_encoder_close(static_cast<x264_t*>(handle_));
}

// The picture must hold width * height * 3 / 2 bytes, which is not checked.
bool StockX264Encoder::Encode(const std::vector<uint8_t>& i420, int64_t pts, int type, X264EncodedFrame* out) {
  x264_picture_t in;
  x264_picture_t pic_out;
  x264_picture_init(&in);
  x264_run::Fill(i420, settings_.width, settings_.height, pts, type, &in);
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(static_cast<x264_t*>(handle_), &nals, &count, &in, &pic_out);
  // Without look-ahead or B-frames each picture should yield its frame at once, so 0 bytes counts
  // as failure like a negative result; `out` is then untouched.
  if (size <= 0) return false;
  // x264 owns the units and the reconstruction and may reuse them in the next call, so they are
  // copied now.
  x264_run::Collect(nals, count, pic_out, settings_.width, settings_.height, out);
  return true;
}

}  // namespace zomirel::test

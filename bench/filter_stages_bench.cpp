// Three stages of the pre-processing chain per 720p frame on the software
// rasteriser, each beside a CPU reference doing the same operation on the
// same frame: the crop (a 960x720 cut, copied row by row), the lookup table
// (an identity 512x512 table, the same interpolation per pixel) and the
// watermark (a premultiplied canvas blended over the frame). The GPU side
// includes reading the result back, as the CPU's result is in memory.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "beauty/beauty/ZoCImage/ZoCLookupFilter.h"
#include "beauty/beauty/ZoCImage/ZoCWaterMark.h"
#include "bench/FilterBench.h"
#include "bench/RatioBench.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

// The crop offset 160 and width 960 further down are written as plain numbers that fit this width
// (160 + 960 + 160 = 1280), so a change here has to be carried over there.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Tightly packed opaque RGBA. The gradients wrap at 256 through the cast: the pixel at x = 300, y
// = 10 holds 44, 10, 54, 255.
std::vector<uint8_t> FrameRgba() {
  std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  return rgba;
}

// Puts the frame into one framebuffer that all three stages then read as their source.
std::shared_ptr<ZoCFramebuffer> Upload(const std::vector<uint8_t>& rgba) {
  std::shared_ptr<ZoCFramebuffer> framebuffer =
      ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(ZoSize{kWidth, kHeight}, false);
  framebuffer->disableReferenceCounting();
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
    // Writes into storage the texture must already have, at least 1280x720. A row is 5120 bytes, a
    // multiple of four, so GL's default unpack alignment fits.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  return framebuffer;
}

// An 8x8 grid of 64x64 tiles in BGRA order: blue picks the tile, green the row inside it, red the
// column. At x = 70, y = 130 the tile is 2 * 8 + 1 = 17, which gives blue 69, green 8, red 24.
std::vector<uint8_t> IdentityTable() {
  std::vector<uint8_t> bgra(512 * 512 * 4);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * 512 + x) * 4];
      const int tile = (y / 64) * 8 + x / 64;
      p[0] = static_cast<uint8_t>(std::lround(tile * 255.0 / 63));
      p[1] = static_cast<uint8_t>(std::lround((y % 64) * 255.0 / 63));
      p[2] = static_cast<uint8_t>(std::lround((x % 64) * 255.0 / 63));
      p[3] = 255;
    }
  }
  return bgra;
}

// The lookup of one pixel as the shader does it (bilinear in the table).
void CpuLookup(const std::vector<uint8_t>& table, const uint8_t* in, uint8_t* out) {
  const float r = in[0] / 255.0f;
  const float g = in[1] / 255.0f;
  const float b = in[2] / 255.0f * 63.0f;
  // Blue scaled to 0..63 falls between two tiles, which are blended by its fraction. Blue 128
  // gives 31.62, so tiles 31 and 32 weigh about 0.38 and 0.62. At a whole number both are the same
  // tile, with weights 1 and 0.
  const float tiles[2] = {std::floor(b), std::ceil(b)};
  float mixed[3] = {0, 0, 0};
  for (int t = 0; t < 2; ++t) {
    const int row = static_cast<int>(tiles[t]) / 8;
    const int column = static_cast<int>(tiles[t]) - row * 8;
    // Simplifies to column * 64 + 63 * r: the half-texel inset keeps the sample between the first
    // and last texel centres of its tile, so a neighbouring tile, which stands for another blue,
    // never blends in.
    const float px = (column * 0.125f + 0.5f / 512 + (0.125f - 1.0f / 512) * r) * 512 - 0.5f;
    const float py = (row * 0.125f + 0.5f / 512 + (0.125f - 1.0f / 512) * g) * 512 - 0.5f;
    const int x0 = static_cast<int>(px);
    const int y0 = static_cast<int>(py);
    const float fx = px - x0;
    const float fy = py - y0;
    const float weight = t == 0 ? 1 - (b - tiles[0]) : b - tiles[0];
    for (int k = 0; k < 3; ++k) {
      auto at = [&](int x, int y) {
        // At the table's last column or row, x0 + 1 or y0 + 1 is 512. Its weight is then zero, but
        // the texel is still read, so the index has to stay inside the table.
        x = x < 511 ? x : 511;
        y = y < 511 ? y : 511;
        // The table is BGRA and k counts from red, hence 2 - k.
        return table[(static_cast<size_t>(y) * 512 + x) * 4 + (2 - k)] / 255.0f;
      };
      const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
      const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
      mixed[k] += weight * (top * (1 - fy) + bottom * fy);
    }
  }
  for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(mixed[k] * 255 + 0.5f);
  out[3] = in[3];
}

void Stages() {
  const std::vector<uint8_t> frame = FrameRgba();
  std::shared_ptr<ZoCFramebuffer> source = Upload(frame);
  std::vector<uint8_t> gpu;
  // Sized for a whole frame and reused by the three references; the crop fills only the first 960
  // * 720 * 4 bytes.
  std::vector<uint8_t> cpu(frame.size());
  const int rounds = 7;
  const int64_t frames = 10;

  // Crop: a centred 960x720 cut at its own size.
  std::shared_ptr<ZoCCropFilter> crop = ZoCCropFilter::init();
  crop->setCropRegion(ZoRect{160, 0, 960, 720});
  crop->setOutputSize(ZoSize{960, 720});
  Compare("crop 1280x720 -> 960x720 GPU vs CPU copy", rounds, frames,
          [&](int64_t n) { RunGpu(crop, crop, source, &gpu, n); },
          [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
              for (int y = 0; y < kHeight; ++y) {
                std::memcpy(&cpu[static_cast<size_t>(y) * 960 * 4], &frame[(static_cast<size_t>(y) * kWidth + 160) * 4],
                            960 * 4);
              }
            }
          });

  // Lookup table at full strength.
  const std::vector<uint8_t> table = IdentityTable();
  std::shared_ptr<ZoCFilterFilter> lookup = ZoCFilterFilter::init();
  run_sync_on_video_processing_queue([&] { lookup->setFilterImage(platform::Image::FromBgra(512, 512, table)); });
  lookup->setFilterMixLevel(1);
  Compare("lookup table 1280x720 GPU vs CPU", rounds, frames,
          [&](int64_t n) { RunGpu(lookup, lookup, source, &gpu, n); },
          [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
              for (size_t p = 0; p < frame.size(); p += 4) CpuLookup(table, &frame[p], &cpu[p]);
            }
          });

  // Watermark: a 256x128 picture in a frame-sized canvas.
  std::vector<uint8_t> mark(256 * 128 * 4);
  for (size_t p = 0; p < mark.size(); p += 4) {
    mark[p] = 40;
    mark[p + 1] = 200;
    mark[p + 2] = 90;
    // The picture is 256 pixels wide, so alpha equals the column: each row runs from transparent
    // to opaque and the blend meets every alpha value.
    mark[p + 3] = static_cast<uint8_t>(p / 4 % 256);
  }
  std::shared_ptr<ZoCWaterMark> water = ZoCWaterMark::init();
  water->setWaterMarkImage(platform::Image::FromBgra(256, 128, mark), ZoRect{32, 32, 256, 128},
                           ZoSize{kWidth, kHeight});
  // The canvas as the element made it (premultiplied RGBA).
  std::vector<uint8_t> canvas(frame.size(), 0);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 256; ++x) {
      const uint8_t* m = &mark[(static_cast<size_t>(y) * 256 + x) * 4];
      // The offset of 32 in both directions has to match the rectangle given to setWaterMarkImage;
      // the rest of the canvas stays transparent.
      uint8_t* c = &canvas[(static_cast<size_t>(y + 32) * kWidth + x + 32) * 4];
      // Swaps BGRA to RGBA and rounds to nearest: 90 at alpha 128 becomes 45.
      c[0] = static_cast<uint8_t>((m[2] * m[3] + 127) / 255);
      c[1] = static_cast<uint8_t>((m[1] * m[3] + 127) / 255);
      c[2] = static_cast<uint8_t>((m[0] * m[3] + 127) / 255);
      c[3] = m[3];
    }
  }
  Compare("watermark 1280x720 GPU vs CPU blend", rounds, frames,
          [&](int64_t n) { RunGpu(water, water->alphaBlendFilter(), source, &gpu, n); },
          [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
              for (size_t p = 0; p < frame.size(); p += 4) {
                const float a = canvas[p + 3] / 255.0f;
                // The canvas colour is divided by its alpha before mixing. Where alpha is zero,
                // dividing by 1 avoids 0 / 0, and the frame's pixel comes through unchanged. With
                // canvas 45 at alpha 128 over a frame value of 200, w is about 89.6 / 255 and the
                // result is 145.
                const float divide = a == 0 ? 1 : a;
                for (int k = 0; k < 3; ++k) {
                  const float w = canvas[p + k] / 255.0f / divide;
                  const float f = frame[p + k] / 255.0f;
                  cpu[p + k] = static_cast<uint8_t>((f + (w - f) * a) * 255 + 0.5f);
                }
                cpu[p + 3] = frame[p + 3];
              }
            }
          });
}

}  // namespace
}  // namespace zomirel::bench

int main() { return zomirel::bench::RunWithGl("filter_stages_bench", zomirel::bench::Stages); }

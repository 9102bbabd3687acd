// CPU references for filter tests: a float image with GL's edge clamping
// and linear filtering, a generated test frame, and a comparison of byte
// images.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace zomirel::test {

using Rgba = std::array<float, 4>;

struct CpuImage {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;  // components 0..1, the first row first

  CpuImage() = default;
  CpuImage(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0.0f) {}

  static CpuImage FromBytes(int w, int h, const std::vector<uint8_t>& bytes) {
    CpuImage image(w, h);
    for (size_t i = 0; i < image.rgba.size() && i < bytes.size(); ++i) image.rgba[i] = bytes[i] / 255.0f;
    return image;
  }
  std::vector<uint8_t> ToBytes() const {
    std::vector<uint8_t> bytes(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(std::lround(std::clamp(rgba[i], 0.0f, 1.0f) * 255.0f));
    }
    return bytes;
  }
  Rgba Texel(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    const float* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  }
  void Set(int x, int y, const Rgba& value) {
    float* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    for (int k = 0; k < 4; ++k) p[k] = value[k];
  }
  // As a framebuffer of 8-bit components keeps it.
  CpuImage Stored() const { return FromBytes(width, height, ToBytes()); }
  // Texture coordinates of the centre of pixel (x, y).
  double U(int x) const { return (x + 0.5) / width; }
  double V(int y) const { return (y + 0.5) / height; }
  // GL_LINEAR with clamp-to-edge at texture coordinate (u, v).
  Rgba Sample(double u, double v) const {
    const double x = u * width - 0.5;
    const double y = v * height - 0.5;
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const auto fx = static_cast<float>(x - x0);
    const auto fy = static_cast<float>(y - y0);
    const Rgba a = Texel(x0, y0);
    const Rgba b = Texel(x0 + 1, y0);
    const Rgba c = Texel(x0, y0 + 1);
    const Rgba d = Texel(x0 + 1, y0 + 1);
    Rgba out{};
    for (int k = 0; k < 4; ++k) {
      out[k] = (a[k] * (1 - fx) + b[k] * fx) * (1 - fy) + (c[k] * (1 - fx) + d[k] * fx) * fy;
    }
    return out;
  }
};

// A vertical pass and then a horizontal one over `in`, both drawn at
// `width` x `height` (0: the input's size) and each stored as a framebuffer
// keeps it; `pass` gives a pass's output at (x, y) from its input.
inline CpuImage TwoPasses(const CpuImage& in,
                          const std::function<Rgba(const CpuImage& from, int x, int y, bool horizontal)>& pass,
                          int width = 0, int height = 0) {
  CpuImage result = in;
  for (const bool horizontal : {false, true}) {
    CpuImage to(width > 0 ? width : in.width, height > 0 ? height : in.height);
    for (int y = 0; y < to.height; ++y) {
      for (int x = 0; x < to.width; ++x) to.Set(x, y, pass(result, x, y, horizontal));
    }
    result = to.Stored();
  }
  return result;
}

// An opaque frame with smooth gradients, a few hard edges and fine noise in
// every channel, the same for the same seed.
inline std::vector<uint8_t> PatternRgba(int w, int h, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 4);
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 28) - 8;
      uint8_t* p = &bytes[(static_cast<size_t>(y) * w + x) * 4];
      const bool block = ((x / 7) + (y / 5)) % 3 == 0;
      p[0] = static_cast<uint8_t>(std::clamp(60 + x * 150 / w + noise + (block ? 40 : 0), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(40 + y * 140 / h - noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(90 + ((x + y) * 97) % 80 + noise, 0, 255));
      p[3] = 255;
    }
  }
  return bytes;
}

// The largest difference of any colour component (and alpha, when asked),
// with the byte offset where it is.
inline int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool alpha = false,
                         size_t* where = nullptr) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!alpha && i % 4 == 3) continue;
    const int d = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    if (d > worst) {
      worst = d;
      if (where != nullptr) *where = i;
    }
  }
  return worst;
}

}  // namespace zomirel::test

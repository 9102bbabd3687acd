// CPU references for the YUV ends of a filter chain, by the formulas of
// their programs: the RGB that the input makes of 4:2:0 planes, and the
// gapless planes that the packing output makes of RGB. Pixels are
// (R, G, B) in 0..255, the first row first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zomirel::test {

using Rgb = std::array<int, 3>;

inline int UnitToByte(double value) { return std::clamp(static_cast<int>(std::lround(value * 255.0)), 0, 255); }

// Y (w x h), U and V (w/2 x h/2 each).
struct YuvPlanes {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> y, u, v;
};

// Linear sampling of a half-size chroma plane at the centre of a full-size
// pixel, clamped at the edges.
inline double ChromaAt(const std::vector<uint8_t>& plane, int cw, int ch, int x, int y) {
  const double cx = (x + 0.5) / 2 - 0.5;
  const double cy = (y + 0.5) / 2 - 0.5;
  const int x0 = static_cast<int>(std::floor(cx));
  const int y0 = static_cast<int>(std::floor(cy));
  const double fx = cx - x0;
  const double fy = cy - y0;
  auto at = [&](int px, int py) {
    return plane[static_cast<size_t>(std::clamp(py, 0, ch - 1)) * cw + std::clamp(px, 0, cw - 1)] / 255.0;
  };
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// What the input converts the planes to; its I420 program takes 16 levels
// off the luma.
inline std::vector<Rgb> InputRgbOf(const YuvPlanes& p, bool i420) {
  std::vector<Rgb> rgb(static_cast<size_t>(p.w) * p.h);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const double luma = p.y[static_cast<size_t>(y) * p.w + x] / 255.0 - (i420 ? 16.0 / 255.0 : 0.0);
      const double u = ChromaAt(p.u, p.w / 2, p.h / 2, x, y) - 0.5;
      const double v = ChromaAt(p.v, p.w / 2, p.h / 2, x, y) - 0.5;
      rgb[static_cast<size_t>(y) * p.w + x] = {UnitToByte(luma + 1.4 * v), UnitToByte(luma - 0.343 * u - 0.711 * v),
                                               UnitToByte(luma + 1.765 * u)};
    }
  }
  return rgb;
}

// The gapless planes the packing gives: Y, then NV12's interleaved U and V
// or I420's U plane and V plane. Every chroma sample is the mean of its own
// 2x2 block of pixels.
inline std::vector<uint8_t> PackedYuvOf(const std::vector<Rgb>& rgb, int w, int h, bool i420) {
  using Unit = std::array<double, 3>;
  auto at = [&](int x, int y) {
    const Rgb& c = rgb[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    return Unit{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
  };
  auto mean = [&](int x, int y) {
    Unit sum{};
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const Unit c = at(x + dx, y + dy);
        for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
      }
    }
    return sum;
  };
  auto u = [](const Unit& c) { return UnitToByte(-0.1678 * c[0] - 0.3313 * c[1] + 0.5 * c[2] + 0.5); };
  auto v = [](const Unit& c) { return UnitToByte(0.5 * c[0] - 0.4187 * c[1] - 0.0813 * c[2] + 0.5); };
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Unit c = at(x, y);
      out.push_back(static_cast<uint8_t>(UnitToByte(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2])));
    }
  }
  if (!i420) {
    for (int k = 0; k < h / 2; ++k) {
      for (int c = 0; c < w / 2; ++c) {
        out.push_back(static_cast<uint8_t>(u(mean(2 * c, 2 * k))));
        out.push_back(static_cast<uint8_t>(v(mean(2 * c, 2 * k))));
      }
    }
    return out;
  }
  for (int k = 0; k < h / 2; ++k) {
    for (int c = 0; c < w / 2; ++c) out.push_back(static_cast<uint8_t>(u(mean(2 * c, 2 * k))));
  }
  for (int k = 0; k < h / 2; ++k) {
    for (int c = 0; c < w / 2; ++c) out.push_back(static_cast<uint8_t>(v(mean(2 * c, 2 * k))));
  }
  return out;
}

// Every byte of `expected` within `tolerance` of the same byte of `got`,
// which may run on past it.
inline testing::AssertionResult BytesWithin(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& got,
                                            int tolerance = 2) {
  if (got.size() < expected.size()) {
    return testing::AssertionFailure() << "have " << got.size() << " bytes, want at least " << expected.size();
  }
  int worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int difference = std::abs(expected[i] - got[i]);
    if (difference > worst) {
      worst = difference;
      worst_at = i;
    }
  }
  if (worst > tolerance) {
    return testing::AssertionFailure() << "byte " << worst_at << " of " << expected.size() << " is "
                                       << int(got[worst_at]) << ", want " << int(expected[worst_at]);
  }
  return testing::AssertionSuccess();
}

}  // namespace zomirel::test

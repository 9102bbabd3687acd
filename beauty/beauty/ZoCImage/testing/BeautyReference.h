// CPU forms of the beauty styles' and the blur's formulas, for their tests
// and benchmarks: each stage is computed as the GPU draws it (linear
// filtering where a stage reads another at a different size) and stored in
// 8 bits as its framebuffer keeps it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/testing/CpuImage.h"

namespace zomirel::test {

// The mask's alpha of a colour, unclamped, with both logarithms kept on
// positive arguments.
inline float MaskAlpha(const Rgba& c) {
  // Contrast of 1.25 about 0.5: 0.9 becomes 1.0 and 0.5 stays, while inputs near 0 go negative,
  // down to -0.125.
  float m[3];
  for (int k = 0; k < 3; ++k) m[k] = (c[k] - 0.5f) * 1.25f + 0.5f;
  // Ten times the brightest stretched channel, floored at 0.00001: black stretches to -0.125, and
  // a degree of 0 would make the divisor below log(1) = 0.
  const float degree = std::max(10 * std::max({m[0], m[1], m[2]}) + 0.00001f, 0.00001f);
  // Logarithmic lift: grey 0.5 has degree 5 and gives log(3.5) / log(6), about 0.70. For pure red
  // the dark channels reach 1 - 11.25 x 0.125 = -0.41, which the floor keeps out of the logarithm.
  for (float& v : m) v = std::log(std::max(1 + degree * v, 0.0001f)) / std::log(degree + 1);
  const float v2 = std::max({m[0], m[1], m[2]});
  const float r = c[0], g = c[1], b = c[2];
  const float y = (0.182604f * r + 0.614526f * g + 0.061976f * b + 0.0625f) * 255;
  const float cb = (-0.100640f * r - 0.338688f * g + 0.439327f * b + 0.5f) * 255 - 109;
  const float cr = (0.440654f * r - 0.400285f * g - 0.040370f * b + 0.5f) * 255 - 152;
  const float x1 = ((819 * cr - 614 * cb) / 32 + 51) * 41 / 1024;
  const float y1 = ((819 * cr + 614 * cb) / 32 + 77) * 73 / 1024;
  const float skin = x1 * x1 + y1 * y1 < (y < 100 ? 700 : 850) ? 1.0f : 0.0f;
  // Skin pulls the value halfway to 1: 0.7 becomes 0.85. Without skin a positive v2 stands, since
  // its half is smaller. Bright colours can pass 1, so the clamping is left to the caller's 8-bit
  // storing.
  return std::max(v2, (v2 + skin) * 0.5f);
}

// The colour mixed with its ruddiness-matrix image by level x 0.7; alpha
// kept.
inline Rgba Ruddy(const Rgba& c, float level) {
  Rgba out = c;
  for (int row = 0; row < 3; ++row) {
    const float m = kZoCRuddinessMatrix[row][0] * c[0] + kZoCRuddinessMatrix[row][1] * c[1] +
                    kZoCRuddinessMatrix[row][2] * c[2];
    out[row] = c[row] + (m - c[row]) * level * 0.7f;
  }
  return out;
}

// The sharpen filter: centre 1 + 4 s, one-texel neighbours -s, mixed in by
// the input's alpha; opaque.
inline CpuImage Sharpened(const CpuImage& in, float s) {
  CpuImage out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const Rgba o = in.Texel(x, y);
      Rgba result{0, 0, 0, 1};
      for (int k = 0; k < 3; ++k) {
        const float around = in.Texel(x - 1, y)[k] + in.Texel(x + 1, y)[k] + in.Texel(x, y - 1)[k] + in.Texel(x, y + 1)[k];
        // The weights add up to 1, so a flat area keeps its colour. With s = 0.5, a centre of 0.6
        // and neighbours of 0.5 the filter gives 0.8; alpha 1 takes that whole and alpha 0 leaves
        // 0.6.
        result[k] = o[k] + (o[k] * (1 + 4 * s) - around * s - o[k]) * o[3];
      }
      out.Set(x, y, result);
    }
  }
  return out;
}

// Hard light of a value with itself: 0, 0.5 and 1 stay put and the rest moves away from 0.5, so
// 0.6 gives 1 - 2 x 0.16 = 0.68.
inline float HardLightOf(float h) { return h <= 0.5f ? 2 * h * h : 1 - 2 * (1 - h) * (1 - h); }

// Strengths shared by the soft and smooth styles. At zero SoftReference gives the input's colours
// back, but SmoothReference still blurs flat areas, because its weight does not depend on beauty
// alone.
struct BeautyLevels {
  float beauty = 0;
  float white = 0;
  float ruddy = 0;
};

// The soft style's smoothing shader (without the sharpening).
inline CpuImage SoftReference(const CpuImage& in, const BeautyLevels& levels) {
  CpuImage out(in.width, in.height);
  const int outer[12][2] = {{0, -10}, {0, 10}, {-10, 0}, {10, 0}, {5, -8}, {5, 8},
                            {-5, 8},  {-5, -8}, {8, -5}, {8, 5},  {-8, 5}, {-8, -5}};
  const int middle[8][2] = {{0, -6}, {0, 6}, {6, 0}, {-6, 0}, {-4, -4}, {-4, 4}, {4, -4}, {4, 4}};
  const int inner[4][2] = {{-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      auto green = [&](const int (&o)[2]) { return in.Texel(x + 2 * o[0], y + 2 * o[1])[1]; };
      const Rgba c = in.Texel(x, y);
      // The weights 22 + 12 x 1 + 8 x 2 + 4 x 3 make the 62 that the sum is divided by.
      float sum = 22 * c[1];
      for (const auto& o : outer) sum += green(o);
      for (const auto& o : middle) sum += 2 * green(o);
      for (const auto& o : inner) sum += 3 * green(o);
      float h = c[1] - sum / 62 + 0.5f;
      // Detail sits around 0.5, and five rounds drive it towards 0 or 1: 0.6 goes 0.68, 0.80,
      // 0.92, 0.99, 1.00.
      for (int i = 0; i < 5; ++i) h = HardLightOf(h);
      const float a = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
      Rgba s = c;
      for (int k = 0; k < 3; ++k) {
        const float smoothed = c[k] + (c[k] - h) * a * 0.1f;
        s[k] = c[k] + (smoothed - c[k]) * levels.beauty;
        const float lifted = 1 - (1 - s[k]) * (1 - s[k]);
        const float white = s[k] + (lifted - s[k]) * a;
        s[k] = s[k] + (white - s[k]) * levels.white;
      }
      s = Ruddy(s, levels.ruddy);
      s[3] = 1;
      out.Set(x, y, s);
    }
  }
  return out;
}

// The smooth style: mask and blurs at the frame's size divided by
// `reduction`, one blur step k full-size pixels (4 at 16:9), the mix and the
// sharpening at full size.
inline CpuImage SmoothReference(const CpuImage& in, const BeautyLevels& levels, int reduction, double sharpFactor) {
  const int w = in.width / reduction;
  const int h = in.height / reduction;
  const double aspect = w > h ? static_cast<double>(w) / h : static_cast<double>(h) / w;
  // The aspect is long side over short, so orientation does not matter: 16:9 gives 4, 4:3 gives 3
  // and a square 2.25.
  const double k = 4.0 / static_cast<float>(1.7777777777777777 / aspect);
  // The step is k / reduction texels of the reduced picture, divided by its size for a texture
  // coordinate; at 16:9 and reduction 4 that is one texel.
  const auto du = static_cast<float>(k / reduction / w);
  const auto dv = static_cast<float>(k / reduction / h);
  CpuImage mask(w, h), horizontal(w, h), vertical(w, h), mixed(in.width, in.height);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba c = in.Sample(mask.U(x), mask.V(y));
      c[3] = MaskAlpha(c);
      mask.Set(x, y, c);
    }
  }
  // Both blur passes read the mask, so it is rounded to 8 bits here first; this also clamps an
  // alpha above 1.
  mask = mask.Stored();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba sum{};
      for (int i = -2; i <= 2; ++i) {
        const Rgba tap = mask.Sample(mask.U(x) + i * du, mask.V(y));
        for (int c = 0; c < 4; ++c) sum[c] += tap[c] / 5;
      }
      horizontal.Set(x, y, sum);
    }
  }
  horizontal = horizontal.Stored();
  const int cross[9][2] = {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {-2, 0}, {-1, 0}, {1, 0}, {2, 0}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba mean{};
      for (int i = -2; i <= 2; ++i) {
        const Rgba tap = horizontal.Sample(mask.U(x), mask.V(y) + i * dv);
        for (int c = 0; c < 4; ++c) mean[c] += tap[c] / 5;
      }
      float variance = 0;
      float alpha = 0;
      for (const auto& o : cross) {
        const Rgba tap = mask.Sample(mask.U(x) + o[0] * du, mask.V(y) + o[1] * dv);
        variance += (tap[1] - mean[1]) * (tap[1] - mean[1]) / 9;
        alpha += tap[3] / 9;
      }
      // Near 1 in flat areas and falling at edges: at beauty 1 a variance of 0.0036 gives about
      // 0.5. The 0.00001 avoids 0 / 0 when both beauty and variance are 0.
      const float weight = 1 - variance / (variance + 0.0036f * levels.beauty + 0.00001f);
      vertical.Set(x, y, Rgba{mean[0], mean[1], mean[2], alpha * weight});
    }
  }
  vertical = vertical.Stored();
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      Rgba s = vertical.Sample(in.U(x), in.V(y));
      const Rgba o = in.Texel(x, y);
      for (int c = 0; c < 3; ++c) s[c] = o[c] + (s[c] - o[c]) * s[3];
      Rgba lifted = s;
      for (int c = 0; c < 3; ++c) lifted[c] = (s[c] - 0.5f) * (1 + levels.white * 0.125f) + 0.5f;
      // The floor keeps log(1 + d) off 0 when white is 0; the mix factor is then 0 too, so s
      // passes through.
      const float d = std::max(4 * std::max({lifted[0], lifted[1], lifted[2]}) * levels.white + 0.00001f, 0.00001f);
      for (int c = 0; c < 3; ++c) {
        lifted[c] = std::log(std::max(1 + d * lifted[c], 0.0001f)) / std::log(1 + d);
        lifted[c] = s[c] + (lifted[c] - s[c]) * std::min(levels.white, 0.8f);
      }
      Rgba r = Ruddy(lifted, levels.ruddy);
      // The sharpening mixes by alpha, so it acts most where the smoothing acted least.
      r[3] = 1 - s[3];
      mixed.Set(x, y, r);
    }
  }
  return Sharpened(mixed.Stored(), static_cast<float>(levels.beauty * sharpFactor));
}

struct FenwaStrengths {
  float blur = 0;
  float sharpen = 0;
  float whiten = 0;
  float red = 0;
};

// Nine reads 1.5 texels apart along one axis and then the other, drawn at
// `w` x `h`.
inline CpuImage FenwaBoxBlur(const CpuImage& in, int w, int h) {
  return TwoPasses(
      in,
      [w, h](const CpuImage& from, int x, int y, bool horizontal) {
        Rgba sum{0, 0, 0, 1};
        const double u = (x + 0.5) / w;
        const double v = (y + 0.5) / h;
        for (int i = -4; i <= 4; ++i) {
          const Rgba tap = from.Sample(u + (horizontal ? 1.5 * i / w : 0), v + (horizontal ? 0 : 1.5 * i / h));
          for (int k = 0; k < 3; ++k) sum[k] += tap[k] * 0.1111f;
        }
        return sum;
      },
      w, h);
}

// The Fenwa style: mean and variance with the shorter side at most 360, the
// smoothing at full size with neighbours 1/360 and 1/640 away.
inline CpuImage FenwaReference(const CpuImage& in, const FenwaStrengths& s) {
  // A 1280 x 720 frame is worked on at 640 x 360; a smaller frame is not enlarged.
  const double scale = std::min(1.0, 360.0 / std::min(in.width, in.height));
  const auto w = static_cast<int>(std::round(in.width * scale));
  const auto h = static_cast<int>(std::round(in.height * scale));
  const CpuImage mean = FenwaBoxBlur(in, w, h);
  CpuImage border(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba d{0, 0, 0, 1};
      const Rgba i = in.Sample(border.U(x), border.V(y));
      for (int k = 0; k < 3; ++k) {
        // 7.07 squared is about 50, which spreads small squares over the 8 bits: a difference of
        // 0.1 stores as about 0.5, and from about 0.14 on it saturates at 1.
        const float diff = (i[k] - mean.Texel(x, y)[k]) * 7.07f;
        d[k] = std::min(diff * diff, 1.0f);
      }
      border.Set(x, y, d);
    }
  }
  const CpuImage variance = FenwaBoxBlur(border.Stored(), w, h);
  CpuImage out(in.width, in.height);
  const double dx = 1.0 / 360;
  const double dy = 1.0 / 640;
  const double edges[4][2] = {{dx, 0}, {-dx, 0}, {0, dy}, {0, -dy}};
  const double diagonals[4][2] = {{dx, dy}, {-dx, -dy}, {-dx, dy}, {dx, -dy}};
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const double u = in.U(x);
      const double v = in.V(y);
      const Rgba i = in.Texel(x, y);
      const Rgba m = mean.Sample(u, v);
      const Rgba vv = variance.Sample(u, v);
      // A ramp on red from 0 at 0.2 to 1 at 0.45: pixel and mean both at 0.5 give min(0.5, 0.4),
      // so p = 0.8. Darker red than 0.2 gives 0 and no blur.
      const float p = std::clamp((std::min(i[0], m[0] - 0.1f) - 0.2f) * 4, 0.0f, 1.0f);
      const float var = (vv[0] + vv[1] + vv[2]) / 3;
      const float flatness = 1 - var / (var + 0.1f);
      Rgba edge{}, diagonal{};
      for (int n = 0; n < 4; ++n) {
        const Rgba a = in.Sample(u + edges[n][0], v + edges[n][1]);
        const Rgba b = in.Sample(u + diagonals[n][0], v + diagonals[n][1]);
        for (int k = 0; k < 3; ++k) {
          edge[k] += a[k];
          diagonal[k] += b[k];
        }
      }
      float sc[3], hp[3], sh[3], wh[3];
      for (int k = 0; k < 3; ++k) {
        sc[k] = i[k] + (m[k] - i[k]) * flatness * p * s.blur;
        // The 3 x 3 weights 0.25, 4 x 0.125 and 4 x 0.0625 add up to 1, so hp is 0 in a flat area.
        hp[k] = i[k] - (0.25f * i[k] + 0.125f * edge[k] + 0.0625f * diagonal[k]);
      }
      // A second loop, since hp[1] goes into the three channels and must be ready before the first
      // one.
      for (int k = 0; k < 3; ++k) {
        const float sr = std::clamp(sc[k] + hp[1] + hp[k] * std::max(0.0f, var - 0.05f) / (var + 0.1f), 0.0f, 1.0f);
        sh[k] = std::clamp(sc[k] + (sr - sc[k]) * s.sharpen, 0.0f, 1.0f);
        wh[k] = (sh[k] - 0.5f) * (1 + s.whiten * 0.125f) + 0.5f;
      }
      const float d = std::max(4 * std::max({wh[0], wh[1], wh[2]}) * s.whiten + 0.00001f, 0.00001f);
      for (int k = 0; k < 3; ++k) {
        wh[k] = std::log(std::max(1 + d * wh[k], 0.0001f)) / std::log(1 + d);
        // The mix follows d, not whiten directly: whiten 0.1 with a brightest channel of 0.5 gives
        // d = 0.2, and 0.8 is the cap.
        wh[k] = sh[k] + (wh[k] - sh[k]) * std::min(d, 0.8f);
      }
      out.Set(x, y, Ruddy(Rgba{wh[0], wh[1], wh[2], i[3]}, s.red));
    }
  }
  return out;
}

// The separable Gaussian with every tap read on its own.
inline CpuImage GaussianReference(const CpuImage& in, const std::vector<float>& weights) {
  // weights[0] is the centre and the others serve both sides, so three weights make five taps, and
  // brightness holds when w0 + 2 (w1 + w2) = 1. An empty list gives radius -1, no taps and an
  // all-zero image.
  const auto radius = static_cast<int>(weights.size()) - 1;
  return TwoPasses(in, [&](const CpuImage& from, int x, int y, bool horizontal) {
    Rgba sum{};
    for (int i = -radius; i <= radius; ++i) {
      const Rgba tap = horizontal ? from.Texel(x + i, y) : from.Texel(x, y + i);
      for (int k = 0; k < 4; ++k) sum[k] += tap[k] * weights[static_cast<size_t>(std::abs(i))];
    }
    return sum;
  });
}

}  // namespace zomirel::test

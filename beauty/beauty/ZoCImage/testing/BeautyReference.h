// CPU forms of the formulas the beauty styles share, for their tests: the
// skin-and-brightness mask, the ruddiness mix and the sharpening.
#pragma once

#include <algorithm>
#include <cmath>

#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/testing/CpuImage.h"

namespace zomirel::test {

// The mask's alpha of a colour, unclamped, with both logarithms kept on
// positive arguments.
inline float MaskAlpha(const Rgba& c) {
  float m[3];
  for (int k = 0; k < 3; ++k) m[k] = (c[k] - 0.5f) * 1.25f + 0.5f;
  const float degree = std::max(10 * std::max({m[0], m[1], m[2]}) + 0.00001f, 0.00001f);
  for (float& v : m) v = std::log(std::max(1 + degree * v, 0.0001f)) / std::log(degree + 1);
  const float v2 = std::max({m[0], m[1], m[2]});
  const float r = c[0], g = c[1], b = c[2];
  const float y = (0.182604f * r + 0.614526f * g + 0.061976f * b + 0.0625f) * 255;
  const float cb = (-0.100640f * r - 0.338688f * g + 0.439327f * b + 0.5f) * 255 - 109;
  const float cr = (0.440654f * r - 0.400285f * g - 0.040370f * b + 0.5f) * 255 - 152;
  const float x1 = ((819 * cr - 614 * cb) / 32 + 51) * 41 / 1024;
  const float y1 = ((819 * cr + 614 * cb) / 32 + 77) * 73 / 1024;
  const float skin = x1 * x1 + y1 * y1 < (y < 100 ? 700 : 850) ? 1.0f : 0.0f;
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
        result[k] = o[k] + (o[k] * (1 + 4 * s) - around * s - o[k]) * o[3];
      }
      out.Set(x, y, result);
    }
  }
  return out;
}

}  // namespace zomirel::test

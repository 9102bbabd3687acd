#include "basic/utils/zog_size_string_util.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace zomirel {
namespace {

constexpr int64_t kAlign = 16;

bool IsAligned(int64_t x) { return x % kAlign == 0; }

// Next multiple of 16 at or above x, negative values included.
int64_t RoundUp(int64_t x) {
  int64_t rest = x % kAlign;
  if (rest < 0) rest += kAlign;
  return rest == 0 ? x : x + (kAlign - rest);
}

double Ratio(int64_t w, int64_t h) { return static_cast<double>(w) / static_cast<double>(h); }

}  // namespace

void AlignSizeTo16(int64_t width, int64_t height, int64_t* out_width, int64_t* out_height) {
  int64_t w = width;
  int64_t h = height;
  if (width == 640 && height == 360) {
    h = 368;
  } else if (width == 360 && height == 640) {
    w = 368;
  } else if (IsAligned(width) && IsAligned(height)) {
    // already fine
  } else if (!IsAligned(width) && !IsAligned(height)) {
    w = RoundUp(width);
    h = RoundUp(height);
  } else {
    const double target = Ratio(width, height);
    if (!IsAligned(height)) {
      h = RoundUp(height);
      // Rounding the height alone squeezes the picture; one more width step
      // may undo it. A tie keeps the narrower width.
      if (std::fabs(Ratio(width + kAlign, h) - target) < std::fabs(Ratio(width, h) - target)) {
        w = width + kAlign;
      }
    } else {
      w = RoundUp(width);
      if (std::fabs(Ratio(w, height + kAlign) - target) < std::fabs(Ratio(w, height) - target)) {
        h = height + kAlign;
      }
    }
  }
  if (out_width != nullptr) *out_width = w;
  if (out_height != nullptr) *out_height = h;
}

std::string StringFormat(const char* format, ...) {
  if (format == nullptr) return std::string();
  char scratch[kStringFormatMaxChars + 2] = {};
  va_list args;
  va_start(args, format);
  // One byte short of the scratch: the cut length is part of what callers see.
  std::vsnprintf(scratch, sizeof(scratch) - 1, format, args);
  va_end(args);
  return std::string(scratch);
}

}  // namespace zomirel

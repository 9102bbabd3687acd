// The delay-line step shared by the 16- and 32-bit lines.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace zomirel {

// Output = history[0..d) followed by in, first n values; the history keeps
// the last d values of that sequence. No allocation: only the part that an
// aliasing output would overwrite is saved on the stack (at most
// min(n, d) <= Capacity values).
template <typename T, int32_t Capacity>
void DelayLineStep(T* history, int32_t d, const T* in, int32_t n, T* out) {
  assert(d <= Capacity);
  if (n <= 0) return;
  if (d <= 0) {
    if (in != out) std::memmove(out, in, sizeof(T) * n);
    return;
  }
  T saved[Capacity];
  if (n >= d) {
    std::memcpy(saved, in + (n - d), sizeof(T) * d);
    std::memmove(out + d, in, sizeof(T) * (n - d));
    std::memcpy(out, history, sizeof(T) * d);
    std::memcpy(history, saved, sizeof(T) * d);
  } else {
    std::memcpy(saved, in, sizeof(T) * n);
    std::memmove(out, history, sizeof(T) * n);
    std::memmove(history, history + n, sizeof(T) * (d - n));
    std::memcpy(history + (d - n), saved, sizeof(T) * n);
  }
}

}  // namespace zomirel

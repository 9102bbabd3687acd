// Cascades of direct-form recursive sections. For S sections of order P the
// coefficient and history arrays hold S * (P + 1) values; section s uses
// entries s * (P + 1) .. s * (P + 1) + P (a[s * (P + 1)] is not read).
// Histories belong to the caller, who clears them; entry 0 of a section's x
// history holds the current input, 1..P the earlier ones, newest first.
#pragma once

#include <cstdint>

namespace zomirel {

// In place through section 0, then 1, ...; outputs below 1e-6 in magnitude
// are stored as exactly 0. Nothing happens for fewer than one section.
void Filter_ProcessFloat(const float* b, const float* a, int32_t order, int32_t sections, float* samples,
                         int32_t count, float* x, float* y);

// The same recursion with 16-bit input and output (clamped, truncated toward
// zero, no flush). Every section reads `input` and writes `output`, so the
// output is that of the last section alone.
void Filter_ProcessInt16(const float* b, const float* a, int32_t order, int32_t sections, const int16_t* input,
                         int16_t* output, int32_t count, int16_t* x, float* y);

}  // namespace zomirel

// Fixed tables shared by the concealment and the pitch search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

constexpr size_t kNetEqRandomTableSize = 256;
constexpr size_t kNetEqParabolaRows = 17;

// The deterministic noise source of RandomVector.
extern const int16_t kNetEqRandomTable[kNetEqRandomTableSize];
// Rows of the parabolic fit used by peak detection.
extern const int16_t kNetEqParabolaCoefficients[kNetEqParabolaRows][3];

}  // namespace zomirel

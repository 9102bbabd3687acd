// Two-to-one decimator: two first-order all-pass sections in polyphase form.
#pragma once

#include <cstdint>

namespace zomirel {

// Writes count/2 samples (an odd last sample is dropped, not carried over);
// state: two int32 all-pass states in Q10.
void Resampler_DownBy2AllPass(int32_t* state, int16_t* out, const int16_t* in, int32_t count);

}  // namespace zomirel

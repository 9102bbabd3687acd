// Speech or background for one frame from its dB levels, with a hangover
// that keeps quieter speech tails after loud speech.
#pragma once

#include <cstdint>

namespace zomirel {

// `speech_flag` and `hangover` are the caller's state. floor_db: the noise
// floor; first_half_db / second_half_db: the two halves' levels;
// frame_db: the frame level. Returns 1 for speech, 0 for background.
int32_t SpeechDecision_Basic(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                             float second_half_db, float frame_db);

}  // namespace zomirel

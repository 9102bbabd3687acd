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

// The decision with a stricter threshold (14 dB over the floor while speech
// is on, 18 dB before), a limit l from the reference level x (-26 dB below
// x = -14, 1.5 x - 5 up to -9, -17 above), a restart on a recent loud
// frame (recent_max_db) when y is non-zero, and a 100-frame hangover.
int32_t SpeechDecision_Simple(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                              float second_half_db, float frame_db, float x, float recent_max_db, float y);

// Loud frames (at least x - 11 dB and -15 dB, above the threshold of
// SpeechDecision_Simple) are speech with an 11-frame hangover; once the
// hangover has run out and z <= 1.2, a loud frame only continues speech
// that is already on.
int32_t SpeechDecision_C(int32_t* speech_flag, int32_t* hangover, float floor_db, float first_half_db,
                         float second_half_db, float frame_db, float x, float z);

// SpeechDecision_Simple with an onset hold: calls in which the second half
// is 0.3 dB louder than the first and the frame 3.5 dB above the threshold
// count as onset evidence; two in a row start a 200 ms hold (hold_ms,
// 20 ms per call) during which the decision stays speech. state[0] counts
// the onset evidence, state[1] the quiet calls in a row, state[2] is 1 on
// the call an onset is detected and state[3] publishes the decision.
// state[4] is kept for the owner.
int32_t SpeechDecision_Extended(int32_t* state, int32_t* hold_ms, int32_t* speech_flag, int32_t* hangover,
                                float floor_db, float first_half_db, float second_half_db, float frame_db,
                                float x, float recent_max_db, float y);

}  // namespace zomirel

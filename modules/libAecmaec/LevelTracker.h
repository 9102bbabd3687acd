// Trackers of the floor (background level) or the peak of a sequence of
// frame levels in dB (0 dB and below). The caller owns the state: the
// tracked value, a count and a buffer of N levels. Each returns 1 when it
// set the tracked value in this call, else 0 (the capturing floors always
// report through their flags instead; see below).
#pragma once

#include <cstdint>

namespace zomirel {

// Floor with jump rules: a drop of more than 10 dB under a floor below
// -40 dB is ignored, and so is a loud frame (above -40 dB and 21 dB over a
// floor above -56 dB); a block of N levels raises the floor to the block
// minimum, by at most 7 dB. The floor never goes below -80 dB (-67 dB for
// LevelTracker_Floor67). The context is not read.
int32_t LevelTracker_Floor(const void* context, float* floor, int32_t* count, float* buffer, int32_t n, float x);
int32_t LevelTracker_Floor67(const void* context, float* floor, int32_t* count, float* buffer, int32_t n, float x);
// Floor without jump limits.
int32_t LevelTracker_FloorSimple(const void* context, float* floor, int32_t* count, float* buffer, int32_t n,
                                 float x);
// Peak: follows any rise at once; after N levels without one, the block
// maximum (at least -100 dB).
int32_t LevelTracker_Peak(float* peak, int32_t* count, float* buffer, int32_t n, float x);

// Floor that also keeps a frame representing the background (the template)
// and watches for very quiet stretches: *flag is -1 when the floor dropped
// to this frame, 1 when a block raised it, else 0; *quiet_flag is 1 while a
// quiet watch of up to ten calls runs, which keeps the quietest frame in
// quiet_template. All frames hold frame_length samples.
int32_t LevelTracker_FloorCapture(const void* context, float* floor, int32_t* count, float* buffer, int32_t n,
                                  float x, int32_t* flag, int32_t* hold, float* quiet_level, int32_t* quiet_flag,
                                  const int16_t* frame, int32_t frame_length, int16_t* quiet_template,
                                  int16_t* candidate, int16_t* templ);
// The same floor and template capture for float frames (converted by
// truncation and saturation), without the quiet watch (*quiet_flag is 0).
int32_t LevelTracker_FloorCaptureF(const void* context, float* floor, int32_t* count, float* buffer, int32_t n,
                                   float x, int32_t* flag, const void* unused1, const void* unused2,
                                   int32_t* quiet_flag, const float* frame, int32_t frame_length,
                                   const void* unused3, int16_t* candidate, int16_t* templ);

}  // namespace zomirel

// Level helpers on a gain-control instance: meter set-up and frame
// measurement against the instance's floor tracker (kept in its noise
// repair block, apart from the gain decision's own trackers).
#pragma once

#include <cstdint>

namespace zomirel {

struct AgcInst;

// The meters take the instance's channels and rate with a release of
// 300 ms or 100 ms.
void AgcLevel_InitMeter300(AgcInst* inst);
void AgcLevel_InitMeter100(AgcInst* inst);
// Mean level of the frame in dB; the loudest level feeds the floor tracker.
// -90.0 for a channel count other than 1 or 2, an empty frame, a null
// pointer or a frame beyond 2112 samples.
float AgcLevel_MeasureFrame(AgcInst* inst, const int16_t* in, int32_t n);
// Feeds the floor tracker with the frame's loudest level.
void AgcLevel_TrackFloor(AgcInst* inst, const int16_t* in, int32_t n);

}  // namespace zomirel

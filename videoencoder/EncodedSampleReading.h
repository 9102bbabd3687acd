// What the encoders over the compression session read from each sample the
// session returns: its times in milliseconds, whether it is a sync (key)
// frame, and the format's parameter sets to put in front of a key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/video/SampleBuffer.h"

namespace zomirel {

// Exact for times kept in milliseconds or any finer whole scale, where
// seconds as a double would round 1.005 s down to 1004 ms. 0 for an
// invalid, indefinite or negative time.
uint64_t SampleTimeMs(const platform::MediaTime& time);

// A sample whose first attachment dictionary lacks the not-sync key (or
// holds false there) is a sync sample; one with an empty attachment array
// is not. False in `hasAttachments` when the sample carries none at all.
bool IsSyncSample(platform::SampleBuffer& sample, bool* hasAttachments);

// Each parameter set of the sample's format behind a 4-byte big-endian
// length, or behind the start code 00 00 00 01 with `annexB`.
void AppendParameterSets(const platform::SampleBuffer& sample, bool annexB, std::vector<uint8_t>* out);

}  // namespace zomirel

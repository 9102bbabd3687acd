// What a HAL output unit is told before it starts, kept apart from how a
// backend runs it: every backend's units accept and refuse the same property
// writes with the same statuses.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::platform::audiohw {

struct UnitSettings {
  bool enable_input = false;
  bool enable_output = true;
  ObjectId device = 0;
  StreamDescription input_format;   // bus 1, output scope: what input renders deliver
  StreamDescription output_format;  // bus 0, input scope: what the render callback fills
  RenderCallback input_callback;
  RenderCallback render_callback;
};

// Interleaved float (32 bits) or signed integer (16 bits) PCM, 1 to 8
// channels, a rate above 0 and at most 384 kHz.
bool IsSupportedPcmFormat(const StreamDescription& format);

// Applies one property write. The enable and device properties are refused
// once the unit is initialised, formats and callbacks while it runs;
// `device_exists` answers whether an id names a device of the backend.
Status ApplyUnitProperty(UnitSettings* settings, uint32_t property, uint32_t scope, uint32_t element,
                         const void* data, uint32_t size, bool initialized, bool running,
                         const std::function<bool(ObjectId)>& device_exists);

// What initialising needs besides the device itself: a device, a direction
// and a format for every enabled direction.
Status CheckUnitSettings(const UnitSettings& settings);

// Frames of one I/O cycle of `cycle_ms` at the rate of the direction that
// paces the unit (output when enabled); at least 1.
uint32_t UnitCycleFrames(const UnitSettings& settings, int32_t cycle_ms);

}  // namespace zomirel::platform::audiohw

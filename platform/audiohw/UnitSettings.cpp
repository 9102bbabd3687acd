/*
 * Checks and stores the settings of an audio unit, one property write at a time. ApplyUnitProperty
 * validates a write fully before it touches UnitSettings, so a refused write changes nothing.
 * CheckUnitSettings then judges the settings as a whole, and UnitCycleFrames derives the cycle
 * length from the format that sets the pace, so it belongs after a successful check.
 */
#include "platform/audiohw/UnitSettings.h"

namespace zomirel::platform::audiohw {

bool IsSupportedPcmFormat(const StreamDescription& f) {
  // Written as a negated comparison so that a NaN rate would be refused along with zero and
  // negative ones.
  if (f.format_id != kFormatLinearPcm || !(f.sample_rate > 0) || f.sample_rate > 384000) return false;
  if (f.channels_per_frame < 1 || f.channels_per_frame > 8 || f.frames_per_packet != 1) return false;
  if (f.format_flags & kFormatFlagIsNonInterleaved) return false;
  const bool is_float = (f.format_flags & kFormatFlagIsFloat) != 0;
  if (is_float ? f.bits_per_channel != 32 : f.bits_per_channel != 16) return false;
  // Frames must be packed without padding: stereo float is 32 / 8 * 2 = 8 bytes, stereo 16-bit is
  // 4. With one frame per packet, both sizes must equal this.
  const uint32_t bytes = f.bits_per_channel / 8 * f.channels_per_frame;
  return f.bytes_per_frame == bytes && f.bytes_per_packet == bytes;
}

// Enabling a direction and choosing the device are closed once the unit is initialized; formats
// and callbacks stay open until it runs. In each case the size is checked before data is read as
// the property's type.
Status ApplyUnitProperty(UnitSettings* s, uint32_t property, uint32_t scope, uint32_t element, const void* data,
                         uint32_t size, bool initialized, bool running,
                         const std::function<bool(ObjectId)>& device_exists) {
  if (!data) return kStatusUnitInvalidParameter;
  switch (property) {
    case kUnitPropertyEnableIo: {
      if (size != sizeof(uint32_t)) return kStatusUnitInvalidParameter;
      if (initialized) return kStatusUnitCannotDoInCurrentContext;
      const bool on = *static_cast<const uint32_t*>(data) != 0;
      if (scope == kUnitScopeInput && element == kInputBus) {
        s->enable_input = on;
      } else if (scope == kUnitScopeOutput && element == kOutputBus) {
        s->enable_output = on;
      } else {
        return kStatusUnitInvalidElement;
      }
      return kStatusOk;
    }
    case kUnitPropertyCurrentDevice: {
      if (size != sizeof(ObjectId)) return kStatusUnitInvalidParameter;
      if (scope != kUnitScopeGlobal) return kStatusUnitInvalidScope;
      if (initialized) return kStatusUnitCannotDoInCurrentContext;
      const ObjectId id = *static_cast<const ObjectId*>(data);
      // Existence is tested only at this moment; CheckUnitSettings later looks just for a non-zero
      // id.
      if (!device_exists(id)) return kStatusBadDevice;
      s->device = id;
      return kStatusOk;
    }
    case kUnitPropertyStreamFormat: {
      if (size != sizeof(StreamDescription)) return kStatusUnitInvalidParameter;
      const auto& format = *static_cast<const StreamDescription*>(data);
      if (!IsSupportedPcmFormat(format)) return kStatusUnitFormatNotSupported;
      if (running) return kStatusUnitCannotDoInCurrentContext;
      // Scope and bus cross over here, unlike in the enable case: captured audio leaves the unit
      // on the output scope of the input bus, and audio to play enters on the input scope of the
      // output bus.
      if (scope == kUnitScopeOutput && element == kInputBus) {
        s->input_format = format;
      } else if (scope == kUnitScopeInput && element == kOutputBus) {
        s->output_format = format;
      } else {
        return kStatusUnitInvalidElement;
      }
      return kStatusOk;
    }
    case kUnitPropertySetInputCallback:
    case kUnitPropertySetRenderCallback: {
      if (size != sizeof(RenderCallback)) return kStatusUnitInvalidParameter;
      if (running) return kStatusUnitCannotDoInCurrentContext;
      const auto& callback = *static_cast<const RenderCallback*>(data);
      if (property == kUnitPropertySetInputCallback) {
        // The element is not looked at for the input callback, while the render callback must name
        // the output bus.
        if (scope != kUnitScopeGlobal) return kStatusUnitInvalidScope;
        s->input_callback = callback;
      } else {
        if (scope != kUnitScopeInput || element != kOutputBus) return kStatusUnitInvalidElement;
        s->render_callback = callback;
      }
      return kStatusOk;
    }
    default:
      return kStatusUnitInvalidProperty;
  }
}

Status CheckUnitSettings(const UnitSettings& s) {
  if (s.device == 0) return kStatusUnitNoDevice;
  // Only enabled directions need a format. With both disabled this test passes and the next one
  // reports the missing connection.
  if ((s.enable_input && s.input_format.format_id == 0) || (s.enable_output && s.output_format.format_id == 0)) {
    return kStatusUnitFormatNotSupported;
  }
  if (!s.enable_input && !s.enable_output) return kStatusUnitNoConnection;
  return kStatusOk;
}

uint32_t UnitCycleFrames(const UnitSettings& s, int32_t cycle_ms) {
  // With both directions on, the output's rate sets the cycle.
  const StreamDescription& pace = s.enable_output ? s.output_format : s.input_format;
  // The fraction is cut off: 44100 Hz at 10 ms gives 441 frames, 22050 Hz at 1 ms gives 22. A
  // result of 0 is raised to 1 so that a cycle always moves forward.
  const auto frames = static_cast<uint32_t>(pace.sample_rate * cycle_ms / 1000.0);
  return frames == 0 ? 1 : frames;
}

}  // namespace zomirel::platform::audiohw

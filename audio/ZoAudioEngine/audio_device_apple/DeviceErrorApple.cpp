/*
 * Joins the parts of a device error into the text that event messages carry.
 */
#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"

namespace zomirel::audio {

std::string DeviceErrorApple::Description() const {
  std::string text = message;
  if (error_code != 0) text += "[error:" + std::to_string(error_code) + "]";
  return text + detail;
}

}  // namespace zomirel::audio

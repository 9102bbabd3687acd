// Process-wide switches and small conversions the media modules consult:
// the application version, whether an encoder kind is forced, the machine
// check of the still-image encoder and the audio sample-rate normalisers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/video/MediaTypes.h"

namespace zomirel::api {

class ZoCCommonHelper {
 public:
  ZoCCommonHelper() = delete;

  // Sets `dst[dstKey]` to `src[srcKey]` and answers true when the source
  // has the key; otherwise false and `dst` is left as it was.
  static bool copyField(platform::MediaDictionary* dst, const std::string& dstKey,
                        const platform::MediaDictionary& src, const std::string& srcKey);

  // True unless the machine is a phone older than generation `minimum`
  // (read from a machine name such as "iPhone7,2"); any other machine is
  // suitable.
  static bool isSuitableMachine(int32_t minimum);
  // The same over a given machine name.
  static bool isSuitableMachineNamed(const std::string& machine, int32_t minimum);

  // 8000, 16000, 32000, 44100 and 48000 pass; anything else is 48000.
  static int32_t convSampleRateEnum(int32_t rate);
  // The same five pass; anything else is 44100.
  static int32_t convSampleRateValue(int32_t rate);

  // Also handed to the data report, which tags its records with it.
  static void setAppVersion(const std::string& version);
  // Empty until set.
  static std::string getAppVersion();

  static bool forceSoftWareVideoEncoder() { return false; }
  static bool forceHardWareVideoEncoder() { return false; }
};

}  // namespace zomirel::api

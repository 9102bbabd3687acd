// The result of every hardware and audio-unit operation of the device layer.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel::audio {

struct DeviceErrorApple {
  int64_t error_code = 0;  // platform status, 0 = success
  int32_t event_code = 0;  // engine event code, 0 when none
  std::string message;     // what failed
  std::string detail;      // added by the layers above

  bool IsSuccess() const { return error_code == 0 && event_code == 0 && message.empty() && detail.empty(); }
  // message, then "[error:N]" when error_code is not 0, then detail.
  std::string Description() const;
};

}  // namespace zomirel::audio

// One entry of a device list as the engine sees it.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct _AudioDeviceInfo {
  int32_t index = 0;  // position among the devices of the list's direction, from 0
  std::string name;   // UTF-8
  std::string extra_text;  // left empty by this device
  int32_t device_id = 0;   // the hardware object id
};

}  // namespace zomirel

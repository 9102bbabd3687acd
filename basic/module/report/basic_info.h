// Device, application and call figures of the local client.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class basic_info {
 public:
  basic_info() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = basic_info();
    return 0;
  }

  ZOC_REPORT_FIELD(std::string, sdk_version)
  ZOC_REPORT_FIELD(int32_t, os_type)
  ZOC_REPORT_FIELD(std::string, device_name)
  ZOC_REPORT_FIELD(std::string, os_version)
  ZOC_REPORT_FIELD(std::string, package_name)
  ZOC_REPORT_FIELD(uint32_t, app_cpu)
  ZOC_REPORT_FIELD(uint32_t, sys_cpu)
  ZOC_REPORT_FIELD(uint32_t, rtt)
  ZOC_REPORT_FIELD(uint32_t, memory)
  ZOC_REPORT_FIELD(uint32_t, up_loss)
  ZOC_REPORT_FIELD(uint32_t, task_cost)
  ZOC_REPORT_FIELD(uint32_t, framework)
  ZOC_REPORT_FIELD(uint32_t, scene)
  ZOC_REPORT_FIELD(uint32_t, joining_duration)
  ZOC_REPORT_FIELD(uint32_t, audio_capture_cost)
  ZOC_REPORT_FIELD(uint32_t, audio_play_cost)
  ZOC_REPORT_FIELD(uint32_t, network_type)
  ZOC_REPORT_FIELD(uint32_t, jitter)
  ZOC_REPORT_FIELD(uint32_t, gateway_rtt)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
  // Reads a message into this one without clearing it first.
  bool Decode(PbBuffer* in);

 private:
  bool EncodeOsType(PbBuffer* out) const;
};

}  // namespace zomirel::report
